/*
 * Moves attributes and certificates between the CryptoAPI's pointer-based arrays and the value
 * classes, and wraps the message functions so that failures arrive as exceptions. Arrays built for
 * the CryptoAPI own nothing: their pointers lead into stores the caller supplies and must keep. In
 * the other direction a message is opened from its whole encoding, then read parameter by
 * parameter into blobs. Sizes are checked before an encoding is handed to the platform, because
 * its lengths are 32-bit.
 */
#include "tsp/crypt_convert.h"

#include <cstring>

#include "atl/atlexcept.h"
#include "win32/last_error.h"

namespace Trovane {
namespace PKI {
namespace TSP {

// A null array gives an empty list. The order of attributes and values is kept, and an attribute
// without values stays in the list.
Trovane::ASN1::CAttributes CRYPTToASN1Attributes(const CRYPT_ATTRIBUTES* attributes) {
    Trovane::ASN1::CAttributes out;
    if (attributes == nullptr) {
        return out;
    }
    for (DWORD i = 0; i < attributes->cAttr; ++i) {
        const CRYPT_ATTRIBUTE& a = attributes->rgAttr[i];
        Trovane::ASN1::CAttribute attribute(a.pszObjId);
        for (DWORD v = 0; v < a.cValue; ++v) {
            attribute.add(Trovane::CBlob(a.rgValue[v].pbData, a.rgValue[v].cbData));
        }
        out.push_back(attribute);
    }
    return out;
}

std::vector<CRYPT_ATTRIBUTE> ASN1toCRYPTAttributes(const Trovane::ASN1::CAttributes* attributes,
                                                   std::vector<Trovane::CBlob>& oidStore,
                                                   std::vector<CRYPTOAPI_BLOB>& valueBlobs,
                                                   std::vector<Trovane::CBlob>& valueStore) {
    if (attributes == nullptr) {
        ATL::AtlThrow(E_POINTER);
    }
    // The pointers handed out must not move: room for everything first.
    size_t values = 0;
    for (const Trovane::ASN1::CAttribute& a : *attributes) {
        values += a.size();
    }
    // Room is added on top of what the stores already hold, so they may be filled by earlier
    // calls. A later call with the same stores can still reallocate valueBlobs, which leaves the
    // rgValue pointers of an earlier result dangling.
    oidStore.reserve(oidStore.size() + attributes->size());
    valueBlobs.reserve(valueBlobs.size() + values);
    valueStore.reserve(valueStore.size() + values);
    std::vector<CRYPT_ATTRIBUTE> out;
    for (const Trovane::ASN1::CAttribute& a : *attributes) {
        // Marks where this attribute's values begin, as they lie side by side in valueBlobs. With
        // 3 blobs already there and 2 values here, first is 3 and rgValue covers entries 3 and 4.
        size_t first = valueBlobs.size();
        for (const Trovane::ASN1::CAttrValue& v : a) {
            valueStore.push_back(v.get_value());
            // The blob must point at the stored copy, which outlives this loop, not at the value
            // in the source list.
            Trovane::CBlob& copy = valueStore.back();
            valueBlobs.push_back(CRYPTOAPI_BLOB{static_cast<DWORD>(copy.cbData()), copy.pbData()});
        }
        size_t n = std::strlen(a.get_oid());
        oidStore.emplace_back(reinterpret_cast<const unsigned char*>(a.get_oid()), n);
        oidStore.back().append(reinterpret_cast<const unsigned char*>(""), 1);
        CRYPT_ATTRIBUTE attribute{};
        attribute.pszObjId = reinterpret_cast<LPSTR>(oidStore.back().pbData());
        attribute.cValue = static_cast<DWORD>(a.size());
        // Without values, first may equal the size of valueBlobs, so no element is addressed.
        attribute.rgValue = a.size() != 0 ? &valueBlobs[first] : nullptr;
        out.push_back(attribute);
    }
    return out;
}

std::vector<CRYPTOAPI_BLOB> ASN1ToCRYPTCerts(const Trovane::CBlobList* certificates,
                                             std::vector<Trovane::CBlob>& store) {
    if (certificates == nullptr) {
        ATL::AtlThrow(E_POINTER);
    }
    // Reserved up front so that push_back does not move the stored blobs while out points into
    // them.
    store.reserve(store.size() + certificates->size());
    std::vector<CRYPTOAPI_BLOB> out;
    for (const Trovane::CBlob& cert : *certificates) {
        store.push_back(cert);
        out.push_back(
            CRYPTOAPI_BLOB{static_cast<DWORD>(store.back().cbData()), store.back().pbData()});
    }
    return out;
}

namespace detail {

// Call it directly after the failing platform call, before another one can overwrite the thread's
// last error.
void raiseLastError() {
    ATL::AtlThrow(trv::hresult_of_last_error());
}

void checkEncodedSize(const Trovane::CBlob& encoded) {
    // An encoding of exactly 16777216 bytes passes and one byte more is refused. The limit also
    // keeps the callers' casts to DWORD lossless.
    if (encoded.cbData() > kMaxEncodedBytes) {
        ATL::AtlThrow(CRYPT_E_ASN1_LARGE);
    }
}

ATL2::CCertContext certificateOf(const Trovane::CBlob& encoded) {
    checkEncodedSize(encoded);
    ATL2::CCertContext cert(CertCreateCertificateContext(kEncoding, encoded.pbData(),
                                                         static_cast<DWORD>(encoded.cbData())));
    if (cert.IsEmpty()) {
        raiseLastError();
    }
    return cert;
}

ATL2::CCryptMsg openDecoded(const Trovane::CBlob& encoding) {
    checkEncodedSize(encoding);
    ATL2::CCryptMsg msg(CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, nullptr));
    if (msg.IsEmpty()) {
        raiseLastError();
    }
    // TRUE marks this as the final piece, so the whole encoding must be passed in this one call.
    if (!CryptMsgUpdate(msg, encoding.pbData(), static_cast<DWORD>(encoding.cbData()), TRUE)) {
        raiseLastError();
    }
    return msg;
}

Trovane::CBlob param(const ATL2::CCryptMsg& msg, DWORD type, DWORD index) {
    DWORD size = 0;
    if (!CryptMsgGetParam(msg, type, index, nullptr, &size)) {
        raiseLastError();
    }
    Trovane::CBlob out(size);
    if (!CryptMsgGetParam(msg, type, index, out.pbData(), &size)) {
        raiseLastError();
    }
    // The first call may report more than the second one writes; without the cut the blob would
    // end in unused bytes.
    out.resize(size);
    return out;
}

DWORD countParam(const ATL2::CCryptMsg& msg, DWORD type) {
    DWORD count = 0;
    DWORD size = sizeof(count);
    if (!CryptMsgGetParam(msg, type, 0, &count, &size)) {
        raiseLastError();
    }
    // A parameter of another size is not a plain count, and count would then be only partly
    // filled.
    if (size != sizeof(count)) {
        ATL::AtlThrow(E_UNEXPECTED);
    }
    return count;
}

std::unique_ptr<Trovane::CBlobList> certificatesOf(const ATL2::CCryptMsg& msg) {
    DWORD count = countParam(msg, CMSG_CERT_COUNT_PARAM);
    // Stays null for a count of zero, so callers must test the pointer before using the list. If
    // reading a certificate throws, those already gathered are freed.
    std::unique_ptr<Trovane::CBlobList> certificates;
    if (count > 0) {
        certificates.reset(new Trovane::CBlobList);
        for (DWORD i = 0; i < count; ++i) {
            certificates->push_back(param(msg, CMSG_CERT_PARAM, i));
        }
    }
    return certificates;
}

int versionField(uint32_t version) {
    // 0x7FFFFFFF is the largest int; 0x80000000 would turn negative in the cast.
    if (version > 0x7FFFFFFFu) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    return static_cast<int>(version);
}

uint32_t versionValue(int field) {
    // Without this test -1 would come back as 4294967295.
    if (field < 0) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    return static_cast<uint32_t>(field);
}

}  // namespace detail

}  // namespace TSP
}  // namespace PKI
}  // namespace Trovane
