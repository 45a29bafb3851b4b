// CRL contexts: creation from DER, reference counting, and the look-ups that relate a CRL to a
// certificate (its entry, and whether the CRL's scope covers the certificate).
#include <cstring>

#include "asn1rt/tlv.h"
#include "capi/cert/cert_impl.h"
#include "capi/cert/serial.h"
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

CERT_NAME_BLOB blob_of(const Bytes& b) {
    return CERT_NAME_BLOB{static_cast<DWORD>(b.size()), const_cast<BYTE*>(b.data())};
}

// One general name as it is compared: a directory name (its DER, compared under RFC 5280 7.1),
// any other form by its encoding.
struct ScopeName {
    bool directory = false;
    Bytes der;

    bool operator==(const ScopeName& o) const {
        if (directory != o.directory) {
            return false;
        }
        return directory ? same_dn(blob_of(der), blob_of(o.der)) : der == o.der;
    }
};

ScopeName scope_name(const ASN1T_GeneralName& g) {
    if (g.t == T_GeneralName_directoryName) {
        return ScopeName{true, encode_value(Name_it(), g.u.directoryName)};
    }
    return ScopeName{false, encode_value(GeneralName_it(), &g)};
}

std::vector<ScopeName> scope_names(ASN1T_GeneralNames names) {
    std::vector<ScopeName> out;
    for (size_t i = 0; i < rtSeqOfCount(names); ++i) {
        out.push_back(scope_name(*rtSeqOfAt<ASN1T_GeneralName>(names, i)));
    }
    return out;
}

// DER of a name with one more RDN after those of `base` (a DER Name).
Bytes join_rdn(const Bytes& base, const Bytes& rdn) {
    ASN1TagInfo tag{};
    if (base.empty() || rtReadTLV(base.data(), base.size(), &tag) != 0 || tag.indefinite ||
        tag.headerLength > base.size()) {
        return Bytes();
    }
    Bytes content(base.begin() + static_cast<long>(tag.headerLength), base.end());
    content.insert(content.end(), rdn.begin(), rdn.end());
    Bytes out;
    rtAppendDerHeader(0x30, content.size(), out);
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// The names of a distribution point name (RFC 5280 4.2.1.13, 5.2.5): its full names, or its
// nameRelativeToCRLIssuer appended to the name of the CRL issuer it is relative to.
std::vector<ScopeName> dp_names(const ASN1T_DistributionPointName* dp, const Bytes& crlIssuer) {
    if (dp == nullptr) {
        return {};
    }
    if (dp->t == T_DistributionPointName_fullName) {
        return scope_names(dp->u.fullName);
    }
    if (dp->t == T_DistributionPointName_nameRelativeToCRLIssuer) {
        Bytes joined = join_rdn(crlIssuer, encode_value(RelativeDistinguishedName_it(),
                                                        &dp->u.nameRelativeToCRLIssuer));
        if (!joined.empty()) {
            return {ScopeName{true, joined}};
        }
    }
    return {};
}

bool any_common(const std::vector<ScopeName>& a, const std::vector<ScopeName>& b) {
    for (const ScopeName& x : a) {
        for (const ScopeName& y : b) {
            if (x == y) {
                return true;
            }
        }
    }
    return false;
}

bool names_directory(ASN1T_GeneralNames names, const CERT_NAME_BLOB& name) {
    for (const ScopeName& n : scope_names(names)) {
        if (n.directory && same_dn(blob_of(n.der), name)) {
            return true;
        }
    }
    return false;
}

// The first directory name of cRLIssuer (the name a relative distribution point name extends).
Bytes first_directory(ASN1T_GeneralNames names) {
    for (const ScopeName& n : scope_names(names)) {
        if (n.directory) {
            return n.der;
        }
    }
    return Bytes();
}

// Whether the CRL is in scope for the certificate (RFC 5280 5.2.5, 6.3.3 (b)): a CRL for user,
// CA or attribute certificates only, and the distribution point and issuer of the CRL against
// those of one of the certificate's distribution points. A CRL of the certificate's own issuer
// that names no distribution point covers the certificate in any case; an indirect CRL of
// another issuer covers it only where a distribution point names that issuer as its cRLIssuer.
bool crl_covers(const ASN1T_IssuingDistributionPoint* idp, const CRL_INFO& crl,
                const CERT_INFO& cert) {
    if (idp != nullptr &&
        (idp->onlyContainsAttributeCerts || (idp->onlyContainsUserCerts && is_ca(cert)) ||
         (idp->onlyContainsCACerts && !is_ca(cert)))) {
        return false;
    }
    const bool indirect = idp != nullptr && idp->indirectCRL;
    const bool direct = same_dn(cert.Issuer, crl.Issuer);
    const Bytes crlIssuer(crl.Issuer.pbData, crl.Issuer.pbData + crl.Issuer.cbData);
    std::vector<ScopeName> crlNames;
    if (idp != nullptr && idp->distributionPoint != nullptr) {
        crlNames = dp_names(idp->distributionPoint, crlIssuer);
        if (crlNames.empty()) {
            return false;  // a distribution point name this check cannot read matches nothing
        }
    }
    if (direct && crlNames.empty()) {
        return true;
    }
    const CERT_EXTENSION* cdp = find_ext(szOID_CRL_DIST_POINTS, cert.cExtension, cert.rgExtension);
    if (cdp == nullptr) {
        return false;
    }
    Asn1Scope scope;
    ASN1T_CRLDistPointsSyntax points = nullptr;
    scope.decode(CRLDistPointsSyntax_it(), cdp->Value.pbData, cdp->Value.cbData, &points);
    const Bytes certIssuer(cert.Issuer.pbData, cert.Issuer.pbData + cert.Issuer.cbData);
    for (size_t i = 0; i < rtSeqOfCount(points); ++i) {
        const auto* dp = rtSeqOfAt<ASN1T_DistributionPoint>(points, i);
        const bool hasCrlIssuer = rtSeqOfCount(dp->cRLIssuer) > 0;
        if (hasCrlIssuer ? !(indirect && names_directory(dp->cRLIssuer, crl.Issuer)) : !direct) {
            continue;
        }
        if (crlNames.empty()) {
            return true;
        }
        if (dp->distributionPoint != nullptr) {
            const Bytes base = hasCrlIssuer ? first_directory(dp->cRLIssuer) : certIssuer;
            if (any_common(crlNames, dp_names(dp->distributionPoint, base))) {
                return true;
            }
        } else if (any_common(crlNames, scope_names(dp->cRLIssuer))) {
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
            issuerMatches = names_directory(names, cert.Issuer);
        }
        if (issuerMatches && same_serial(e.SerialNumber, cert.SerialNumber)) {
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
    return trv::guarded([&] { return free_context(pCrlContext); });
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
        valid = crl_covers(idp, crl, cert);
    });
    if (ok && !valid) {
        trv::set_failure((DWORD)CRYPT_E_NO_MATCH);
    }
    return valid;
}

}  // extern "C"
