// Finds and enumerations over stores: CertFindCertificateInStore's find types, CRL_FIND_ISSUED_BY,
// and the walk through a collection's members that resumes after the previous context.
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "capi/cert/store_impl.h"
#include "support/work.h"

namespace trv::capi {

namespace {

// The stores of one walk. Most finds walk one store or a collection of a dozen: those take no
// allocation, and only the stores pushed are made and destroyed.
class Segments {
public:
    Segments() = default;
    Segments(const Segments&) = delete;
    Segments& operator=(const Segments&) = delete;
    ~Segments() {
        for (size_t i = 0; i < std::min(m_count, kInline); ++i) {
            slot(i)->~StorePtr();
        }
    }
    size_t size() const { return m_count; }
    const StorePtr& operator[](size_t i) const {
        return i < kInline ? *slot(i) : m_more[i - kInline];
    }
    bool holds(const StoreImpl* s) const {
        for (size_t i = 0; i < m_count; ++i) {
            if ((*this)[i].get() == s) {
                return true;
            }
        }
        return false;
    }
    void push(const StorePtr& s) {
        trv::work::Count(trv::work::Event::kStoreWalkSegments);
        if (m_count < kInline) {
            new (slot(m_count)) StorePtr(s);
        } else {
            m_more.push_back(s);
        }
        ++m_count;
    }

private:
    static constexpr size_t kInline = 16;
    StorePtr* slot(size_t i) { return reinterpret_cast<StorePtr*>(m_inline) + i; }
    const StorePtr* slot(size_t i) const { return reinterpret_cast<const StorePtr*>(m_inline) + i; }
    alignas(StorePtr) unsigned char m_inline[kInline * sizeof(StorePtr)];
    std::vector<StorePtr> m_more;
    size_t m_count = 0;
};

// The stores an enumeration walks: each memory or system store once, collections flattened by
// priority (higher first), then by order of adding, the order their members are kept in. A
// collection's lock is held while its members are visited, and those of the collections it holds
// within it: parent before child, never the other way, and no collection holds itself.
void flatten(const StorePtr& s, Segments& out, int depth) {
    if (depth > 16) {
        return;
    }
    if (s->kind != StoreImpl::kCollection) {
        // A store reached twice (a collection holding it directly and through another) is walked
        // once: the walk after a context resumes in the one segment of the context's store.
        if (!out.holds(s.get())) {
            out.push(s);
        }
        return;
    }
    std::lock_guard<std::mutex> lock(s->mutex);
    for (const Member& m : s->members) {
        flatten(m.store, out, depth + 1);
    }
}

// Walks the store from after prev (or from the start) and copies out the first entry that
// matches; each store's list is read under its shared lock, one store at a time.
template <class Pred>
bool walk(const StorePtr& s, bool crls, const StoreImpl* prevStore, uint64_t prevSeq, Pred&& match,
          StorePtr& foundStore, Entry& found) {
    auto scan = [&](const StorePtr& store, bool resume) {
        StoreContent& content = *store->content;
        if (!content.persistent() && content.sizes[crls].load(std::memory_order_relaxed) == 0) {
            return false;  // an empty memory store's list: nothing to lock for
        }
        trv::work::Count(trv::work::Event::kStoreListsLocked);
        std::shared_lock<std::shared_mutex> lock(content.mutex);
        for (const Entry& e : entries(content, crls)) {
            if (resume && e.seq <= prevSeq) {
                continue;
            }
            if (match(e)) {
                foundStore = store;
                found = e;
                return true;
            }
        }
        return false;
    };
    if (s->kind != StoreImpl::kCollection) {
        // One store, which the caller's reference keeps: no list of stores to make.
        if (prevStore != nullptr && prevStore != s.get()) {
            fail(E_INVALIDARG);  // the previous context is not from this store
        }
        return scan(s, prevStore != nullptr);
    }
    Segments segments;
    flatten(s, segments, 0);
    size_t first = 0;
    if (prevStore != nullptr) {
        first = segments.size();
        for (size_t i = 0; i < segments.size(); ++i) {
            if (segments[i].get() == prevStore) {
                first = i;
                break;
            }
        }
        if (first == segments.size()) {
            fail(E_INVALIDARG);  // the previous context is not from this store
        }
    }
    for (size_t i = first; i < segments.size(); ++i) {
        if (scan(segments[i], i == first && prevStore != nullptr)) {
            return true;
        }
    }
    return false;
}

// The find types of CertFindCertificateInStore as a predicate over store entries.
struct CertMatch {
    DWORD type;
    const void* para;
    std::wstring text;

    bool operator()(const Entry& e) const {
        const CERT_INFO& info = *static_cast<const CERT_INFO*>(e.data->info);
        switch (type) {
            case CERT_FIND_ANY:
                return true;
            case CERT_FIND_SHA1_HASH:
                return hash_is(e.data->sha1(), 20, *static_cast<const CRYPT_HASH_BLOB*>(para));
            case CERT_FIND_SUBJECT_NAME:
                return same_name(info.Subject, *static_cast<const CERT_NAME_BLOB*>(para));
            case CERT_FIND_ISSUER_NAME:
                return same_name(info.Issuer, *static_cast<const CERT_NAME_BLOB*>(para));
            case CERT_FIND_SUBJECT_STR_A:
            case CERT_FIND_SUBJECT_STR_W:
                return name_contains(info.Subject, text);
            case CERT_FIND_ISSUER_STR_A:
            case CERT_FIND_ISSUER_STR_W:
                return name_contains(info.Issuer, text);
            case CERT_FIND_SUBJECT_CERT: {
                const auto* want = static_cast<const CERT_INFO*>(para);
                CRYPT_HASH_BLOB keyId{};
                if (key_id_name(want->Issuer, keyId)) {
                    return key_id_is(e, keyId);
                }
                return same_name(info.Issuer, want->Issuer) &&
                       same_integer(info.SerialNumber, want->SerialNumber);
            }
            case CERT_FIND_EXISTING: {
                const auto* want = static_cast<const CERT_CONTEXT*>(para);
                return want->cbCertEncoded == e.data->encoded.size() &&
                       memcmp(want->pbCertEncoded, e.data->encoded.data(), want->cbCertEncoded) ==
                           0;
            }
            case CERT_FIND_KEY_IDENTIFIER:
                return key_id_is(e, *static_cast<const CRYPT_HASH_BLOB*>(para));
            case CERT_FIND_CERT_ID: {
                const auto* id = static_cast<const CERT_ID*>(para);
                switch (id->dwIdChoice) {
                    case CERT_ID_ISSUER_SERIAL_NUMBER:
                        return same_name(info.Issuer, id->IssuerSerialNumber.Issuer) &&
                               same_integer(info.SerialNumber, id->IssuerSerialNumber.SerialNumber);
                    case CERT_ID_KEY_IDENTIFIER:
                        return key_id_is(e, id->KeyId);
                    case CERT_ID_SHA1_HASH:
                        return hash_is(e.data->sha1(), 20, id->HashId);
                    default:
                        return false;
                }
            }
            default:
                return false;
        }
    }

    // The key identifier of an issuer that is one RDN of type szOID_KEYID_RDN: how the message
    // functions name a signer identified by key identifier in a CERT_INFO (DER, as they write it).
    static bool key_id_name(const CERT_NAME_BLOB& name, CRYPT_HASH_BLOB& id) {
        static const BYTE kType[] = {0x06, 0x0A, 0x2B, 0x06, 0x01, 0x04,
                                     0x01, 0x82, 0x37, 0x0A, 0x07, 0x01};
        const BYTE* p = name.pbData;
        if (p == nullptr || name.cbData < 20 || name.cbData - 20 > 109) {
            return false;
        }
        const BYTE k = static_cast<BYTE>(name.cbData - 20);
        if (p[0] != 0x30 || p[1] != 18 + k || p[2] != 0x31 || p[3] != 16 + k || p[4] != 0x30 ||
            p[5] != 14 + k || memcmp(p + 6, kType, sizeof kType) != 0 || p[18] != 0x04 ||
            p[19] != k) {
            return false;
        }
        id.cbData = k;
        id.pbData = const_cast<BYTE*>(p + 20);
        return true;
    }

    static bool hash_is(const BYTE* h, size_t n, const CRYPT_HASH_BLOB& want) {
        return want.cbData == n && want.pbData != nullptr && memcmp(h, want.pbData, n) == 0;
    }

    static bool key_id_is(const Entry& e, const CRYPT_HASH_BLOB& want) {
        CertObject probe;
        probe.data = e.data;
        probe.props = e.props;
        Bytes id;
        return get_property(&probe, CERT_KEY_IDENTIFIER_PROP_ID, id) &&
               hash_is(id.data(), id.size(), want);
    }
};

// CRL_FIND_ISSUED_BY and its flags as a predicate over the CRLs of a store.
struct CrlIssuedBy {
    CertObject* issuer;  // null: any issuer (and neither the AKI nor the signature flag)
    DWORD flags;
    Bytes keyId;  // the issuer's key identifier, for the AKI flag

    bool operator()(const Entry& e) const {
        const CRL_INFO& crl = *static_cast<const CRL_INFO*>(e.data->info);
        if (issuer != nullptr &&
            !same_name(crl.Issuer, static_cast<const CERT_INFO*>(issuer->data->info)->Subject)) {
            return false;
        }
        bool delta = CertFindExtension(szOID_DELTA_CRL_INDICATOR, crl.cExtension,
                                       crl.rgExtension) != nullptr;
        if (((flags & CRL_FIND_ISSUED_BY_DELTA_FLAG) && !delta) ||
            ((flags & CRL_FIND_ISSUED_BY_BASE_FLAG) && delta)) {
            return false;
        }
        if ((flags & CRL_FIND_ISSUED_BY_AKI_FLAG) && !aki_matches(crl)) {
            return false;
        }
        if ((flags & CRL_FIND_ISSUED_BY_SIGNATURE_FLAG) == 0) {
            return true;
        }
        auto* info = static_cast<CERT_INFO*>(issuer->data->info);
        return CryptVerifyCertificateSignature(0, X509_ASN_ENCODING, e.data->encoded.data(),
                                               static_cast<DWORD>(e.data->encoded.size()),
                                               &info->SubjectPublicKeyInfo) != FALSE;
    }

    // A CRL whose authority key identifier names a key identifier must name the issuer's.
    bool aki_matches(const CRL_INFO& crl) const {
        const CERT_EXTENSION* ext =
            CertFindExtension(szOID_AUTHORITY_KEY_IDENTIFIER2, crl.cExtension, crl.rgExtension);
        if (ext == nullptr) {
            return true;
        }
        const unsigned char* p = ext->Value.pbData;
        AUTHORITY_KEYID* aki = d2i_AUTHORITY_KEYID(nullptr, &p, ext->Value.cbData);
        if (aki == nullptr) {
            return false;
        }
        bool ok = aki->keyid == nullptr ||
                  (static_cast<size_t>(ASN1_STRING_length(aki->keyid)) == keyId.size() &&
                   memcmp(ASN1_STRING_get0_data(aki->keyid), keyId.data(), keyId.size()) == 0);
        AUTHORITY_KEYID_free(aki);
        return ok;
    }
};

void check_find_para(DWORD type, const void* para) {
    if (type != CERT_FIND_ANY && para == nullptr) {
        fail(E_INVALIDARG);
    }
    switch (type) {
        case CERT_FIND_ANY:
        case CERT_FIND_SHA1_HASH:
        case CERT_FIND_SUBJECT_NAME:
        case CERT_FIND_ISSUER_NAME:
        case CERT_FIND_SUBJECT_STR_A:
        case CERT_FIND_SUBJECT_STR_W:
        case CERT_FIND_ISSUER_STR_A:
        case CERT_FIND_ISSUER_STR_W:
        case CERT_FIND_SUBJECT_CERT:
        case CERT_FIND_KEY_IDENTIFIER:
        case CERT_FIND_CERT_ID:
            return;
        case CERT_FIND_EXISTING:
            cert_object(static_cast<PCCERT_CONTEXT>(para));  // must be a live context
            return;
        default:
            fail(E_INVALIDARG);
    }
}

}  // namespace

bool store_holds_cert(HCERTSTORE h, PCCERT_CONTEXT c) {
    check_find_para(CERT_FIND_EXISTING, c);
    CertMatch match{CERT_FIND_EXISTING, c, {}};
    StorePtr where;
    Entry e;
    bool held = false;
    with_store(h, [&](const StorePtr& s) { held = walk(s, false, nullptr, 0, match, where, e); });
    return held;
}

}  // namespace trv::capi

using namespace trv::capi;

extern "C" {

PCCERT_CONTEXT WINAPI CertFindCertificateInStore(HCERTSTORE hCertStore, DWORD, DWORD dwFindFlags,
                                                 DWORD dwFindType, const void* pvFindPara,
                                                 PCCERT_CONTEXT pPrevCertContext) {
    PCCERT_CONTEXT result = nullptr;
    trv::guarded([&] {
        // The previous context is released by this call, whatever its outcome, once the walk
        // is done (its store must not go first).
        Released<CertObject> prev;
        if (pPrevCertContext != nullptr) {
            prev.o = cert_object(pPrevCertContext);
        }
        StoreImpl* prevStore = prev.o != nullptr ? prev.o->store : nullptr;
        uint64_t prevSeq = prev.o != nullptr ? prev.o->seq : 0;
        bool found = false;
        with_store(hCertStore, [&](const StorePtr& s) {
            if (prev.o != nullptr && prevStore == nullptr) {
                trv::fail(E_INVALIDARG);
            }
            // None of the supported find types takes a flag.
            check_flags(dwFindFlags, 0);
            check_find_para(dwFindType, pvFindPara);
            CertMatch match{dwFindType, pvFindPara, {}};
            if (dwFindType == CERT_FIND_SUBJECT_STR_A || dwFindType == CERT_FIND_ISSUER_STR_A) {
                match.text = utf8_to_wide(static_cast<const char*>(pvFindPara));
            } else if (dwFindType == CERT_FIND_SUBJECT_STR_W ||
                       dwFindType == CERT_FIND_ISSUER_STR_W) {
                match.text = static_cast<const wchar_t*>(pvFindPara);
            }
            StorePtr where;
            Entry e;
            if (!walk(s, false, prevStore, prevSeq, match, where, e)) {
                return;
            }
            result =
                &new_cert_object(std::move(e.data), std::move(e.props), where.get(), e.seq)->ctx;
            found = true;
        });
        if (!found) {
            // The end of every enumeration and search: common enough to go without a throw.
            trv::set_failure(trv::last_error_of(CRYPT_E_NOT_FOUND));
            return false;
        }
        return true;
    });
    return result;
}

PCCERT_CONTEXT WINAPI CertEnumCertificatesInStore(HCERTSTORE hCertStore,
                                                  PCCERT_CONTEXT pPrevCertContext) {
    return CertFindCertificateInStore(hCertStore, 0, 0, CERT_FIND_ANY, nullptr, pPrevCertContext);
}

PCCRL_CONTEXT WINAPI CertFindCRLInStore(HCERTSTORE hCertStore, DWORD, DWORD dwFindFlags,
                                        DWORD dwFindType, const void* pvFindPara,
                                        PCCRL_CONTEXT pPrevCrlContext) {
    PCCRL_CONTEXT result = nullptr;
    trv::guarded([&] {
        Released<CrlObject> prev;
        if (pPrevCrlContext != nullptr) {
            prev.o = crl_object(pPrevCrlContext);
        }
        StoreImpl* prevStore = prev.o != nullptr ? prev.o->store : nullptr;
        uint64_t prevSeq = prev.o != nullptr ? prev.o->seq : 0;
        bool found = false;
        // The store stays alive while the walk runs, without a copy of its pointer.
        with_store(hCertStore, [&](const StorePtr& s) {
            if (prev.o != nullptr && prevStore == nullptr) {
                trv::fail(E_INVALIDARG);
            }
            CrlIssuedBy issuedBy{nullptr, dwFindFlags, {}};
            std::shared_ptr<ElementData> existing;
            switch (dwFindType) {
                case CRL_FIND_ANY:
                    check_flags(dwFindFlags, 0);
                    break;
                case CRL_FIND_ISSUED_BY:
                    check_flags(dwFindFlags,
                                CRL_FIND_ISSUED_BY_AKI_FLAG | CRL_FIND_ISSUED_BY_SIGNATURE_FLAG |
                                    CRL_FIND_ISSUED_BY_DELTA_FLAG | CRL_FIND_ISSUED_BY_BASE_FLAG);
                    if (pvFindPara != nullptr) {
                        issuedBy.issuer = cert_object(static_cast<PCCERT_CONTEXT>(pvFindPara));
                    } else if (dwFindFlags &
                               (CRL_FIND_ISSUED_BY_AKI_FLAG | CRL_FIND_ISSUED_BY_SIGNATURE_FLAG)) {
                        trv::fail(E_INVALIDARG);  // these checks need the issuer
                    }
                    if ((dwFindFlags & CRL_FIND_ISSUED_BY_AKI_FLAG) &&
                        !get_property(issuedBy.issuer, CERT_KEY_IDENTIFIER_PROP_ID,
                                      issuedBy.keyId)) {
                        trv::fail(CRYPT_E_NOT_FOUND);
                    }
                    break;
                case CRL_FIND_EXISTING:
                    check_flags(dwFindFlags, 0);
                    existing = crl_object(static_cast<PCCRL_CONTEXT>(pvFindPara))->data;
                    break;
                default:
                    trv::fail(E_INVALIDARG);
            }
            auto match = [&](const Entry& e) {
                if (existing) {
                    return memcmp(existing->sha1(), e.data->sha1(), 20) == 0;
                }
                return dwFindType == CRL_FIND_ANY || issuedBy(e);
            };
            StorePtr where;
            Entry e;
            if (!walk(s, true, prevStore, prevSeq, match, where, e)) {
                return;
            }
            result =
                &new_crl_object(std::move(e.data), std::move(e.props), where.get(), e.seq)->ctx;
            found = true;
        });
        if (!found) {
            // The end of every enumeration and search: common enough to go without a throw.
            trv::set_failure(trv::last_error_of(CRYPT_E_NOT_FOUND));
            return false;
        }
        return true;
    });
    return result;
}

PCCRL_CONTEXT WINAPI CertEnumCRLsInStore(HCERTSTORE hCertStore, PCCRL_CONTEXT pPrevCrlContext) {
    return CertFindCRLInStore(hCertStore, 0, 0, CRL_FIND_ANY, nullptr, pPrevCrlContext);
}

}  // extern "C"
