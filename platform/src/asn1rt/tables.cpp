// The table-constraint step: one table from OID to the template of the value the OID selects, and
// the asn1DTC_<Type> functions that decode an open type with it.
//
// Verdict: 0 when the open type decodes completely with the selected template (or when the OID is
// not in the table: the library does not judge values it does not know); ASN_E_CONSVIO when a
// known OID carries a value of another type.
#include <cstring>
#include <mutex>
#include <vector>

#include "asn1data/asn1data.h"
#include "asn1rt/prim_desc.h"
#include "asn1rt/tables_internal.h"

namespace asn1rt {
namespace {

struct Row {
    const char* oid;
    const ASN1_ITEM* (*item)(void);
};

using namespace asn1data;
using namespace ASN1CADES;

// Name attributes of X.520 and the Russian qualified-certificate attributes.
const Row kRows[] = {
    // naming attributes (AttributeTypeAndValue)
    {"2.5.4.3", DirectoryString_it},                    // commonName
    {"2.5.4.4", DirectoryString_it},                    // surname
    {"2.5.4.5", TPrintableStr_it},                      // serialNumber
    {"2.5.4.6", TPrintableStr_it},                      // countryName
    {"2.5.4.7", DirectoryString_it},                    // localityName
    {"2.5.4.8", DirectoryString_it},                    // stateOrProvinceName
    {"2.5.4.9", DirectoryString_it},                    // streetAddress
    {"2.5.4.10", DirectoryString_it},                   // organizationName
    {"2.5.4.11", DirectoryString_it},                   // organizationalUnitName
    {"2.5.4.12", DirectoryString_it},                   // title
    {"2.5.4.42", DirectoryString_it},                   // givenName
    {"2.5.4.43", DirectoryString_it},                   // initials
    {"2.5.4.44", DirectoryString_it},                   // generationQualifier
    {"2.5.4.46", TPrintableStr_it},                     // dnQualifier
    {"2.5.4.65", DirectoryString_it},                   // pseudonym
    {"1.2.840.113549.1.9.1", TIA5Str_it},               // emailAddress
    {"1.2.840.113549.1.9.2", DirectoryString_it},       // unstructuredName
    {"0.9.2342.19200300.100.1.25", TIA5Str_it},         // domainComponent
    {"0.9.2342.19200300.100.1.1", DirectoryString_it},  // uid
    {"1.2.643.100.1", TNumericStr_it},                  // OGRN
    {"1.2.643.100.3", TNumericStr_it},                  // SNILS
    {"1.2.643.100.4", TNumericStr_it},                  // INN of a legal entity
    {"1.2.643.100.5", TNumericStr_it},                  // OGRNIP
    {"1.2.643.3.131.1.1", TNumericStr_it},              // INN
    // CMS, ESS, CAdES and ETSI attributes (Attribute)
    {"1.2.840.113549.1.9.3", TObjId_it},      // contentType
    {"1.2.840.113549.1.9.4", TOctStr_it},     // messageDigest
    {"1.2.840.113549.1.9.5", Time_it},        // signingTime
    {"1.2.840.113549.1.9.6", SignerInfo_it},  // countersignature
    {"1.2.840.113549.1.9.16.2.12", SigningCertificate_it},
    {"1.2.840.113549.1.9.16.2.47", SigningCertificateV2_it},
    {"1.2.840.113549.1.9.16.2.19", OtherSigningCertificate_it},
    {"1.2.840.113549.1.9.16.2.14", ContentInfo_it},  // timeStampToken
    {"1.2.840.113549.1.9.16.2.15", SignaturePolicyIdentifier_it},
    {"1.2.840.113549.1.9.16.2.20", ContentInfo_it},  // contentTimestamp
    {"1.2.840.113549.1.9.16.2.21", CompleteCertificateRefs_it},
    {"1.2.840.113549.1.9.16.2.22", CompleteRevocationRefs_it},
    {"1.2.840.113549.1.9.16.2.23", CertificateValues_it},
    {"1.2.840.113549.1.9.16.2.24", RevocationValues_it},
    {"1.2.840.113549.1.9.16.2.25", ContentInfo_it},  // escTimeStamp
    {"1.2.840.113549.1.9.16.2.26", ContentInfo_it},  // certCRLTimestamp
    {"1.2.840.113549.1.9.16.2.27", ContentInfo_it},  // archiveTimeStamp
    {"0.4.0.1733.2.4", ContentInfo_it},              // archiveTimestampV3
    {"0.4.0.19122.1.5", ATSHashIndexV3_it},          // ats-hash-index-v3
    // content types (ContentInfo)
    {"1.2.840.113549.1.7.1", TOctStr_it},        // data
    {"1.2.840.113549.1.7.2", SignedData_it},     // signedData
    {"1.2.840.113549.1.7.3", EnvelopedData_it},  // envelopedData
    {"1.2.840.113549.1.9.16.1.4", TSTInfo_it},   // id-ct-TSTInfo
    // certificate and CRL extensions (Extension)
    {"2.5.29.14", SubjectKeyIdentifier_it},
    {"2.5.29.15", KeyUsage_it},
    {"2.5.29.16", PrivateKeyUsagePeriod_it},
    {"2.5.29.17", GeneralNames_it},  // subjectAltName
    {"2.5.29.18", GeneralNames_it},  // issuerAltName
    {"2.5.29.19", BasicConstraints_it},
    {"2.5.29.20", CRLNumber_it},
    {"2.5.29.21", CRLReason_it},
    {"2.5.29.23", HoldInstructionCode_it},
    {"2.5.29.24", InvalidityDate_it},
    {"2.5.29.27", CRLNumber_it},  // deltaCRLIndicator
    {"2.5.29.28", IssuingDistributionPoint_it},
    {"2.5.29.29", CertificateIssuer_it},
    {"2.5.29.31", CRLDistPointsSyntax_it},
    {"2.5.29.32", CertificatePolicies_it},
    {"2.5.29.35", AuthorityKeyIdentifier_it},
    {"2.5.29.37", ExtKeyUsageSyntax_it},
    {"2.5.29.46", CRLDistPointsSyntax_it},  // freshestCRL
    {"1.3.6.1.5.5.7.1.1", AuthorityInfoAccessSyntax_it},
    {"1.3.6.1.5.5.7.1.11", AuthorityInfoAccessSyntax_it},  // subjectInfoAccess
    {"1.3.6.1.5.5.7.48.1.5", TNull_it},                    // id-pkix-ocsp-nocheck
    {"1.3.6.1.5.5.7.48.1.2", TOctStr_it},                  // OCSP nonce
    {"1.3.6.1.5.5.7.48.1.3", CrlID_it},
    {"1.3.6.1.5.5.7.48.1.4", AcceptableResponses_it},
    {"1.3.6.1.5.5.7.48.1.6", ArchiveCutoff_it},
    {"1.3.6.1.5.5.7.48.1.7", ServiceLocator_it},
    {"1.2.643.100.111", TUTF8Str_it},  // subjectSignTool
    // algorithm parameters (AlgorithmIdentifier); absent parameters are always accepted
    {"1.3.14.3.2.26", TNull_it},           // sha1
    {"2.16.840.1.101.3.4.2.1", TNull_it},  // sha256
    {"2.16.840.1.101.3.4.2.2", TNull_it},  // sha384
    {"2.16.840.1.101.3.4.2.3", TNull_it},  // sha512
    {"2.16.840.1.101.3.4.2.4", TNull_it},  // sha224
    {"1.2.840.113549.2.5", TNull_it},      // md5
    {"1.2.840.113549.1.1.1", TNull_it},    // rsaEncryption
    {"1.2.840.113549.1.1.5", TNull_it},    // sha1WithRSAEncryption
    {"1.2.840.113549.1.1.11", TNull_it},   // sha256WithRSAEncryption
    {"1.2.840.113549.1.1.12", TNull_it},   // sha384WithRSAEncryption
    {"1.2.840.113549.1.1.13", TNull_it},   // sha512WithRSAEncryption
    {"1.2.840.113549.1.1.14", TNull_it},   // sha224WithRSAEncryption
    {"1.2.643.2.2.9", TNull_it},           // GOST R 34.11-94
    {"1.2.643.7.1.1.2.2", TNull_it},       // GOST R 34.11-2012 256
    {"1.2.643.7.1.1.2.3", TNull_it},       // GOST R 34.11-2012 512
    {"1.2.643.2.2.3", TNull_it},           // GOST R 34.10-2001 with 34.11-94
    {"1.2.643.7.1.1.3.2", TNull_it},       // GOST R 34.10-2012 256 with 34.11-2012
    {"1.2.643.7.1.1.3.3", TNull_it},       // GOST R 34.10-2012 512 with 34.11-2012
    {"1.2.643.2.2.19", GostR3410_2001_PublicKeyParameters_it},
    {"1.2.643.2.2.20", GostR3410_2001_PublicKeyParameters_it},  // GOST R 34.10-94 keys
    {"1.2.643.7.1.1.1.1", GostR3410_2012_PublicKeyParameters_it},
    {"1.2.643.7.1.1.1.2", GostR3410_2012_PublicKeyParameters_it},
    {"1.2.643.2.2.21", Gost28147_89_Parameters_it},
    {"1.2.643.7.1.1.6.1", GostR3410_2012_PublicKeyParameters_it},  // 2012-256 key agreement
    {"1.2.643.7.1.1.6.2", GostR3410_2012_PublicKeyParameters_it},  // 2012-512 key agreement
};

struct Entry {
    ASN1OBJID oid;
    const ASN1_ITEM* (*item)(void);
};

const std::vector<Entry>& entries() {
    static const std::vector<Entry> table = [] {
        std::vector<Entry> t;
        for (const Row& r : kRows) {
            Entry e{};
            if (rtOidFromText(r.oid, &e.oid) == ASN_OK) {
                e.item = r.item;
                t.push_back(e);
            }
        }
        return t;
    }();
    return table;
}

}  // namespace

const ASN1_ITEM* tableItem(const ASN1OBJID& oid) {
    for (const Entry& e : entries()) {
        if (rtOidEqual(e.oid, oid)) {
            return e.item();
        }
    }
    return nullptr;
}

int checkValue(const ASN1_ITEM* it, const unsigned char* data, size_t len) {
    ASN1CTXT scratch;
    if (rtInitContext(&scratch) != ASN_OK) {
        return ASN_E_NOMEM;
    }
    // The decoded value itself is not kept: it goes with the scratch context.
    void* value = rtMemHeapAllocZ(&scratch, valueSize(it));
    if (value == nullptr) {
        return ASN_E_NOMEM;
    }
    int st = decodeItemBytes(&scratch, it, data, len, value);
    if (st == ASN_E_NOMEM) {
        return st;
    }
    return st < 0 ? ASN_E_CONSVIO : ASN_OK;
}

int checkOpenType(const ASN1OBJID& oid, const ASN1TOpenType* value) {
    const ASN1_ITEM* it = tableItem(oid);
    if (it == nullptr || value == nullptr) {
        return ASN_OK;
    }
    return checkValue(it, value->data, value->numocts);
}

}  // namespace asn1rt

namespace asn1data {

int asn1DTC_AlgorithmIdentifier(ASN1CTXT*, ASN1T_AlgorithmIdentifier* value) {
    if (value == nullptr) {
        return ASN_E_INVPARAM;
    }
    return asn1rt::checkOpenType(value->algorithm, value->parameters);
}

int asn1DTC_AttributeTypeAndValue(ASN1CTXT*, ASN1T_AttributeTypeAndValue* value) {
    if (value == nullptr) {
        return ASN_E_INVPARAM;
    }
    return asn1rt::checkOpenType(value->type, &value->value);
}

int asn1DTC_Attribute(ASN1CTXT*, ASN1T_Attribute* value) {
    if (value == nullptr) {
        return ASN_E_INVPARAM;
    }
    for (size_t i = 0; i < rtSeqOfCount(value->attrValues); ++i) {
        int st =
            asn1rt::checkOpenType(value->attrType, rtSeqOfAt<ASN1TOpenType>(value->attrValues, i));
        if (st != ASN_OK) {
            return st;
        }
    }
    return ASN_OK;
}

int asn1DTC_ContentInfo(ASN1CTXT*, ASN1T_ContentInfo* value) {
    if (value == nullptr) {
        return ASN_E_INVPARAM;
    }
    return asn1rt::checkOpenType(value->contentType, &value->content);
}

int asn1DTC_Extension(ASN1CTXT*, ASN1T_Extension* value) {
    if (value == nullptr) {
        return ASN_E_INVPARAM;
    }
    const ASN1_ITEM* it = asn1rt::tableItem(value->extnID);
    if (it == nullptr) {
        return ASN_OK;
    }
    return asn1rt::checkValue(it, value->extnValue.data, value->extnValue.numocts);
}

int asn1DTC_InfoTypeAndValue(ASN1CTXT*, ASN1T_InfoTypeAndValue* value) {
    if (value == nullptr) {
        return ASN_E_INVPARAM;
    }
    return asn1rt::checkOpenType(value->infoType, value->infoValue);
}

}  // namespace asn1data
