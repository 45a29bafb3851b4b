/*
 * Completes the signed attributes of each signer to what CAdES-BES needs and then opens a CMS
 * signed message for encoding. CadesMsgOpenToEncode hands its arguments to an implementation that
 * checks the structures, copies the signers, finds and checks a certificate for each, adds the
 * attributes that are absent and calls the platform's CryptMsgOpenToEncode. The added attributes
 * are raw pointers into one CAttributeLists, so that object has to live until the encoder has been
 * opened. MessageElements and AddCertificatesAndCrls stand apart from this path: they read and
 * extend the certificates and CRLs of a message that is already open.
 */
#include "cades/sign/open_to_encode.h"

#include <cstring>
#include <vector>

#include "asn1/attribute.h"
#include "asn1/signing_cert_id.h"
#include "cades/cades_utils.h"
#include "common/oids.h"
#include "util/datetime.h"

namespace CadesMsgOpenToEncodeImplNamespace {

namespace {

// A count of 0 and a null array both mean "not found", so CertFindAttribute is not called with a
// null array. The result points into the signer's own array and is valid only as long as that
// array.
const CRYPT_ATTRIBUTE* Find(const CMSG_SIGNER_ENCODE_INFO& s, const char* oid) {
    if (s.cAuthAttr == 0 || s.rgAuthAttr == nullptr) {
        return nullptr;
    }
    return CertFindAttribute(oid, s.cAuthAttr, s.rgAuthAttr);
}

// Builds a single-valued attribute whose pointers lead into lists: the attribute points to the
// stored descriptor, and the descriptor to the bytes of the stored blob. Both containers are
// std::list, so adding the next attribute does not move the earlier ones; in a vector it could
// leave them dangling. The oid is kept by pointer, so it must outlive the attribute, as the
// constants passed here do.
CRYPT_ATTRIBUTE Assemble(const char* oid, const Trovane::CBlob& value, CAttributeLists& lists) {
    lists.values.push_back(value);
    // The descriptor must be made from the stored copy and not from value, which can be a
    // temporary that is gone by the time the attribute is read.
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
    TRV_ASSERT(ades_db_ctx, signer != nullptr, "pSigner");
    const CRYPT_ATTRIBUTE* a = Find(*signer->get(), szOID_RSA_signingTime);
    if (a != nullptr) {
        TRV_TRACE_TO(ades_db_ctx, "(pAttr->pszObjId=%s)\n", a->pszObjId);
        return true;
    }
    TRV_TRACE_TO(ades_db_ctx, "(pAttr=0)\n");
    return false;
}

// The three identifiers are alternatives. One of them is enough to count as a certificate
// reference, so a signer that brings the SHA-1 form is not given the v2 form as well.
bool AttributeExists(const SafeStruct<CMSG_SIGNER_ENCODE_INFO>* signer) {
    TRV_ASSERT(ades_db_ctx, signer != nullptr, "pSigner");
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

// The hash algorithm decides the form of the attribute: with the SHA-1 identifier the result is
// signing-certificate, with another one, such as SHA-256, it is signing-certificate-v2.
// CreateAttribute receives the whole encoded certificate together with the same identifier, so
// value and attribute type belong together.
CRYPT_ATTRIBUTE AssembleAttribute(PCCERT_CONTEXT cert, const char* szHashAlgorithm,
                                  CAttributeLists& lists) {
    TRV_ASSERT(ades_db_ctx, cert != nullptr, "pSignerCert");
    TRV_ASSERT(ades_db_ctx, szHashAlgorithm != nullptr, "szHashAlgorithm");
    Trovane::CBlob value = CadesUtils::CreateAttribute(
        Trovane::CBlob(cert->pbCertEncoded, cert->cbCertEncoded), szHashAlgorithm);
    return Assemble(std::strcmp(szHashAlgorithm, szOID_OIWSEC_sha1) == 0 ? kOidSigningCertificate
                                                                         : kOidSigningCertificateV2,
                    value, lists);
}

// The clock is read on each call, so two signers of one message can carry slightly different
// times.
CRYPT_ATTRIBUTE AssembleSigningTimeAttribute(CAttributeLists& lists) {
    Trovane::ASN1::CAttrSigningTime time(Trovane::CDateTime::Now());
    return Assemble(szOID_RSA_signingTime, time.get_value(), lists);
}

// Changes the signer copy in place and appends in a fixed order: the signer's own attributes, the
// certificate reference, the signing time. A signer with one attribute that is a signingTime ends
// with two; a signer with none ends also with two. When both are already there, the attribute
// array is left as it was. Afterwards rgAuthAttr can point into lists, which must therefore
// outlive the signer's use.
void UpdateSignedAttributes(SafeStruct<CMSG_SIGNER_ENCODE_INFO>* signer, PCCERT_CONTEXT cert,
                            const char* szHashAlgorithm, CAttributeLists& lists) {
    TRV_ASSERT(ades_db_ctx, signer != nullptr, "pSigner");
    TRV_ASSERT(ades_db_ctx, cert != nullptr, "pSignerCert");
    TRV_ASSERT(ades_db_ctx, szHashAlgorithm != nullptr, "szHashAlgorithm");
    CMSG_SIGNER_ENCODE_INFO& s = *signer->get();
    // The pointer is borrowed from cert, so the context must stay open while the signer copy is in
    // use. CadesMsgOpenToEncodeImpl refuses signers without pCertInfo beforehand, which is why its
    // certificate of each loop round may go out of scope before the encoder runs.
    if (s.pCertInfo == nullptr) {
        TRV_TRACE_TO(ades_db_ctx, "No pCertInfo in signer\n");
        s.pCertInfo = cert->pCertInfo;
        TRV_TRACE_TO(ades_db_ctx, "pCertInfo found in pSignerCert\n");
    }
    // Find reports a null array as "no attributes", so without this check the range copy below
    // would read cAuthAttr elements from a null pointer.
    if (s.cAuthAttr > 0 && s.rgAuthAttr == nullptr) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    const bool hasTime = SigningTimeAttributeExists(signer);
    const bool hasCertId = AttributeExists(signer);
    if (hasTime && hasCertId) {
        return;
    }
    // The copy is shallow: identifiers and values of the existing attributes still belong to
    // whoever supplied the signer. A count of 0 gives an empty range.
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
    // The address is taken after the last push_back, since a growing vector may move its buffer.
    // The vector itself sits in a std::list, so the arrays added for later signers do not disturb
    // it.
    s.cAuthAttr = (DWORD)attrs.size();
    s.rgAuthAttr = attrs.data();
    TRV_TRACE_TO(ades_db_ctx, "\tSigner is updated successfully\n");
}

}  // namespace CadesMsgOpenToEncodeImplNamespace

// Each element takes two calls, one with a null buffer to learn the size and one to fetch the
// bytes. A failing call raises, and a count of 0 gives an empty result.
std::vector<std::vector<BYTE>> MessageElements(HCRYPTMSG msg, DWORD countType, DWORD type,
                                               TSupportDbContext_* ctx) {
    DWORD count = 0, size = sizeof count;
    if (!CryptMsgGetParam(msg, countType, 0, &count, &size)) {
        TRV_CHECK_HR(ctx, trv::hresult_of_last_error());
    }
    std::vector<std::vector<BYTE>> out;
    for (DWORD i = 0; i < count; ++i) {
        size = 0;
        if (!CryptMsgGetParam(msg, type, i, nullptr, &size)) {
            TRV_CHECK_HR(ctx, trv::hresult_of_last_error());
        }
        out.emplace_back(size);
        if (!CryptMsgGetParam(msg, type, i, out.back().data(), &size)) {
            TRV_CHECK_HR(ctx, trv::hresult_of_last_error());
        }
        // The first call may announce more bytes than the second delivers. Cutting the buffer to
        // the final size keeps the element exact, which the byte comparison in AddElement relies
        // on.
        out.back().resize(size);
    }
    return out;
}

namespace {

// With present given, the list is both what to compare against and the record of what was added,
// so an encoding that occurs twice in the caller's input goes in once. A null present adds without
// comparing.
void AddElement(HCRYPTMSG msg, DWORD control, const BYTE* data, DWORD size,
                std::vector<std::vector<BYTE>>* present, TSupportDbContext_* ctx) {
    if (present != nullptr) {
        std::vector<BYTE> element(data, data + size);
        for (const auto& e : *present) {
            if (e == element) {
                return;
            }
        }
        present->push_back(element);
    }
    CRYPT_DATA_BLOB b{size, const_cast<BYTE*>(data)};
    if (!CryptMsgControl(msg, 0, control, &b)) {
        TRV_CHECK_HR(ctx, trv::hresult_of_last_error());
    }
}

}  // namespace

// The array pointers are checked before the message is touched, but single entries only as their
// turn comes, so an exception at a null entry leaves the earlier ones added. With skipPresent, a
// message that holds A and parameters that list A, B, B receive B once.
void AddCertificatesAndCrls(HCRYPTMSG msg, const CRYPT_SIGN_MESSAGE_PARA& para,
                            TSupportDbContext_* ctx, bool skipPresent) {
    if ((para.cMsgCert > 0 && para.rgpMsgCert == nullptr) ||
        (para.cMsgCrl > 0 && para.rgpMsgCrl == nullptr)) {
        TRV_THROW_NAMED(ctx, E_INVALIDARG);
    }
    std::vector<std::vector<BYTE>> certs, crls;
    if (skipPresent) {
        certs = MessageElements(msg, CMSG_CERT_COUNT_PARAM, CMSG_CERT_PARAM, ctx);
        crls = MessageElements(msg, CMSG_CRL_COUNT_PARAM, CMSG_CRL_PARAM, ctx);
    }
    for (DWORD i = 0; i < para.cMsgCert; ++i) {
        PCCERT_CONTEXT c = para.rgpMsgCert[i];
        if (c == nullptr) {
            TRV_THROW_NAMED(ctx, E_INVALIDARG);
        }
        AddElement(msg, CMSG_CTRL_ADD_CERT, c->pbCertEncoded, c->cbCertEncoded,
                   skipPresent ? &certs : nullptr, ctx);
    }
    for (DWORD i = 0; i < para.cMsgCrl; ++i) {
        PCCRL_CONTEXT c = para.rgpMsgCrl[i];
        if (c == nullptr) {
            TRV_THROW_NAMED(ctx, E_INVALIDARG);
        }
        AddElement(msg, CMSG_CTRL_ADD_CRL, c->pbCrlEncoded, c->cbCrlEncoded,
                   skipPresent ? &crls : nullptr, ctx);
    }
}

namespace CadesMsgOpenToEncodeImplNamespace {

// Two tests in turn: CertCompareCertificate looks at issuer and serial number, then the public key
// exported from the signer's provider is compared with the certificate's. A certificate with the
// right name and number but another key is thus turned down. Null input gives false, whereas a
// failed key export raises.
bool CheckCertEquality(const SafeStruct<CMSG_SIGNER_ENCODE_INFO>* signer, CERT_INFO* certInfo) {
    if (signer == nullptr || certInfo == nullptr || (*signer)->pCertInfo == nullptr) {
        return false;
    }
    const CMSG_SIGNER_ENCODE_INFO& s = *signer->get();
    if (!CertCompareCertificate(ATL2::kDefaultEncoding, s.pCertInfo, certInfo)) {
        return false;
    }
    // HashEncryptionAlgorithm lies beyond the end of the short form of the structure, so cbSize
    // must cover it before it is read.
    if (s.cbSize >= FIELD_END(&s, HashEncryptionAlgorithm) &&
        s.HashEncryptionAlgorithm.pszObjId != nullptr &&
        std::strcmp(s.HashEncryptionAlgorithm.pszObjId, szOID_PKIX_NO_SIGNATURE) == 0) {
        return true;  // a signer without a signature key: issuer and serial number decide
    }
    ATL2::CCryptProvEx prov(s.hCryptProv);
    // Serves as the byte buffer for a CERT_PUBLIC_KEY_INFO and must stay in scope until the
    // comparison is done.
    ATL::CStringA key;
    TRV_CHECK_HR(ades_db_ctx, prov.ExportPublicKeyInfo(key, s.dwKeySpec, ATL2::kDefaultEncoding));
    return CertComparePublicKeyInfo(ATL2::kDefaultEncoding, &certInfo->SubjectPublicKeyInfo,
                                    reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(
                                        const_cast<char*>(key.GetString()))) != FALSE;
}

// Every source goes through CheckCertEquality, so a candidate that does not fit is passed over and
// not treated as an error. The caller turns an empty result into CRYPT_E_SIGNER_NOT_FOUND.
ATL2::CCertContext FindSignerCert(PCCERT_CONTEXT candidate,
                                  const SafeStruct<CMSG_SIGNER_ENCODE_INFO>* signer,
                                  const CMSG_SIGNED_ENCODE_INFO* signedInfo) {
    ATL2::CCertContext found;
    if (candidate != nullptr && CheckCertEquality(signer, candidate->pCertInfo)) {
        found.AttachCopy(candidate);
        return found;
    }
    if (signedInfo != nullptr && signedInfo->rgCertEncoded != nullptr) {
        for (DWORD i = 0; i < signedInfo->cCertEncoded; ++i) {
            ATL2::CCertContext c(CertCreateCertificateContext(ATL2::kDefaultEncoding,
                                                              signedInfo->rgCertEncoded[i].pbData,
                                                              signedInfo->rgCertEncoded[i].cbData));
            // An entry that cannot be parsed as a certificate gives an empty context and is
            // skipped.
            if (!c.IsEmpty() && CheckCertEquality(signer, c->pCertInfo)) {
                return c;
            }
        }
    }
    ATL2::CCertStore collection;
    if (FAILED(collection.Open(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr))) {
        return found;
    }
    for (const wchar_t* name : {L"My", L"Addressbook"}) {
        ATL2::CCertStore system;
        // A store that cannot be opened is left out and the search goes on with the other one. The
        // read-only flag suits a search that has nothing to write.
        if (SUCCEEDED(system.Open(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                  CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG,
                                  name))) {
            collection.AddStoreToCollection(system, 0, 0);
        }
    }
    ATL2::CCertContext c;
    // The previous match goes back in as the starting point, so the search moves on past a
    // certificate whose issuer and serial number fit but whose key does not.
    while (SUCCEEDED(collection.FindCertificate(c, CERT_FIND_SUBJECT_CERT, (*signer)->pCertInfo))) {
        if (CheckCertEquality(signer, c->pCertInfo)) {
            // The collection goes out of scope on return, so the match is separated from it first;
            // if that fails, the result stays empty.
            if (SUCCEEDED(c.DetachFromStore())) {
                found = c;
            }
            break;
        }
    }
    return found;
}

void CheckAlgorithms(const char* hashOid, PCCERT_CONTEXT cert) {
    ATL2::CFindSignatureAlgorithmEnum find(
        hashOid, cert->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId);
    CryptEnumOIDInfo(CRYPT_HASH_ALG_OID_GROUP_ID, 0, &find,
                     ATL2::COidInfoEnum::EnumOIDInfoCallback);
    // An error from the enumeration handler takes precedence over the outcome of the search
    // itself.
    HRESULT hr = FAILED(find.HandlerError()) ? find.HandlerError() : find.m_hr;
    TRV_CHECK_HR(ades_db_ctx, hr);
    TRV_TRACE_TO(ades_db_ctx, "\tSignature algoritm OID info is found: %s\n",
                 find.m_pInfo != nullptr ? find.m_pInfo->pszOID : "");
}

}  // namespace CadesMsgOpenToEncodeImplNamespace

namespace {

using namespace CadesMsgOpenToEncodeImplNamespace;

// signers, lists and copies must all stay alive until CryptMsgOpenToEncode returns, because
// encodeInfo reaches them through plain pointers. The work is done on copies, so the added
// attributes do not appear in the caller's structures.
HCRYPTMSG CadesMsgOpenToEncodeImpl(DWORD dwMsgEncodingType, DWORD dwFlags,
                                   const _CADES_ENCODE_INFO* info, LPCSTR pszInnerContentObjID,
                                   PCMSG_STREAM_INFO pStreamInfo) {
    TRV_TRACE_TO(ades_db_ctx, "Start\n");
    TRV_ASSERT(ades_db_ctx, info != nullptr, "pvMsgEncodeInfo");
    TRV_ASSERT(ades_db_ctx, FIELD_PRESENT_AND_DEFINED(info, pSignedEncodeInfo),
               "FIELD_PRESENT_AND_DEFINED(pvMsgEncodeInfo, pSignedEncodeInfo)");
    TRV_ASSERT(ades_db_ctx, FIELD_PRESENT(info, rgSignerCerts),
               "FIELD_PRESENT(pvMsgEncodeInfo, rgSignerCerts)");
    SafeStruct<CMSG_SIGNED_ENCODE_INFO> signedInfo(info->pSignedEncodeInfo);
    const DWORD cSigners = signedInfo->cSigners;
    // A count of 0 means that no candidates are given. Otherwise there must be one per signer,
    // since the array is indexed by signer number; the same holds for the hash algorithms below.
    TRV_ASSERT(ades_db_ctx, !info->cSignerCerts || info->cSignerCerts == cSigners,
               "!pvMsgEncodeInfo->cSignerCerts || pvMsgEncodeInfo->cSignerCerts == "
               "pvMsgEncodeInfo->pSignedEncodeInfo->cSigners");
    const bool hashAlgs = FIELD_PRESENT_AND_DEFINED(info, cHashAlgorithms);
    TRV_ASSERT(ades_db_ctx, !hashAlgs || info->cHashAlgorithms == cSigners,
               "!FIELD_PRESENT_AND_DEFINED(pvMsgEncodeInfo, cHashAlgorithms) || "
               "pvMsgEncodeInfo->cHashAlgorithms == pvMsgEncodeInfo->pSignedEncodeInfo->cSigners");
    if (cSigners > 0 && signedInfo->rgSigners == nullptr) {
        TRV_THROW_NAMED(ades_db_ctx, E_INVALIDARG);
    }
    TRV_TRACE_TO(ades_db_ctx, "Input parameters checked\n");

    // The caller's signers, walked by each one's own cbSize, copied at the library's stride.
    std::vector<SafeStruct<CMSG_SIGNER_ENCODE_INFO>> signers;
    const BYTE* at = reinterpret_cast<const BYTE*>(signedInfo->rgSigners);
    for (DWORD i = 0; i < cSigners; ++i) {
        const auto* s = reinterpret_cast<const CMSG_SIGNER_ENCODE_INFO*>(at);
        // cbSize comes first because the other fields and the step to the next signer depend on
        // it. Without pCertInfo, CheckCertEquality could match nothing and the signer would be
        // reported as not found.
        if (s->cbSize < CMSG_SIGNER_ENCODE_INFO_PKCS7_SIZE || s->pCertInfo == nullptr ||
            s->HashAlgorithm.pszObjId == nullptr) {
            TRV_THROW_NAMED(ades_db_ctx, E_INVALIDARG);
        }
        signers.emplace_back(s);
        TRV_CHECK_HR(ades_db_ctx, CadesUtils::CheckProvType(signers.back()));
        at += s->cbSize;
    }
    TRV_TRACE_TO(ades_db_ctx, "Copy of input structures is ready\n");
    TRV_TRACE_TO(ades_db_ctx, "Signers updating start\n");
    CAttributeLists lists;
    for (DWORD i = 0; i < cSigners; ++i) {
        TRV_TRACE_TO(ades_db_ctx, "Signer #%d\n", (int)i);
        PCCERT_CONTEXT candidate = info->cSignerCerts != 0 && info->rgSignerCerts != nullptr
                                       ? info->rgSignerCerts[i]
                                       : nullptr;
        ATL2::CCertContext cert = FindSignerCert(candidate, &signers[i], signedInfo.get());
        TRV_ASSERT_HR(ades_db_ctx, !cert.IsEmpty(), "signerCert.GetHandle()",
                      CRYPT_E_SIGNER_NOT_FOUND);
        TRV_TRACE_TO(ades_db_ctx, "\tCertificates equality checked\n");
        CheckAlgorithms(signers[i]->HashAlgorithm.pszObjId, cert);
        // The override from rgHashAlgorithms governs only the certificate reference. If a signer
        // digests with SHA-256 and its entry names SHA-1, it gets a signing-certificate attribute
        // while HashAlgorithm stays SHA-256.
        const char* hashOid = signers[i]->HashAlgorithm.pszObjId;
        if (hashAlgs && FIELD_PRESENT(info, rgHashAlgorithms) &&
            info->rgHashAlgorithms != nullptr && info->rgHashAlgorithms[i] != nullptr) {
            hashOid = info->rgHashAlgorithms[i];
        }
        TRV_ASSERT(ades_db_ctx, *hashOid != 0, "!hashAlgorithm.empty()");
        TRV_TRACE_TO(ades_db_ctx, "\tHash algorithm deduced: %s\n", hashOid);
        UpdateSignedAttributes(&signers[i], cert, hashOid, lists);
    }
    // The encoder expects an array of plain structures. They are copied out only now so that they
    // carry the new cAuthAttr and rgAuthAttr.
    std::vector<CMSG_SIGNER_ENCODE_INFO> copies;
    for (auto& s : signers) {
        copies.push_back(*s.get());
    }
    CMSG_SIGNED_ENCODE_INFO encodeInfo = *signedInfo.get();
    encodeInfo.rgSigners = copies.empty() ? nullptr : copies.data();
    TRV_TRACE_TO(ades_db_ctx, "Calling CryptMsgOpenToEncode()\n");
    return CryptMsgOpenToEncode(dwMsgEncodingType, dwFlags, CMSG_SIGNED, &encodeInfo,
                                const_cast<LPSTR>(pszInnerContentObjID), pStreamInfo);
}

}  // namespace

extern "C" HCRYPTMSG WINAPI CadesMsgOpenToEncode(DWORD dwMsgEncodingType, DWORD dwFlags,
                                                 const void* pvMsgEncodeInfo,
                                                 LPCSTR pszInnerContentObjID,
                                                 PCMSG_STREAM_INFO pStreamInfo) {
    // A null content type is logged as "0", because %s must not be given a null pointer.
    TRV_TRACE_TO(ades_db_ctx,
                 "(dwMsgEncodingType=0x%08x, dwFlags=0x%08x, pvMsgEncodeInfo=%p, "
                 "pszInnerContentObjID=%s, pStreamInfo=%p)\n",
                 (unsigned)dwMsgEncodingType, (unsigned)dwFlags, pvMsgEncodeInfo,
                 pszInnerContentObjID != nullptr ? pszInnerContentObjID : "0", (void*)pStreamInfo);
    // The null handle is the result for a failed run; CadesSignMessageImpl tests for it and then
    // reads the last error.
    HCRYPTMSG res = Trovane::Frame::Run(ades_db_ctx, __func__, (HCRYPTMSG) nullptr, [&] {
        return CadesMsgOpenToEncodeImpl(dwMsgEncodingType, dwFlags,
                                        static_cast<const _CADES_ENCODE_INFO*>(pvMsgEncodeInfo),
                                        pszInnerContentObjID, pStreamInfo);
    });
    TRV_TRACE_TO(ades_db_ctx, "(hMsg=%p, GetLastError=0x%08x)\n", (void*)res,
                 (unsigned)CSP_GetLastError());
    return res;
}
