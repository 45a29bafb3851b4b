// CRL contexts: creation from DER, reference counting, and the look-ups that relate a CRL to a
// certificate (its entry, and whether the CRL's scope covers the certificate).
#include <cstring>

#include "capi/cert/cert_impl.h"

using namespace trv::capi;

namespace {

const CERT_EXTENSION* find_ext(const char* oid, DWORD n, const CERT_EXTENSION* ext) {
    for (DWORD i = 0; i < n; ++i) {
        if (strcmp(ext[i].pszObjId, oid) == 0) {
            return &ext[i];
        }
    }
    return nullptr;
}

bool is_ca(const CERT_INFO& info) {
    const CERT_EXTENSION* bc =
        find_ext(szOID_BASIC_CONSTRAINTS2, info.cExtension, info.rgExtension);
    if (bc == nullptr) {
        return false;
    }
    DerReader r(der_single(bc->Value.pbData, bc->Value.cbData, kSequence));
    Tlv ca;
    return r.optional(kBoolean, ca) && ca.len == 1 && ca.content[0] != 0;
}

// Full names (GeneralNames, context tag [0] inside DistributionPointName) of a distribution point.
std::vector<Bytes> full_names(const Tlv& dpName) {
    std::vector<Bytes> names;
    DerReader r(dpName);
    Tlv full;
    if (r.optional(0xA0, full)) {
        for (DerReader g(full); !g.empty();) {
            names.push_back(g.next().rawBytes());
        }
    }
    return names;
}

// The issuing distribution point decides the CRL's scope (RFC 5280 5.2.5): user or CA
// certificates only, and the distribution point names the certificate must list.
bool idp_covers(const CERT_EXTENSION& idp, const CERT_INFO& cert) {
    DerReader r(der_single(idp.Value.pbData, idp.Value.cbData, kSequence));
    Tlv t;
    std::vector<Bytes> crlNames;
    if (r.optional(0xA0, t)) {
        crlNames = full_names(t);
    }
    if (r.optional(0x81, t) && t.len == 1 && t.content[0] != 0 && is_ca(cert)) {
        return false;  // onlyContainsUserCerts
    }
    if (r.optional(0x82, t) && t.len == 1 && t.content[0] != 0 && !is_ca(cert)) {
        return false;  // onlyContainsCACerts
    }
    if (crlNames.empty()) {
        return true;
    }
    const CERT_EXTENSION* cdp = find_ext(szOID_CRL_DIST_POINTS, cert.cExtension, cert.rgExtension);
    if (cdp == nullptr) {
        return true;  // nothing to compare: the issuer's CRL covers the certificate
    }
    for (DerReader points(der_single(cdp->Value.pbData, cdp->Value.cbData, kSequence));
         !points.empty();) {
        DerReader dp(points.expect(kSequence));
        Tlv name;
        if (dp.optional(0xA0, name)) {
            for (const Bytes& n : full_names(name)) {
                for (const Bytes& m : crlNames) {
                    if (n == m) {
                        return true;
                    }
                }
            }
        }
    }
    return false;
}

}  // namespace

extern "C" {

PCCRL_CONTEXT WINAPI CertCreateCRLContext(DWORD dwCertEncodingType, const BYTE* pbCrlEncoded,
                                          DWORD cbCrlEncoded) {
    PCCRL_CONTEXT result = nullptr;
    trv::guarded([&] {
        if ((dwCertEncodingType & X509_ASN_ENCODING) == 0) {
            trv::fail(E_INVALIDARG);
        }
        auto data = parse_crl(pbCrlEncoded, cbCrlEncoded);
        result = &new_crl_object(std::move(data), nullptr, nullptr, 0)->ctx;
    });
    return result;
}

PCCRL_CONTEXT WINAPI CertDuplicateCRLContext(PCCRL_CONTEXT pCrlContext) {
    PCCRL_CONTEXT result = nullptr;
    trv::guarded([&] {
        Lock lock(capi_mutex());
        CrlObject* o = crl_object(pCrlContext);
        ++o->refs;
        result = &o->ctx;
    });
    return result;
}

BOOL WINAPI CertFreeCRLContext(PCCRL_CONTEXT pCrlContext) {
    if (pCrlContext == nullptr) {
        return TRUE;
    }
    return trv::guarded([&] {
        Lock lock(capi_mutex());
        release_crl(crl_object(pCrlContext));
    });
}

BOOL WINAPI CertFindCertificateInCRL(PCCERT_CONTEXT pCert, PCCRL_CONTEXT pCrlContext, DWORD, void*,
                                     PCRL_ENTRY* ppCrlEntry) {
    if (ppCrlEntry != nullptr) {
        *ppCrlEntry = nullptr;
    }
    return trv::guarded([&] {
        if (ppCrlEntry == nullptr) {
            trv::fail(E_INVALIDARG);
        }
        Lock lock(capi_mutex());
        const CERT_INFO& cert = *cert_object(pCert)->ctx.pCertInfo;
        const CRL_INFO& crl = *crl_object(pCrlContext)->ctx.pCrlInfo;
        // An entry counts only when the CRL is the certificate's issuer's.
        if (!same_name(cert.Issuer, crl.Issuer)) {
            return;
        }
        for (DWORD i = 0; i < crl.cCRLEntry; ++i) {
            if (same_integer(crl.rgCRLEntry[i].SerialNumber, cert.SerialNumber)) {
                *ppCrlEntry = &crl.rgCRLEntry[i];
                return;
            }
        }
    });
}

BOOL WINAPI CertIsValidCRLForCertificate(PCCERT_CONTEXT pCert, PCCRL_CONTEXT pCrl, DWORD, void*) {
    BOOL valid = FALSE;
    BOOL ok = trv::guarded([&] {
        Lock lock(capi_mutex());
        const CERT_INFO& cert = *cert_object(pCert)->ctx.pCertInfo;
        const CRL_INFO& crl = *crl_object(pCrl)->ctx.pCrlInfo;
        const CERT_EXTENSION* idp =
            find_ext(szOID_ISSUING_DIST_POINT, crl.cExtension, crl.rgExtension);
        bool indirect = false;
        if (idp != nullptr) {
            DerReader r(der_single(idp->Value.pbData, idp->Value.cbData, kSequence));
            Tlv t;
            while (!r.empty()) {
                t = r.next();
                if (t.tag == 0x84 && t.len == 1 && t.content[0] != 0) {
                    indirect = true;
                }
            }
        }
        if (!indirect && !same_name(cert.Issuer, crl.Issuer)) {
            return;
        }
        valid = idp == nullptr || idp_covers(*idp, cert);
    });
    if (ok && !valid) {
        trv::set_failure((DWORD)CRYPT_E_NO_MATCH);
    }
    return valid;
}

}  // extern "C"
