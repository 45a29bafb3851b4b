// Conversions between the CryptoAPI attribute and certificate arrays and the value classes.
#pragma once

#include <memory>
#include <vector>

#include "asn1/attribute.h"
#include "asn1rt/asn1rt.h"
#include "atl/atlexcept.h"
#include "capi/wincrypt.h"
#include "common/atl2.h"
#include "tsp/private.h"
#include "util/blob.h"

namespace Trovane {
namespace PKI {
namespace TSP {

// A CryptoAPI attribute array as a value-class list (values as their encoded bytes).
Trovane::ASN1::CAttributes CRYPTToASN1Attributes(const CRYPT_ATTRIBUTES* attributes);

// The list as a CryptoAPI attribute array whose pointers lead into the three stores; valid while
// they live and none of them reallocates (the function reserves them itself).
std::vector<CRYPT_ATTRIBUTE> ASN1toCRYPTAttributes(const Trovane::ASN1::CAttributes* attributes,
                                                   std::vector<Trovane::CBlob>& oidStore,
                                                   std::vector<CRYPTOAPI_BLOB>& valueBlobs,
                                                   std::vector<Trovane::CBlob>& valueStore);

// Encoded certificates as a CryptoAPI blob array whose pointers lead into the store.
std::vector<CRYPTOAPI_BLOB> ASN1ToCRYPTCerts(const Trovane::CBlobList* certificates,
                                             std::vector<Trovane::CBlob>& store);

// Helpers of the message classes of this folder over the CryptoAPI message functions. Failing
// platform calls raise the thread's last error as an HRESULT.
namespace detail {

const DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// The largest encoded message the classes of this folder read (CRYPT_E_ASN1_LARGE beyond it).
const size_t kMaxEncodedBytes = 16u * 1024u * 1024u;

[[noreturn]] void raiseLastError();
// Raises CRYPT_E_ASN1_LARGE for an input past kMaxEncodedBytes.
void checkEncodedSize(const Trovane::CBlob& encoded);
ATL2::CCertContext certificateOf(const Trovane::CBlob& encoded);
// A message opened for decoding and fed the whole encoding.
ATL2::CCryptMsg openDecoded(const Trovane::CBlob& encoding);
// A message parameter of variable size: size first, then the bytes, cut to the size returned.
Trovane::CBlob param(const ATL2::CCryptMsg& msg, DWORD type, DWORD index);
// A 32-bit count parameter.
DWORD countParam(const ATL2::CCryptMsg& msg, DWORD type);
// The certificates of the message in order; null when it carries none.
std::unique_ptr<Trovane::CBlobList> certificatesOf(const ATL2::CCryptMsg& msg);

// The encoding of a filled structure through its control class C; a length below 1 raises
// 0x80093101.
template <class T, class C>
Trovane::CBlob encodeStruct(ASN1BEREncodeBuffer& buf, T& s) {
    C coder(buf, s);
    int n = coder.encode();
    if (n < 1) {
        ATL::AtlThrow(CRYPT_E_ASN1_INTERNAL);
    }
    return Trovane::CBlob(buf.getMsgPtr(), static_cast<size_t>(n));
}

// The runtime holds small INTEGERs (versions) as int: a value past its range raises
// E_INVALIDARG, as does a negative one read back.
int versionField(uint32_t version);
uint32_t versionValue(int field);

}  // namespace detail

}  // namespace TSP
}  // namespace PKI
}  // namespace Trovane
