// CRL contexts: creation from DER, reference counting, and the look-ups that relate a CRL to a
// certificate (its entry, and whether the CRL's scope covers the certificate).
#include <cstring>

#include "capi/cert/cert_impl.h"
#include "capi/name/dn_compare.h"

using namespace trv::capi;
using namespace asn1data;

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
    Asn1Scope scope;
    return scope
               .decode_new<ASN1T_BasicConstraints>(BasicConstraints_it(), bc->Value.pbData,
                                                   bc->Value.cbData)
               ->cA != 0;
}

// The full names of a distribution point name, each as its DER encoding.
std::vector<Bytes> full_names(const ASN1T_DistributionPointName* dpName) {
    std::vector<Bytes> names;
    if (dpName != nullptr && dpName->t == T_DistributionPointName_fullName) {
        for (size_t i = 0; i < rtSeqOfCount(dpName->u.fullName); ++i) {
            names.push_back(encode_value(GeneralName_it(),
                                         rtSeqOfAt<ASN1T_GeneralName>(dpName->u.fullName, i)));
        }
    }
    return names;
}

// The distribution points of a certificate (none without the extension).
ASN1T_CRLDistPointsSyntax distribution_points(Asn1Scope& scope, const CERT_INFO& cert) {
    const CERT_EXTENSION* cdp = find_ext(szOID_CRL_DIST_POINTS, cert.cExtension, cert.rgExtension);
    ASN1T_CRLDistPointsSyntax points = nullptr;
    if (cdp != nullptr) {
        scope.decode(CRLDistPointsSyntax_it(), cdp->Value.pbData, cdp->Value.cbData, &points);
    }
    return points;
}

// The issuing distribution point decides the CRL's scope (RFC 5280 5.2.5): user or CA
// certificates only, and the distribution point names the certificate must list.
bool idp_covers(const ASN1T_IssuingDistributionPoint& idp, const CERT_INFO& cert) {
    std::vector<Bytes> crlNames = full_names(idp.distributionPoint);
    if (idp.onlyContainsUserCerts && is_ca(cert)) {
        return false;
    }
    if (idp.onlyContainsCACerts && !is_ca(cert)) {
        return false;
    }
    if (crlNames.empty() ||
        find_ext(szOID_CRL_DIST_POINTS, cert.cExtension, cert.rgExtension) == nullptr) {
        return true;  // nothing to compare: the issuer's CRL covers the certificate
    }
    Asn1Scope scope;
    ASN1T_CRLDistPointsSyntax points = distribution_points(scope, cert);
    for (size_t i = 0; i < rtSeqOfCount(points); ++i) {
        const auto* dp = rtSeqOfAt<ASN1T_DistributionPoint>(points, i);
        for (const Bytes& n : full_names(dp->distributionPoint)) {
            for (const Bytes& m : crlNames) {
                if (n == m) {
                    return true;
                }
            }
        }
    }
    return false;
}

// Whether GeneralNames hold a directoryName equal to name. Both sides are compared in their DER
// form: a directory name inside GeneralNames is read as a Name, not kept as received.
bool names_directory(Asn1Scope& scope, ASN1T_GeneralNames names, const CERT_NAME_BLOB& name) {
    Bytes wanted;
    for (size_t i = 0; i < rtSeqOfCount(names); ++i) {
        const auto* g = rtSeqOfAt<ASN1T_GeneralName>(names, i);
        if (g->t != T_GeneralName_directoryName) {
            continue;
        }
        if (wanted.empty()) {
            ASN1T_Name decoded{};
            scope.decode(Name_it(), bytes_of(name), name.cbData, &decoded);
            wanted = encode_value(Name_it(), &decoded);
        }
        if (encode_value(Name_it(), g->u.directoryName) == wanted) {
            return true;
        }
    }
    return false;
}

// Whether a distribution point of the certificate names this CRL issuer as its cRLIssuer: only
// then may an indirect CRL of another issuer speak for the certificate (RFC 5280 6.3.3).
bool delegates_to(const CERT_INFO& cert, const CERT_NAME_BLOB& crlIssuer) {
    Asn1Scope scope;
    ASN1T_CRLDistPointsSyntax points = distribution_points(scope, cert);
    for (size_t i = 0; i < rtSeqOfCount(points); ++i) {
        if (names_directory(scope, rtSeqOfAt<ASN1T_DistributionPoint>(points, i)->cRLIssuer,
                            crlIssuer)) {
            return true;
        }
    }
    return false;
}

// The certificate issuer of each entry (RFC 5280 5.3.3): the last certificateIssuer extension
// seen, else the CRL issuer. An entry whose certificateIssuer holds no directory name matches no
// certificate.
const CRL_ENTRY* find_entry(const CRL_INFO& crl, const CERT_INFO& cert) {
    Asn1Scope scope;
    bool issuerMatches = same_dn(cert.Issuer, crl.Issuer);
    for (DWORD i = 0; i < crl.cCRLEntry; ++i) {
        const CRL_ENTRY& e = crl.rgCRLEntry[i];
        if (const CERT_EXTENSION* ci =
                find_ext(kOidCertificateIssuer, e.cExtension, e.rgExtension)) {
            ASN1T_CertificateIssuer names = nullptr;
            scope.decode(CertificateIssuer_it(), ci->Value.pbData, ci->Value.cbData, &names);
            issuerMatches = names_directory(scope, names, cert.Issuer);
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
        const CERT_EXTENSION* idpExt =
            find_ext(szOID_ISSUING_DIST_POINT, crl.cExtension, crl.rgExtension);
        Asn1Scope scope;
        const ASN1T_IssuingDistributionPoint* idp =
            idpExt == nullptr
                ? nullptr
                : scope.decode_new<ASN1T_IssuingDistributionPoint>(
                      IssuingDistributionPoint_it(), idpExt->Value.pbData, idpExt->Value.cbData);
        bool indirect = idp != nullptr && idp->indirectCRL;
        // An indirect CRL of another issuer covers the certificate only when the certificate's
        // distribution points name that issuer.
        if (!same_dn(cert.Issuer, crl.Issuer) && !(indirect && delegates_to(cert, crl.Issuer))) {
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
