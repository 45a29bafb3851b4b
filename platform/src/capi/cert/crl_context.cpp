// CRL contexts: creation from DER, reference counting, and the look-ups that relate a CRL to a
// certificate (its entry, and whether the CRL's scope covers the certificate).
#include <cstring>

#include "capi/cert/cert_impl.h"

using namespace trv::capi;

namespace {

// certificateIssuer, the CRL entry extension of indirect CRLs (RFC 5280 5.3.3).
const char kOidCertificateIssuer[] = "2.5.29.29";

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

// Whether the issuing distribution point marks the CRL indirect (indirectCRL [4] BOOLEAN).
bool is_indirect(const CERT_EXTENSION* idp) {
    if (idp == nullptr) {
        return false;
    }
    DerReader r(der_single(idp->Value.pbData, idp->Value.cbData, kSequence));
    while (!r.empty()) {
        Tlv t = r.next();
        if (t.tag == 0x84 && t.len == 1 && t.content[0] != 0) {
            return true;
        }
    }
    return false;
}

// Whether GeneralNames (the content of the caller's tag) hold a directoryName [4] equal to name.
bool names_directory(const Tlv& generalNames, const CERT_NAME_BLOB& name) {
    for (DerReader g(generalNames); !g.empty();) {
        Tlv n = g.next();
        if (n.tag == 0xA4) {
            Tlv dn = der_single(n.content, n.len, kSequence);
            CERT_NAME_BLOB blob{static_cast<DWORD>(dn.rawLen), const_cast<BYTE*>(dn.raw)};
            if (same_name(blob, name)) {
                return true;
            }
        }
    }
    return false;
}

// Whether a distribution point of the certificate names this CRL issuer as its cRLIssuer [2]:
// only then may an indirect CRL of another issuer speak for the certificate (RFC 5280 6.3.3).
bool delegates_to(const CERT_INFO& cert, const CERT_NAME_BLOB& crlIssuer) {
    const CERT_EXTENSION* cdp = find_ext(szOID_CRL_DIST_POINTS, cert.cExtension, cert.rgExtension);
    if (cdp == nullptr) {
        return false;
    }
    for (DerReader points(der_single(cdp->Value.pbData, cdp->Value.cbData, kSequence));
         !points.empty();) {
        DerReader dp(points.expect(kSequence));
        Tlv t;
        dp.optional(0xA0, t);
        dp.optional(0x81, t);
        if (dp.optional(0xA2, t) && names_directory(t, crlIssuer)) {
            return true;
        }
    }
    return false;
}

// The certificate issuer of each entry (RFC 5280 5.3.3): the last certificateIssuer extension
// seen, else the CRL issuer. An entry whose certificateIssuer holds no directory name matches no
// certificate.
const CRL_ENTRY* find_entry(const CRL_INFO& crl, const CERT_INFO& cert) {
    bool issuerMatches = same_name(cert.Issuer, crl.Issuer);
    for (DWORD i = 0; i < crl.cCRLEntry; ++i) {
        const CRL_ENTRY& e = crl.rgCRLEntry[i];
        if (const CERT_EXTENSION* ci =
                find_ext(kOidCertificateIssuer, e.cExtension, e.rgExtension)) {
            issuerMatches = names_directory(
                der_single(ci->Value.pbData, ci->Value.cbData, kSequence), cert.Issuer);
        }
        if (issuerMatches && same_integer(e.SerialNumber, cert.SerialNumber)) {
            return &e;
        }
    }
    return nullptr;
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
    trv::guarded([&] { result = &duplicate_crl(pCrlContext)->ctx; });
    return result;
}

BOOL WINAPI CertFreeCRLContext(PCCRL_CONTEXT pCrlContext) {
    if (pCrlContext == nullptr) {
        return TRUE;
    }
    return trv::guarded([&] { release_crl(crl_object(pCrlContext)); });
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
        const CERT_INFO& cert = *cert_object(pCert)->ctx.pCertInfo;
        const CRL_INFO& crl = *crl_object(pCrlContext)->ctx.pCrlInfo;
        *ppCrlEntry = const_cast<PCRL_ENTRY>(find_entry(crl, cert));
    });
}

BOOL WINAPI CertIsValidCRLForCertificate(PCCERT_CONTEXT pCert, PCCRL_CONTEXT pCrl, DWORD, void*) {
    BOOL valid = FALSE;
    BOOL ok = trv::guarded([&] {
        const CERT_INFO& cert = *cert_object(pCert)->ctx.pCertInfo;
        const CRL_INFO& crl = *crl_object(pCrl)->ctx.pCrlInfo;
        const CERT_EXTENSION* idp =
            find_ext(szOID_ISSUING_DIST_POINT, crl.cExtension, crl.rgExtension);
        // An indirect CRL of another issuer covers the certificate only when the certificate's
        // distribution points name that issuer.
        if (!same_name(cert.Issuer, crl.Issuer) &&
            !(is_indirect(idp) && delegates_to(cert, crl.Issuer))) {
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
