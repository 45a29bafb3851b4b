/*
 * Prepares signers and messages for CAdES signing. UpdateSignedAttributes looks up which of the
 * signing-certificate and signing-time attributes a signer lacks, assembles those and puts them
 * after a copy of the caller's attributes. The new values, descriptors and arrays are owned by
 * CAttributeLists while the signer holds bare pointers into them, so the lists must outlive every
 * use of the signer. AddCertificatesAndCrls is independent of this and works on an open message
 * handle.
 */
#include "cades/open_to_encode.h"

#include <cstring>

#include "asn1/attribute.h"
#include "common/signing_cert_id.h"
#include "util/datetime.h"

namespace CadesMsgOpenToEncodeImplNamespace {

namespace {

const char kOidSigningTime[] = "1.2.840.113549.1.9.5";
const char kOidSigningCertificate[] = "1.2.840.113549.1.9.16.2.12";
const char kOidSigningCertificateV2[] = "1.2.840.113549.1.9.16.2.47";
const char kOidOtherSigningCertificate[] = "1.2.840.113549.1.9.16.2.19";

const CRYPT_ATTRIBUTE* Find(const CMSG_SIGNER_ENCODE_INFO& s, const char* oid) {
    if (s.cAuthAttr == 0 || s.rgAuthAttr == nullptr) {
        return nullptr;
    }
    return CertFindAttribute(oid, s.cAuthAttr, s.rgAuthAttr);
}

CRYPT_ATTRIBUTE Assemble(const char* oid, const Trovane::CBlob& value, CAttributeLists& lists) {
    lists.values.push_back(value);
    // The descriptor must point into the stored copy, as value may end with the caller's
    // expression. The attribute in turn points into lists.descriptors, so both containers have to
    // keep their elements in place while later attributes are added.
    Trovane::CBlob& kept = lists.values.back();
    lists.descriptors.push_back(CRYPT_ATTR_BLOB{(DWORD)kept.cbData(), kept.pbData()});
    CRYPT_ATTRIBUTE a{};
    a.pszObjId = const_cast<LPSTR>(oid);
    a.cValue = 1;
    a.rgValue = &lists.descriptors.back();
    return a;
}

}  // namespace

bool SigningTimeAttributeExists(const SafeStruct<CMSG_SIGNER_ENCODE_INFO>* signer) {
    CADES_ASSERT(ades_db_ctx, signer != nullptr, "pSigner");
    const CRYPT_ATTRIBUTE* a = Find(*signer->get(), kOidSigningTime);
    if (a != nullptr) {
        TRV_TRACE_TO(ades_db_ctx, "(pAttr->pszObjId=%s)\n", a->pszObjId);
        return true;
    }
    TRV_TRACE_TO(ades_db_ctx, "(pAttr=0)\n");
    return false;
}

// One of the three forms is enough, so a signer that already carries the older attribute does not
// get a v2 one beside it.
bool AttributeExists(const SafeStruct<CMSG_SIGNER_ENCODE_INFO>* signer) {
    CADES_ASSERT(ades_db_ctx, signer != nullptr, "pSigner");
    for (const char* oid :
         {kOidSigningCertificate, kOidSigningCertificateV2, kOidOtherSigningCertificate}) {
        const CRYPT_ATTRIBUTE* a = Find(*signer->get(), oid);
        if (a != nullptr) {
            TRV_TRACE_TO(ades_db_ctx, "(pAttr->pszObjId=%s)\n", a->pszObjId);
            return true;
        }
    }
    TRV_TRACE_TO(ades_db_ctx, "(pAttr=0)\n");
    return false;
}

CRYPT_ATTRIBUTE AssembleAttribute(PCCERT_CONTEXT cert, const char* szHashAlgorithm,
                                  CAttributeLists& lists) {
    CADES_ASSERT(ades_db_ctx, cert != nullptr, "pSignerCert");
    CADES_ASSERT(ades_db_ctx, szHashAlgorithm != nullptr, "szHashAlgorithm");
    Trovane::CBlob value = CadesUtils::CreateAttribute(
        Trovane::CBlob(cert->pbCertEncoded, cert->cbCertEncoded), szHashAlgorithm);
    // 1.3.14.3.2.26 is SHA-1, the one hash the first form of the attribute is defined for. Another
    // algorithm, such as 2.16.840.1.101.3.4.2.1 for SHA-256, selects the v2 identifier.
    return Assemble(std::strcmp(szHashAlgorithm, "1.3.14.3.2.26") == 0 ? kOidSigningCertificate
                                                                        : kOidSigningCertificateV2,
                    value, lists);
}

CRYPT_ATTRIBUTE AssembleSigningTimeAttribute(CAttributeLists& lists) {
    Trovane::ASN1::CAttrSigningTime time(Trovane::CDateTime::Now());
    return Assemble(kOidSigningTime, time.get_value(), lists);
}

void UpdateSignedAttributes(SafeStruct<CMSG_SIGNER_ENCODE_INFO>* signer, PCCERT_CONTEXT cert,
                            const char* szHashAlgorithm, CAttributeLists& lists) {
    CADES_ASSERT(ades_db_ctx, signer != nullptr, "pSigner");
    CADES_ASSERT(ades_db_ctx, cert != nullptr, "pSignerCert");
    CADES_ASSERT(ades_db_ctx, szHashAlgorithm != nullptr, "szHashAlgorithm");
    CMSG_SIGNER_ENCODE_INFO& s = *signer->get();
    if (s.pCertInfo == nullptr) {
        TRV_TRACE_TO(ades_db_ctx, "No pCertInfo in signer\n");
        // The certificate info is borrowed, not copied, so cert must stay open for as long as the
        // signer is used.
        s.pCertInfo = cert->pCertInfo;
        TRV_TRACE_TO(ades_db_ctx, "pCertInfo found in pSignerCert\n");
    }
    // The lookups treat a null array as holding no attributes, so without this test the copy below
    // would read through the null pointer.
    if (s.cAuthAttr > 0 && s.rgAuthAttr == nullptr) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    const bool hasTime = SigningTimeAttributeExists(signer);
    const bool hasCertId = AttributeExists(signer);
    // With nothing to add, the signer keeps pointing at the caller's own array and lists stays
    // untouched.
    if (hasTime && hasCertId) {
        return;
    }
    // The copy is shallow: identifiers and values of the caller's attributes are still the
    // caller's memory and must live as long as the signer. A signer without attributes gives an
    // empty array.
    lists.arrays.emplace_back(s.rgAuthAttr, s.rgAuthAttr + s.cAuthAttr);
    std::vector<CRYPT_ATTRIBUTE>& attrs = lists.arrays.back();
    attrs.reserve(s.cAuthAttr + 2);
    TRV_TRACE_TO(ades_db_ctx, "\tAttributes copied\n");
    if (!hasCertId) {
        TRV_TRACE_TO(ades_db_ctx, "\tSigner does not have any of signing-certificate attributes\n");
        attrs.push_back(AssembleAttribute(cert, szHashAlgorithm, lists));
        TRV_TRACE_TO(ades_db_ctx, "\tsigning-certificate(-v2) attribute assembled\n");
    }
    if (!hasTime) {
        TRV_TRACE_TO(ades_db_ctx, "\tSigner does not have signingTime attribute\n");
        attrs.push_back(AssembleSigningTimeAttribute(lists));
        TRV_TRACE_TO(ades_db_ctx, "\tsigningTime attribute assembled\n");
    }
    // The pointer is taken after the last push_back, since growth could move the elements; the
    // array must not grow afterwards. A signer with 3 attributes and neither of the two ends with
    // 5: its own, then the certificate reference, then the time.
    s.cAuthAttr = (DWORD)attrs.size();
    s.rgAuthAttr = attrs.data();
    TRV_TRACE_TO(ades_db_ctx, "\tSigner is updated successfully\n");
}

}  // namespace CadesMsgOpenToEncodeImplNamespace

void AddCertificatesAndCrls(HCRYPTMSG msg, const CRYPT_SIGN_MESSAGE_PARA& para,
                            TSupportDbContext_* ctx) {
    // Both arrays are checked before the message is touched. A null entry or a failed call further
    // on still raises midway, and the items added before it stay in the message.
    if ((para.cMsgCert > 0 && para.rgpMsgCert == nullptr) ||
        (para.cMsgCrl > 0 && para.rgpMsgCrl == nullptr)) {
        CADES_THROW_NAMED(ctx, E_INVALIDARG);
    }
    for (DWORD i = 0; i < para.cMsgCert; ++i) {
        PCCERT_CONTEXT c = para.rgpMsgCert[i];
        if (c == nullptr) {
            CADES_THROW_NAMED(ctx, E_INVALIDARG);
        }
        CRYPT_DATA_BLOB b{c->cbCertEncoded, c->pbCertEncoded};
        if (!CryptMsgControl(msg, 0, CMSG_CTRL_ADD_CERT, &b)) {
            // A failed call without a last error gives E_FAIL here, so the check raises in that
            // case too.
            CADES_CHECK_HR(ctx, trv::hresult_of_last_error());
        }
    }
    for (DWORD i = 0; i < para.cMsgCrl; ++i) {
        PCCRL_CONTEXT c = para.rgpMsgCrl[i];
        if (c == nullptr) {
            CADES_THROW_NAMED(ctx, E_INVALIDARG);
        }
        CRYPT_DATA_BLOB b{c->cbCrlEncoded, c->pbCrlEncoded};
        if (!CryptMsgControl(msg, 0, CMSG_CTRL_ADD_CRL, &b)) {
            CADES_CHECK_HR(ctx, trv::hresult_of_last_error());
        }
    }
}
