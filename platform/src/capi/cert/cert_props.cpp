// Certificate properties: values kept per store element (shared by every context of it), hash
// properties computed on first use, CRYPT_KEY_PROV_INFO kept in a serialised form so that it can
// be persisted with the certificate and laid out again for each caller.
#include <openssl/evp.h>

#include <cstring>

#include "capi/cert/cert_impl.h"

namespace trv::capi {

namespace {

// Least significant byte first whatever the machine's own order, so that Cursor::u32 reads back
// the same number: 0x0102 is written as 02 01 00 00.
void put32(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<BYTE>(v >> (8 * i)));
    }
}

// A text is its UTF-8 length followed by the bytes, without a terminator: L"ab" becomes 02 00 00
// 00 61 62. The length 0xFFFFFFFF marks a null pointer, which keeps it apart from an empty string
// of length 0.
void put_text(Bytes& out, const wchar_t* s) {
    if (s == nullptr) {
        put32(out, 0xFFFFFFFF);
        return;
    }
    std::string u = wide_to_utf8(s);
    put32(out, static_cast<uint32_t>(u.size()));
    out.insert(out.end(), u.begin(), u.end());
}

// Reads the serialised form back; the bytes may come from a store file, so every length is checked.
class Cursor {
public:
    // Borrows the bytes: b must outlive the cursor and stay unchanged while it reads.
    explicit Cursor(const Bytes& b) : m_p(b.data()), m_end(b.data() + b.size()) {}
    uint32_t u32() {
        need(4);
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            v |= static_cast<uint32_t>(m_p[i]) << (8 * i);
        }
        m_p += 4;
        return v;
    }
    // The pointer returned leads into the cursor's source and is no copy; a caller that keeps the
    // data longer has to copy it.
    const BYTE* bytes(size_t n) {
        need(n);
        const BYTE* p = m_p;
        m_p += n;
        return p;
    }
    // False means that the stored string was a null pointer, and out is left as it was; an empty
    // string answers true. Input cut short is neither: it fails in need.
    bool text(std::wstring& out) {
        uint32_t n = u32();
        if (n == 0xFFFFFFFF) {
            return false;
        }
        const BYTE* p = bytes(n);
        out = utf8_to_wide(std::string(reinterpret_cast<const char*>(p), n));
        return true;
    }
    bool done() const { return m_p == m_end; }

private:
    void need(size_t n) {
        // Compares with what is left instead of forming m_p + n, since a length such as 0xFFFFFFFE
        // from a damaged file would put that pointer far beyond the buffer.
        if (static_cast<size_t>(m_end - m_p) < n) {
            fail(CRYPT_E_FILE_ERROR);
        }
    }
    const BYTE* m_p;
    const BYTE* m_end;
};

// out is resized before p is read, so p must not point into out.
void md5(const BYTE* p, size_t n, Bytes& out) {
    out.resize(16);
    unsigned int len = 0;
    EVP_Digest(p, n, out.data(), &len, EVP_md5(), nullptr);
}

// Hash properties and the key identifier are computed from the certificate when first asked.
bool compute_property(const ElementData& d, DWORD id, Bytes& out) {
    // The cast holds for certificates only: for a CRL, info points to a CRL_INFO. get_property,
    // the one caller here, takes a CertObject.
    const CERT_INFO& info = *static_cast<const CERT_INFO*>(d.info);
    switch (id) {
        case CERT_SHA1_HASH_PROP_ID:
            out.assign(d.sha1(), d.sha1() + 20);
            return true;
        case CERT_MD5_HASH_PROP_ID:
            md5(d.encoded.data(), d.encoded.size(), out);
            return true;
        case CERT_KEY_IDENTIFIER_PROP_ID: {
            // The subject key identifier extension when present, else SHA-1 of the key bits.
            for (DWORD i = 0; i < info.cExtension; ++i) {
                if (strcmp(info.rgExtension[i].pszObjId, szOID_SUBJECT_KEY_IDENTIFIER) == 0) {
                    try {
                        Asn1Scope scope;
                        ASN1TDynOctStr id{};
                        scope.decode(asn1data::SubjectKeyIdentifier_it(),
                                     info.rgExtension[i].Value.pbData,
                                     info.rgExtension[i].Value.cbData, &id);
                        out.assign(id.data, id.data + id.numocts);
                        return true;
                    } catch (const ATL::CAtlException&) {
                        break;  // a malformed extension: fall back to the key hash
                    }
                }
            }
            // Reached without the extension, and also by the break above, which leaves the loop
            // and not the switch. The hash covers the key bits alone, without the algorithm
            // identifier.
            out.resize(20);
            sha1(info.SubjectPublicKeyInfo.PublicKey.pbData,
                 info.SubjectPublicKeyInfo.PublicKey.cbData, out.data());
            return true;
        }
        case CERT_SUBJECT_PUBLIC_KEY_MD5_HASH_PROP_ID:
            md5(info.SubjectPublicKeyInfo.PublicKey.pbData,
                info.SubjectPublicKeyInfo.PublicKey.cbData, out);
            return true;
        case CERT_SUBJECT_NAME_MD5_HASH_PROP_ID:
            md5(info.Subject.pbData, info.Subject.cbData, out);
            return true;
        // The digest runs over the encoded issuer name followed directly by the serial number, in
        // the byte order in which CERT_INFO holds it.
        case CERT_ISSUER_SERIAL_NUMBER_MD5_HASH_PROP_ID: {
            Bytes both(info.Issuer.pbData, info.Issuer.pbData + info.Issuer.cbData);
            both.insert(both.end(), info.SerialNumber.pbData,
                        info.SerialNumber.pbData + info.SerialNumber.cbData);
            md5(both.data(), both.size(), out);
            return true;
        }
        // Not a property that can be derived from the certificate: it exists only if somebody has
        // set it, and get_property reports it as absent.
        default:
            return false;
    }
}

}  // namespace

const BYTE* ElementData::sha1() const {
    // Threads that arrive during the computation wait for it. An exception leaves the flag unset,
    // which is what makes a later retry possible.
    std::call_once(m_sha1Once, [this] {
        // The qualified name is needed, because inside this member function plain sha1 would find
        // the member itself.
        if (!::trv::capi::sha1(encoded.data(), encoded.size(), m_sha1)) {
            fail(E_UNEXPECTED);  // no SHA-1 from OpenSSL; the next call tries again
        }
    });
    return m_sha1;
}

// Writes version, provider type, flags and key spec, the two texts, then the parameter count and
// the parameters. With both texts null and no parameters that is 28 bytes. fill_key_prov_info
// reads the fields in exactly this order, so a change to one needs the same change in the other,
// and a new version number if values already stored are to be told apart.
Bytes serialize_key_prov_info(const CRYPT_KEY_PROV_INFO& info) {
    Bytes out;
    put32(out, 1);  // format version
    put32(out, info.dwProvType);
    put32(out, info.dwFlags);
    put32(out, info.dwKeySpec);
    put_text(out, info.pwszContainerName);
    put_text(out, info.pwszProvName);
    if (info.cProvParam > 0 && info.rgProvParam == nullptr) {
        fail(E_INVALIDARG);
    }
    put32(out, info.cProvParam);
    for (DWORD i = 0; i < info.cProvParam; ++i) {
        const CRYPT_KEY_PROV_PARAM& p = info.rgProvParam[i];
        if (p.cbData > 0 && p.pbData == nullptr) {
            fail(E_INVALIDARG);
        }
        put32(out, p.dwParam);
        put32(out, p.dwFlags);
        put32(out, p.cbData);
        out.insert(out.end(), p.pbData, p.pbData + p.cbData);
    }
    return out;
}

// Callers may run this twice on the same bytes, once to measure and once to write, so what it
// takes from the arena must depend on stored alone.
void fill_key_prov_info(Arena& a, const Bytes& stored) {
    Cursor c(stored);
    if (c.u32() != 1) {
        fail(CRYPT_E_FILE_ERROR);
    }
    // Has to be the first thing taken from the arena: CryptAcquireCertificatePrivateKey reads the
    // start of its block as this structure.
    auto* info = a.make<CRYPT_KEY_PROV_INFO>();
    info->dwProvType = c.u32();
    info->dwFlags = c.u32();
    info->dwKeySpec = c.u32();
    std::wstring s;
    if (c.text(s)) {
        info->pwszContainerName = a.wstr(s);
    }
    if (c.text(s)) {
        info->pwszProvName = a.wstr(s);
    }
    uint32_t n = c.u32();
    if (n > stored.size() / 12) {  // each parameter takes at least 12 bytes of the file
        fail(CRYPT_E_FILE_ERROR);
    }
    info->cProvParam = n;
    // The check above bounds this array by the length of the value, so a damaged count cannot ask
    // for a huge one: a value of 120 bytes allows at most 10 parameters.
    info->rgProvParam = a.make<CRYPT_KEY_PROV_PARAM>(n);
    for (uint32_t i = 0; i < n; ++i) {
        info->rgProvParam[i].dwParam = c.u32();
        info->rgProvParam[i].dwFlags = c.u32();
        uint32_t len = c.u32();
        const BYTE* p = c.bytes(len);
        info->rgProvParam[i].cbData = len;
        // Copied into the arena because p leads into stored, which the caller may drop while it
        // still uses the structure.
        info->rgProvParam[i].pbData = a.copy(p, len);
    }
    // Bytes left over mean that the value is not what serialize_key_prov_info writes, so it is
    // refused as a whole.
    if (!c.done()) {
        fail(CRYPT_E_FILE_ERROR);
    }
}

bool get_property(CertObject* o, DWORD id, Bytes& out) {
    PropertySet& props = *o->props;
    {
        std::lock_guard<std::mutex> lock(props.mutex);
        auto it = props.values.find(id);
        if (it != props.values.end()) {
            // Copied under the lock, since another context of the same element may replace or
            // delete the value as soon as the lock is gone.
            out = it->second;
            return true;
        }
    }
    // Computed without the lock, so other users of the set need not wait for a hash. Two threads
    // may compute the same property at once; the emplace below keeps the first value, and both
    // return that one.
    if (!compute_property(*o->data, id, out)) {
        return false;
    }
    // Kept, as CryptoAPI keeps computed hashes; a value set meanwhile stands.
    std::lock_guard<std::mutex> lock(props.mutex);
    // emplace does not overwrite, and out is read back from the map in case another value was
    // there first. The result goes into memory only, with no write to a store file, and from then
    // on the enumeration lists it too.
    out = props.values.emplace(id, out).first->second;
    return true;
}

}  // namespace trv::capi

using namespace trv::capi;

extern "C" {

BOOL WINAPI CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId,
                                              void* pvData, DWORD* pcbData) {
    return trv::guarded([&] {
        if (pcbData == nullptr) {
            trv::fail(E_INVALIDARG);
        }
        CertObject* o = cert_object(pCertContext);
        // The key-provider property is left out because its kept bytes are the serialised form,
        // which has to be laid out as a structure before a caller can use it.
        if (dwPropId != CERT_KEY_PROV_INFO_PROP_ID) {
            // A value already kept is written out from where it is kept, not copied first (the
            // chain engine asks for hashes and key identifiers, each twice: size, then value).
            std::lock_guard<std::mutex> lock(o->props->mutex);
            auto it = o->props->values.find(dwPropId);
            if (it != o->props->values.end()) {
                emit_bytes(it->second, pvData, pcbData);
                return;
            }
        }
        Bytes value;
        // The lock taken above has ended with its block; get_property locks the same mutex, which
        // is not recursive.
        if (!get_property(o, dwPropId, value)) {
            trv::fail(CRYPT_E_NOT_FOUND);
        }
        if (dwPropId == CERT_KEY_PROV_INFO_PROP_ID) {
            emit_struct([&](Arena& a) { fill_key_prov_info(a, value); }, pvData, pcbData, false);
        } else {
            emit_bytes(value, pvData, pcbData);
        }
    });
}

BOOL WINAPI CertSetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId,
                                              DWORD dwFlags, const void* pvData) {
    return trv::guarded([&] {
        // Zero cannot be a property, because CertEnumCertificateContextProperties uses it both to
        // start and to report the end.
        if (dwPropId == 0 || (dwFlags & ~(CERT_SET_PROPERTY_INHIBIT_PERSIST_FLAG |
                                          CERT_SET_PROPERTY_IGNORE_PERSIST_ERROR_FLAG)) != 0) {
            trv::fail(E_INVALIDARG);
        }
        Bytes value;
        // A null pvData asks for deletion and skips the conversion, so even the handle properties
        // refused below can be named in a delete.
        if (pvData != nullptr) {
            // The property decides what pvData points to: a CRYPT_KEY_PROV_INFO, a DWORD or, for
            // the rest, a CRYPT_DATA_BLOB. Each is turned into bytes of our own, so the caller's
            // memory is not needed after the call.
            switch (dwPropId) {
                case CERT_KEY_PROV_INFO_PROP_ID:
                    value =
                        serialize_key_prov_info(*static_cast<const CRYPT_KEY_PROV_INFO*>(pvData));
                    break;
                case CERT_KEY_SPEC_PROP_ID: {
                    DWORD spec = *static_cast<const DWORD*>(pvData);
                    value.assign(reinterpret_cast<const BYTE*>(&spec),
                                 reinterpret_cast<const BYTE*>(&spec) + sizeof spec);
                    break;
                }
                case CERT_KEY_PROV_HANDLE_PROP_ID:
                case CERT_KEY_CONTEXT_PROP_ID:
                    // Provider handles belong to one process; they are not kept with certificates.
                    trv::fail(E_NOTIMPL);
                default: {
                    const auto* blob = static_cast<const CRYPT_DATA_BLOB*>(pvData);
                    if (blob->cbData > 0 && blob->pbData == nullptr) {
                        trv::fail(E_INVALIDARG);
                    }
                    value.assign(blob->pbData, blob->pbData + blob->cbData);
                }
            }
        }
        CertObject* o = cert_object(pCertContext);
        bool persist = (dwFlags & CERT_SET_PROPERTY_INHIBIT_PERSIST_FLAG) == 0;
        // Only a change meant to persist is refused for a read-only store; with
        // CERT_SET_PROPERTY_INHIBIT_PERSIST_FLAG the value still changes in memory, for every
        // context of the element.
        if (persist && o->store != nullptr && store_read_only(o->store)) {
            trv::fail(E_ACCESSDENIED);
        }
        // The null pointer, not an empty value, means deletion: a blob of length 0 sets a property
        // that is present and empty.
        set_property_value(*o->props, dwPropId, pvData != nullptr ? &value : nullptr, persist,
                           (dwFlags & CERT_SET_PROPERTY_IGNORE_PERSIST_ERROR_FLAG) != 0);
    });
}

// The caller starts with 0 and passes back each answer until it gets 0 again: with properties 2, 3
// and 20 the answers are 2, 3, 20, 0. A pointer that is no live context gives 0 as well.
DWORD WINAPI CertEnumCertificateContextProperties(PCCERT_CONTEXT pCertContext, DWORD dwPropId) {
    DWORD next = 0;
    trv::guarded([&] {
        PropertySet& props = *cert_object(pCertContext)->props;
        std::lock_guard<std::mutex> lock(props.mutex);
        // Looks for the next higher id and keeps no position between calls, so the enumeration
        // goes on correctly even if the property returned last has been deleted meanwhile.
        auto it = props.values.upper_bound(dwPropId);
        if (it != props.values.end()) {
            next = it->first;
        }
    });
    return next;
}

}  // extern "C"
