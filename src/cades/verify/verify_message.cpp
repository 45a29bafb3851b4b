// Verification of one signer of an encoded signed message (content encapsulated, detached with
// the content in pieces, or detached with the caller's hash of it), and of a countersignature
// against the signer it countersigns.
#include <cstring>
#include <memory>

#include "asn1rt/tlv.h"
#include "cades/verify/verify.h"
#include "util/owner.h"

namespace CadesSignMessageImplNamespace {
// Declared here for Open, which calls it for a detached message once the encoded signature has
// been fed.
void FeedMsgContent(ATL2::CCryptMsg msg, DWORD count, const BYTE** pieces, DWORD* sizes);
}

namespace {

// Refuses a content hash given inside the verification parameters; in these message forms a hash
// comes in through the arguments of CadesVerifyHash instead. It reads through pVerifyPara without
// a null test, so CheckVerifyPara has to run first.
void ValidateMessageContentHashPara(const _CADES_VERIFY_MESSAGE_PARA* pVerifyPara) {
    if (FIELD_PRESENT_AND_DEFINED(pVerifyPara, pCadesVerifyPara)) {
        const _CADES_VERIFICATION_PARA* p = pVerifyPara->pCadesVerifyPara;
        if (FIELD_PRESENT_AND_DEFINED(p, pMessageContentHashPara)) {
            ADES_TRACE_AS("ValidateMessageContentHashPara", "Exception thrown: E_INVALIDARG\n");
            ATL::AtlThrow(E_INVALIDARG);
        }
    }
}

// The caller's parameter structures must be there before anything is read through them.
void CheckVerifyPara(const _CADES_VERIFY_MESSAGE_PARA* pVerifyPara, const char* fn) {
    if (pVerifyPara == nullptr) {
        ADES_TRACE_AS(fn, "Assert FAILED: pVerifyPara\n");
        ATL::AtlThrow(E_INVALIDARG);
    }
    // OpenSigned takes the encoding type and the provider from this structure, so there is no
    // default for it.
    if (!FIELD_PRESENT_AND_DEFINED(pVerifyPara, pVerifyMessagePara)) {
        ADES_TRACE_AS(fn, "Assert FAILED: pVerifyPara->pVerifyMessagePara\n");
        ATL::AtlThrow(E_INVALIDARG);
    }
}

// Opens a message for decoding and feeds it the complete encoding. On failure it throws the
// system's error code, so a returned message has accepted its input. Its type is not checked yet;
// Open does that with CheckMessageType.
ATL2::CCryptMsg OpenSigned(const CRYPT_VERIFY_MESSAGE_PARA* vp, DWORD flags, const BYTE* pb,
                           DWORD cb, const char* fn) {
    if (pb == nullptr && cb != 0) {
        ADES_TRACE_AS(fn, "Assert FAILED: pbSignedBlob\n");
        ATL::AtlThrow(E_INVALIDARG);
    }
    // The message type is passed as 0, which lets the system read it from the encoding itself.
    ATL2::CCryptMsg msg(CryptMsgOpenToDecode(vp->dwMsgAndCertEncodingType, flags, 0, vp->hCryptProv,
                                             nullptr, nullptr));
    // TRUE marks the last piece of the encoding. With CMSG_DETACHED_FLAG that ends the signature
    // part alone, and the content may still follow in later updates.
    if (msg.IsEmpty() || !CryptMsgUpdate(msg, pb, cb, TRUE)) {
        ADES_TRACE_AS(fn, "Exception thrown: _hr\n");
        ATL::AtlThrow(trv::hresult_of_last_error());
    }
    return msg;
}

// What the three message forms do first: the output reset, the argument checks, the message
// opened and fed (detached: the content pieces after it), and the caller's parameters copied.
struct OpenedForVerification {
    ATL2::CCryptMsg msg;
    // A private copy: the changes made to it below, such as fDetached, dwFlags and
    // hAdditionalStore, do not reach the caller's structure.
    _CADES_VERIFICATION_PARA_INT para;
};

}  // namespace

namespace CadesVerifyMessageImplNamespace {
// Declared ahead of its definition because Open uses it.
void CheckMessageType(ATL2::CCryptMsg msg);
}

namespace {

// The order of steps matters: the output is reset before anything can throw, the parameters are
// checked before they are read, and the message is fully fed before its type is asked. The hash
// form passes CMSG_DETACHED_FLAG but no pieces, so count stays 0 and no content is fed.
OpenedForVerification Open(const _CADES_VERIFY_MESSAGE_PARA* pVerifyPara, DWORD openFlags,
                           const BYTE* pb, DWORD cb, _CADES_VERIFICATION_INFO** ppVerificationInfo,
                           const char* fn, DWORD count = 0, const BYTE** pieces = nullptr,
                           DWORD* sizes = nullptr) {
    // Done first, so that even a refused argument leaves the caller with null and not with a stale
    // pointer.
    if (ppVerificationInfo != nullptr) {
        *ppVerificationInfo = nullptr;
    }
    CheckVerifyPara(pVerifyPara, fn);
    ValidateMessageContentHashPara(pVerifyPara);
    OpenedForVerification o;
    o.msg = OpenSigned(pVerifyPara->pVerifyMessagePara, openFlags, pb, cb, fn);
    // Content goes in after the signature, as a detached message requires.
    if (count > 0) {
        CadesSignMessageImplNamespace::FeedMsgContent(o.msg, count, pieces, sizes);
    }
    CadesVerifyMessageImplNamespace::CheckMessageType(o.msg);
    // Without caller parameters the copy is all zero with the full dwSize, so the code below works
    // on a valid structure in both cases.
    o.para = CopyCadesVerificationPara(
        FIELD_PRESENT(pVerifyPara, pCadesVerifyPara) ? pVerifyPara->pCadesVerifyPara : nullptr);
    // Derived from how the message was opened, replacing whatever the caller had put there: 1 for
    // the detached and hash forms, 0 for encapsulated content.
    o.para.fDetached = (openFlags & CMSG_DETACHED_FLAG) ? 1 : 0;
    return o;
}

}  // namespace

namespace CadesVerifyMessageImplNamespace {

// Lets signed messages alone through; an enveloped one, for example, opens without error but ends
// here with CRYPT_E_UNEXPECTED_MSG_TYPE.
void CheckMessageType(ATL2::CCryptMsg msg) {
    DWORD type = 0;
    DWORD size = sizeof type;
    if (msg.IsEmpty()) {
        ATL::AtlThrow(E_FAIL);
    }
    if (!CryptMsgGetParam(msg, CMSG_TYPE_PARAM, 0, &type, &size)) {
        ADES_TRACE_AS("CheckMessageType", "Exception thrown: _hr\n");
        ATL::AtlThrow(trv::hresult_of_last_error());
    }
    if (type != CMSG_SIGNED) {
        ADES_TRACE_AS("CheckMessageType", "Assert FAILED: CMSG_SIGNED == dwActualMsgType\n");
        ATL::AtlThrow(CRYPT_E_UNEXPECTED_MSG_TYPE);
    }
}

// The signer's certificate from the host's callback: it is told the issuer and serial number of
// the signing-certificate attribute and given the message's certificates.
void AskSignerCertificate(ATL2::CCryptMsg& msg, const CRYPT_VERIFY_MESSAGE_PARA* vp,
                          _CADES_VERIFICATION_PARA_INT& para, DWORD index,
                          ATL2::CCertStore& collection) {
    const char* fn = "VerifyOpenedMessageSignature";
    // Stays zeroed when the signing certificate cannot be read or is identified in another way
    // than by issuer and serial number; the callback is still called, with empty fields.
    CERT_INFO signerId{};
    PCRYPT_DATA_BLOB idBlob = nullptr;
    if (CadesMsgGetSigningCertId(msg, index, &idBlob)) {
        auto* id = reinterpret_cast<const CERT_ID*>(idBlob->pbData);
        if (id->dwIdChoice == CERT_ID_ISSUER_SERIAL_NUMBER) {
            // These assignments copy pointers, not bytes: signerId refers to memory inside idBlob.
            // That is why idOwner is reset only after the callback has returned.
            signerId.Issuer = id->IssuerSerialNumber.Issuer;
            signerId.SerialNumber = id->IssuerSerialNumber.SerialNumber;
        }
    }
    Trovane::unique_c_ptr<CRYPT_DATA_BLOB, CadesFreeBlob> idOwner(idBlob);

    ATL2::CCertStore certs;
    // A store that cannot be opened is tolerated, and the callback then gets a null store.
    bool haveStore = SUCCEEDED(certs.Open(CERT_STORE_PROV_MEMORY, 0, ATL2::EmptyProv, 0, nullptr));
    if (haveStore) {
        // Best effort: an encoding that does not parse is skipped, and CERT_STORE_ADD_NEW turns
        // away a certificate that is already there, so one found both in the message and in the
        // certificate values is stored once. The store keeps its own reference, so the context is
        // freed at once.
        auto add = [&](const BYTE* pb, DWORD cb) {
            PCCERT_CONTEXT c = CertCreateCertificateContext(ATL2::kDefaultEncoding, pb, cb);
            if (c != nullptr) {
                CertAddCertificateContextToStore(certs, c, CERT_STORE_ADD_NEW, nullptr);
                CertFreeCertificateContext(c);
            }
        };
        DWORD count = 0, size = sizeof count;
        if (CryptMsgGetParam(msg, CMSG_CERT_COUNT_PARAM, 0, &count, &size)) {
            for (DWORD i = 0; i < count; ++i) {
                ATL::CStringA der;
                if (SUCCEEDED(msg.GetParam(CMSG_CERT_PARAM, i, der))) {
                    add(reinterpret_cast<const BYTE*>(der.GetString()), (DWORD)der.GetLength());
                }
            }
        }
        PCRYPT_SEQUENCE_OF_ANY values = nullptr;
        // Adds the certificates kept in the unsigned attributes, including those inside signature
        // time-stamps. A failure just leaves them out, because this is the exported form that
        // returns FALSE instead of throwing.
        if (CadesMsgGetCertificateValues(msg, index, &values)) {
            Trovane::unique_c_ptr<CRYPT_SEQUENCE_OF_ANY, CadesFreeBlobArray> owner(values);
            for (DWORD i = 0; i < values->cValue; ++i) {
                add(values->rgValue[i].pbData, values->rgValue[i].cbData);
            }
        }
    }
    PCCERT_CONTEXT returned = vp->pfnGetSignerCertificate(
        vp->pvGetArg, ATL2::kDefaultEncoding, &signerId, haveStore ? certs.GetHandle() : nullptr);
    idOwner.reset();
    // No certificate from the callback is not an error here: para keeps the caller's store and the
    // verification goes on with that.
    if (returned == nullptr) {
        return;
    }
    // The callback hands over its context, which is freed when this function ends; the store below
    // holds its own reference.
    ATL2::CCertContext returnedOwner(returned);
    auto check = [&](HRESULT hr) {
        if (FAILED(hr)) {
            ADES_TRACE_AS(fn, "Assert FAILED: SUCCEEDED(hr)\n");
            ATL::AtlThrow(hr);
        }
    };
    // The returned certificate goes into a small memory store, and that store into a collection,
    // because para has room for one additional store and the caller may already have filled it.
    ATL2::CCertStore single;
    check(collection.Open(CERT_STORE_PROV_COLLECTION, 0, ATL2::EmptyProv, 0, nullptr));
    check(single.Open(CERT_STORE_PROV_MEMORY, 0, ATL2::EmptyProv, 0, nullptr));
    if (!CertAddCertificateContextToStore(single, returned, CERT_STORE_ADD_ALWAYS, nullptr)) {
        check(trv::hresult_of_last_error());
    }
    check(collection.AddStoreToCollection(single, 0, 0));
    // The caller's store joins the same collection after the returned certificate, so replacing
    // the handle below does not lose its contents.
    if (FIELD_PRESENT_AND_DEFINED(&para, hAdditionalStore)) {
        ATL2::CCertStore callers;
        check(callers.AttachWeak(para.hAdditionalStore));
        check(collection.AddStoreToCollection(callers, 0, 0));
    }
    if (FIELD_PRESENT(&para, hAdditionalStore)) {
        // A borrowed handle: the collection object belongs to VerifyOpenedMessageSignature and
        // must stay open until the verification is over.
        para.hAdditionalStore = collection.GetHandle();
    }
}

// The common end of the message forms. It settles where the signer's certificate may come from,
// runs the verification, and copies out the content when asked. The content is read last, so a
// message that fails verification does not yield it. pHash is non-null for the hash form and null
// for the others.
void VerifyOpenedMessageSignature(ATL2::CCryptMsg msg, const CRYPT_VERIFY_MESSAGE_PARA* vp,
                                  _CADES_VERIFICATION_PARA_INT& para, DWORD index,
                                  PCRYPT_DATA_BLOB* ppDecodedBlob,
                                  _CADES_VERIFICATION_INFO** ppVerificationInfo,
                                  bool isCountersignature, const _CADES_HASH_VERIFY_DATA* pHash) {
    const char* fn = "VerifyOpenedMessageSignature";
    // A caller structure too short to hold dwCadesType counts as type 0.
    const DWORD type = FIELD_PRESENT(&para, dwCadesType) ? para.dwCadesType : 0;
    ATL2::CCertStore collection;  // lives until the verification has returned
    // For these types a certificate callback, or even just its argument, is refused. For the
    // others the callback is used when present, and its result reaches the verification through
    // para.hAdditionalStore.
    if (type == CADES_DEFAULT || type == CADES_X_LONG_TYPE_1 || type == CADES_A) {
        if (vp->pfnGetSignerCertificate != nullptr) {
            ADES_TRACE_AS(fn, "Assert FAILED: !pVerifyPara->pfnGetSignerCertificate\n");
            ATL::AtlThrow(E_INVALIDARG);
        }
        if (vp->pvGetArg != nullptr) {
            ADES_TRACE_AS(fn, "Assert FAILED: !pVerifyPara->pvGetArg\n");
            ATL::AtlThrow(E_INVALIDARG);
        }
    } else if (vp->pfnGetSignerCertificate != nullptr) {
        AskSignerCertificate(msg, vp, para, index, collection);
    }
    // A failed verification normally raises from inside this call. The verification information
    // may already have been handed to the caller by then, and it is not taken back here.
    if (!CadesMsgVerifySignatureImpl(msg, index, &para, ppVerificationInfo, isCountersignature,
                                     pHash)) {
        ADES_TRACE_AS(fn,
                      "Expression FAILED: ::CadesMsgVerifySignatureImpl(msg.GetHandle(), "
                      "dwSignerIndex, pCadesVerifyPara, ppVerificationInfo, isCountersignature, "
                      "pHashPara)\n");
        ADES_TRACE_AS(fn, "Last win32 error thrown as exception\n");
        ATL::AtlThrowLastWin32();
    }
    if (ppDecodedBlob != nullptr) {
        DWORD size = 0;
        // The first call asks just for the size; the second, below, fills the buffer and sets
        // cbData to the bytes written.
        if (msg.IsEmpty() || !CryptMsgGetParam(msg, CMSG_CONTENT_PARAM, 0, nullptr, &size)) {
            ADES_TRACE_AS(fn, "Exception thrown: _hr\n");
            ATL::AtlThrow(msg.IsEmpty() ? E_FAIL : trv::hresult_of_last_error());
        }
        Trovane::Frame::CBlobPtr blob(new CRYPT_DATA_BLOB{});
        // Empty content still gets a one-byte buffer, so the caller sees a non-null pbData with
        // cbData 0.
        blob.get()->pbData = new BYTE[size > 0 ? size : 1];
        blob.get()->cbData = size;
        if (!CryptMsgGetParam(msg, CMSG_CONTENT_PARAM, 0, blob.get()->pbData,
                              &blob.get()->cbData)) {
            ADES_TRACE_AS(fn, "Exception thrown: _hr\n");
            ATL::AtlThrow(trv::hresult_of_last_error());
        }
        *ppDecodedBlob = blob.Release();
    }
}

}  // namespace CadesVerifyMessageImplNamespace

using namespace CadesVerifyMessageImplNamespace;

// Also serves countersignatures, which arrive wrapped as a signed message with the flag set. Flags
// 0 mean that the content is inside the message, so it can be returned.
void CadesVerifyMessageImpl(const _CADES_VERIFY_MESSAGE_PARA* pVerifyPara, DWORD dwSignerIndex,
                            const BYTE* pbSignedBlob, DWORD cbSignedBlob,
                            PCRYPT_DATA_BLOB* ppDecodedBlob,
                            _CADES_VERIFICATION_INFO** ppVerificationInfo,
                            bool isCountersignature) {
    OpenedForVerification o = Open(pVerifyPara, 0, pbSignedBlob, cbSignedBlob, ppVerificationInfo,
                                   "CadesVerifyMessageImpl");
    const CRYPT_VERIFY_MESSAGE_PARA* vp = pVerifyPara->pVerifyMessagePara;
    ATL2::CCryptMsg& msg = o.msg;
    _CADES_VERIFICATION_PARA_INT& para = o.para;
    VerifyOpenedMessageSignature(msg, vp, para, dwSignerIndex, ppDecodedBlob, ppVerificationInfo,
                                 isCountersignature, nullptr);
}

namespace {

// The content pieces are fed in the order given, as if they were one run of bytes. There is no
// decoded output, since the caller already has the content.
void CadesVerifyDetachedMessageImpl(const _CADES_VERIFY_MESSAGE_PARA* pVerifyPara,
                                    DWORD dwSignerIndex, const BYTE* pb, DWORD cb, DWORD count,
                                    const BYTE* pieces[], DWORD sizes[],
                                    _CADES_VERIFICATION_INFO** ppVerificationInfo) {
    OpenedForVerification o = Open(pVerifyPara, CMSG_DETACHED_FLAG, pb, cb, ppVerificationInfo,
                                   "CadesVerifyDetachedMessageImpl", count, pieces, sizes);
    const CRYPT_VERIFY_MESSAGE_PARA* vp = pVerifyPara->pVerifyMessagePara;
    ATL2::CCryptMsg& msg = o.msg;
    _CADES_VERIFICATION_PARA_INT& para = o.para;
    VerifyOpenedMessageSignature(msg, vp, para, dwSignerIndex, nullptr, ppVerificationInfo, false,
                                 nullptr);
}

// Opens the message as detached but feeds no content; the caller's hash takes its place further
// down.
void CadesVerifyHashImpl(const _CADES_VERIFY_MESSAGE_PARA* pVerifyPara, DWORD dwSignerIndex,
                         const BYTE* pb, DWORD cb, const BYTE* pbHash, DWORD cbHash,
                         CRYPT_ALGORITHM_IDENTIFIER* pHashAlgorithm,
                         _CADES_VERIFICATION_INFO** ppVerificationInfo) {
    OpenedForVerification o =
        Open(pVerifyPara, CMSG_DETACHED_FLAG, pb, cb, ppVerificationInfo, "CadesVerifyHashImpl");
    const CRYPT_VERIFY_MESSAGE_PARA* vp = pVerifyPara->pVerifyMessagePara;
    ATL2::CCryptMsg& msg = o.msg;
    _CADES_VERIFICATION_PARA_INT& para = o.para;
    // Set on the copy after Open, so it overrides any flags the caller passed.
    para.dwFlags = 1;
    // Holds the caller's pointers without copying the bytes; they are needed just until the call
    // below returns.
    _CADES_HASH_VERIFY_DATA hash{pbHash, cbHash, pHashAlgorithm};
    VerifyOpenedMessageSignature(msg, vp, para, dwSignerIndex, nullptr, ppVerificationInfo, false,
                                 &hash);
}

// ---- countersignatures ------------------------------------------------------------------------

Trovane::CBlob Tlv(unsigned char tag, const Trovane::CBlob& content) {
    // Puts a DER tag and length before the content. The length takes one byte up to 127 and more
    // beyond that: 64 bytes under tag 0x04 start with 04 40, 200 bytes with 04 81 C8.
    unsigned char header[kRtMaxDerHeader];
    Trovane::CBlob out(header, rtWriteDerHeader(tag, content.cbData(), header));
    out += content;
    return out;
}

// Being noreturn, it lets callers go on after a failed test without an else branch.
[[noreturn]] void AsnInternal(const char* fn) {
    ADES_TRACE_AS(fn, "Exception thrown: CRYPT_E_ASN1_INTERNAL\n");
    ATL::AtlThrow(CRYPT_E_ASN1_INTERNAL);
}

// The digestAlgorithm of a decoded SignerInfo, encoded.
Trovane::CBlob DigestAlgorithmOf(const CMSG_CMS_SIGNER_INFO& signer, const char* fn) {
    // Encoded again from the decoded structure, since the wrapper needs the identifier as a
    // separate element.
    ATL::CStringA der;
    if (FAILED(ATL2::CryptEncodeObject(X509_ALGORITHM_IDENTIFIER, &signer.HashAlgorithm, der))) {
        AsnInternal(fn);
    }
    return Trovane::CBlob(reinterpret_cast<const BYTE*>(der.GetString()), (size_t)der.GetLength());
}

// A countersignature signs the signature value of another signer, so it can be checked as an
// ordinary signed message whose content is that value. This function builds such a message in
// memory, with the countersignature as its one signer, and passes it to CadesVerifyMessageImpl.
// Input that cannot be decoded gives CRYPT_E_ASN1_INTERNAL, while missing input gives
// E_INVALIDARG.
void CadesMsgVerifyCountersignatureEncodedInt(HCRYPTPROV hCryptProv, DWORD dwEncodingType,
                                              const BYTE* pbSignerInfo, DWORD cbSignerInfo,
                                              const BYTE* pbCounter, DWORD cbCounter,
                                              PCADES_VERIFICATION_PARA pVerificationPara,
                                              _CADES_VERIFICATION_INFO** ppVerificationInfo) {
    const char* fn = "CadesMsgVerifyCountersignatureEncodedInt";
    auto require = [&](bool ok, const char* text) {
        if (!ok) {
            ADES_TRACE_AS(fn, "Assert FAILED: %s\n", text);
            ATL::AtlThrow(E_INVALIDARG);
        }
    };
    // A bit test, so a combination such as X509_ASN_ENCODING | PKCS_7_ASN_ENCODING (0x10001)
    // passes as well.
    require((dwEncodingType & X509_ASN_ENCODING) != 0, "X509_ASN_ENCODING & dwEncodingType");
    require(pbSignerInfo != nullptr, "pbSignerInfo");
    require(cbSignerInfo != 0, "cbSignerInfo");
    require(pbCounter != nullptr, "pbSignerInfoCountersignature");
    require(cbCounter != 0, "cbSignerInfoCountersignature");
    ADES_TRACE_AS(fn, "Input parameters checked\n");

    ATL::CStringA signerBuffer;
    if (FAILED(
            ATL2::CryptDecodeObject(CMS_SIGNER_INFO, pbSignerInfo, cbSignerInfo, signerBuffer))) {
        AsnInternal(fn);
    }
    ADES_TRACE_AS(fn, "signerInfo decoded\n");
    ATL::CStringA counterBuffer;
    if (FAILED(ATL2::CryptDecodeObject(CMS_SIGNER_INFO, pbCounter, cbCounter, counterBuffer))) {
        AsnInternal(fn);
    }
    ADES_TRACE_AS(fn, "signerInfoCountersignature decoded\n");
    // Both pointers lead into the buffers above, which must stay unchanged while they are used.
    auto* signer = reinterpret_cast<const CMSG_CMS_SIGNER_INFO*>(signerBuffer.GetString());
    auto* counter = reinterpret_cast<const CMSG_CMS_SIGNER_INFO*>(counterBuffer.GetString());

    // SignedData { 1, { digestAlgorithm }, { id-data, signature value }, { countersignature } }.
    static const BYTE kIdData[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                   0xF7, 0x0D, 0x01, 0x07, 0x01};
    static const BYTE kIdSignedData[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                         0xF7, 0x0D, 0x01, 0x07, 0x02};
    static const BYTE kVersion1[] = {0x02, 0x01, 0x01};
    // The signature value alone is what the countersigner hashed, without its tag and length;
    // nothing else of the signer goes into the wrapper.
    Trovane::CBlob content(signer->EncryptedHash.pbData, signer->EncryptedHash.cbData);
    Trovane::CBlob encap(kIdData, sizeof kIdData);
    // With a 64-byte signature the octet string takes 66 bytes and the [0] around it 68. Together
    // with the 11 bytes of the identifier that makes 79, and 81 once the sequence header is added
    // below.
    encap += Tlv(0xA0, Tlv(0x04, content));
    Trovane::CBlob body(kVersion1, sizeof kVersion1);
    // The digest algorithm is the countersigner's, not the signer's, because it is the
    // countersigner's hash that has to be computed over the content.
    body += Tlv(0x31, DigestAlgorithmOf(*counter, fn));
    body += Tlv(0x30, encap);
    // The countersignature goes in byte for byte as received, so its signed attributes are not
    // re-encoded. The wrapper has no certificates field, so the countersigner's certificate has to
    // come from elsewhere, such as the verification parameters.
    body += Tlv(0x31, Trovane::CBlob(pbCounter, cbCounter));
    Trovane::CBlob signedData = Tlv(0x30, body);
    Trovane::CBlob contentInfo(kIdSignedData, sizeof kIdSignedData);
    contentInfo += Tlv(0xA0, signedData);
    Trovane::CBlob wrapper = Tlv(0x30, contentInfo);
    // The length is passed on as a DWORD below, so a larger wrapper must stop here and not be cut.
    if (wrapper.cbData() == 0 || wrapper.cbData() > 0xFFFFFFFFu) {
        AsnInternal(fn);
    }

    // Zeroed, so there is no certificate callback, and the check on it in
    // VerifyOpenedMessageSignature passes for whatever type the caller asks.
    CRYPT_VERIFY_MESSAGE_PARA vp{};
    vp.cbSize = sizeof vp;
    vp.dwMsgAndCertEncodingType = ATL2::kDefaultEncoding;
    vp.hCryptProv = hCryptProv;
    _CADES_VERIFY_MESSAGE_PARA para{};
    para.dwSize = sizeof para;
    para.pVerifyMessagePara = &vp;
    para.pCadesVerifyPara = pVerificationPara;
    // Index 0 is the wrapper's one signer. The decoded content is not requested, as it would just
    // repeat the signature value.
    CadesVerifyMessageImpl(&para, 0, wrapper.pbData(), (DWORD)wrapper.cbData(), nullptr,
                           ppVerificationInfo, true);
}

}  // namespace

extern "C" BOOL WINAPI CadesVerifyMessage(PCADES_VERIFY_MESSAGE_PARA pVerifyPara,
                                          DWORD dwSignerIndex, const BYTE* pbSignedBlob,
                                          DWORD cbSignedBlob, PCRYPT_DATA_BLOB* ppDecodedBlob,
                                          PCADES_VERIFICATION_INFO* ppVerificationInfo) {
    TRV_TRACE_TO(ades_db_ctx,
                 "(pVerifyPara=%p, dwSignerIndex=%d, pbSignedBlob=%p, cbSignedBlob=%d, "
                 "ppDecodedBlob=%p, ppVerificationInfo=%p)\n",
                 (void*)pVerifyPara, (int)dwSignerIndex, (const void*)pbSignedBlob,
                 (int)cbSignedBlob, (void*)ppDecodedBlob, (void*)ppVerificationInfo);
    // Failures inside arrive as exceptions; FALSE is the result given to the frame for that case.
    BOOL res = Trovane::Frame::RunExported(ades_db_ctx, __func__, FALSE, [&] {
        CadesVerifyMessageImpl(pVerifyPara, dwSignerIndex, pbSignedBlob, cbSignedBlob,
                               ppDecodedBlob, ppVerificationInfo, false);
        return TRUE;
    });
    return res;
}

extern "C" BOOL WINAPI CadesVerifyDetachedMessage(
    PCADES_VERIFY_MESSAGE_PARA pVerifyPara, DWORD dwSignerIndex, const BYTE* pbDetachedSignBlob,
    DWORD cbDetachedSignBlob, DWORD cToBeSigned, const BYTE* rgpbToBeSigned[],
    DWORD rgcbToBeSigned[], PCADES_VERIFICATION_INFO* ppVerificationInfo) {
    TRV_TRACE_TO(ades_db_ctx,
                 "(pVerifyPara=%p, dwSignerIndex=%d, pbDetachedSignBlob=%p, cbDetachedSignBlob=%d, "
                 "cToBeSigned=%d, rgpbToBeSigned=%p, rgcbToBeSigned=%p, ppVerificationInfo=%p)\n",
                 (void*)pVerifyPara, (int)dwSignerIndex, (const void*)pbDetachedSignBlob,
                 (int)cbDetachedSignBlob, (int)cToBeSigned, (void*)rgpbToBeSigned,
                 (void*)rgcbToBeSigned, (void*)ppVerificationInfo);
    BOOL res = Trovane::Frame::RunExported(ades_db_ctx, __func__, FALSE, [&] {
        // The count and the two arrays go through as they are; a count of 0 means that no content
        // is fed.
        CadesVerifyDetachedMessageImpl(pVerifyPara, dwSignerIndex, pbDetachedSignBlob,
                                       cbDetachedSignBlob, cToBeSigned, rgpbToBeSigned,
                                       rgcbToBeSigned, ppVerificationInfo);
        return TRUE;
    });
    return res;
}

extern "C" BOOL WINAPI CadesVerifyHash(PCADES_VERIFY_MESSAGE_PARA pVerifyPara, DWORD dwSignerIndex,
                                       const BYTE* pbDetachedSignBlob, DWORD cbDetachedSignBlob,
                                       const BYTE* pbHash, DWORD cbHash,
                                       CRYPT_ALGORITHM_IDENTIFIER* pHashAlgorithm,
                                       PCADES_VERIFICATION_INFO* ppVerificationInfo) {
    TRV_TRACE_TO(ades_db_ctx,
                 "(pVerifyPara=%p, dwSignerIndex=%d, pbDetachedSignBlob=%p, cbDetachedSignBlob=%d, "
                 "pbHash=%p, cbHash=%d, pHashAlgorithm=%p, ppVerificationInfo=%p)\n",
                 (void*)pVerifyPara, (int)dwSignerIndex, (const void*)pbDetachedSignBlob,
                 (int)cbDetachedSignBlob, (const void*)pbHash, (int)cbHash, (void*)pHashAlgorithm,
                 (void*)ppVerificationInfo);
    BOOL res = Trovane::Frame::RunExported(ades_db_ctx, __func__, FALSE, [&] {
        // The hash and its algorithm are not checked at this level; they go on to the verification
        // as given.
        CadesVerifyHashImpl(pVerifyPara, dwSignerIndex, pbDetachedSignBlob, cbDetachedSignBlob,
                            pbHash, cbHash, pHashAlgorithm, ppVerificationInfo);
        return TRUE;
    });
    return res;
}

extern "C" BOOL WINAPI CadesMsgVerifyCountersignatureEncoded(
    HCRYPTPROV hCryptProv, DWORD dwEncodingType, const BYTE* pbSignerInfo, DWORD cbSignerInfo,
    const BYTE* pbSignerInfoCountersignature, DWORD cbSignerInfoCountersignature,
    CERT_INFO* pciCountersigner, PCADES_VERIFICATION_PARA pVerificationPara,
    PCADES_VERIFICATION_INFO* ppVerificationInfo) {
    TRV_TRACE_TO(ades_db_ctx,
                 "(hCryptProv=%p, dwEncodingType=%d, pbSignerInfo=%p, cbSignerInfo=%d, "
                 "pbSignerInfoCountersignature=%p, cbSignerInfoCountersignature=%d, "
                 "pciCountersigner=%p, pVerificationPara=%p, ppVerificationInfo=%p)\n",
                 (void*)hCryptProv, (int)dwEncodingType, (const void*)pbSignerInfo,
                 (int)cbSignerInfo, (const void*)pbSignerInfoCountersignature,
                 (int)cbSignerInfoCountersignature, (void*)pciCountersigner,
                 (void*)pVerificationPara, (void*)ppVerificationInfo);
    BOOL res = Trovane::Frame::RunExported(ades_db_ctx, __func__, FALSE, [&] {
        // Reset here as well, because the checks that follow can throw before Open gets to its own
        // reset.
        if (ppVerificationInfo != nullptr) {
            *ppVerificationInfo = nullptr;
        }
        // Naming the countersigner is not supported: the parameter has to be null, and other
        // values are refused instead of ignored.
        if (pciCountersigner != nullptr) {
            ADES_TRACE_AS("CadesMsgVerifyCountersignatureEncodedImpl",
                          "Assert FAILED: !pciCountersigner\n");
            ATL::AtlThrow(E_INVALIDARG);
        }
        CadesMsgVerifyCountersignatureEncodedInt(
            hCryptProv, dwEncodingType, pbSignerInfo, cbSignerInfo, pbSignerInfoCountersignature,
            cbSignerInfoCountersignature, pVerificationPara, ppVerificationInfo);
        return TRUE;
    });
    return res;
}

extern "C" BOOL WINAPI CadesMsgVerifyCountersignatureEncodedEx(
    HCRYPTPROV hCryptProv, DWORD dwEncodingType, const BYTE* pbSignerInfo, DWORD cbSignerInfo,
    const BYTE* pbSignerInfoCountersignature, DWORD cbSignerInfoCountersignature,
    DWORD dwSignerType, void* pvSigner, DWORD dwFlags, void* pvReserved,
    PCADES_VERIFICATION_PARA pVerificationPara, PCADES_VERIFICATION_INFO* ppVerificationInfo) {
    TRV_TRACE_TO(ades_db_ctx,
                 "(hCryptProv=%p, dwEncodingType=%d, pbSignerInfo=%p, cbSignerInfo=%d, "
                 "pbSignerInfoCountersignature=%p, cbSignerInfoCountersignature=%d, "
                 "dwSignerType=%d, pvSigner=%p, dwFlags=%d, pvReserved=%p, pVerificationPara=%p, "
                 "ppVerificationInfo=%p)\n",
                 (void*)hCryptProv, (int)dwEncodingType, (const void*)pbSignerInfo,
                 (int)cbSignerInfo, (const void*)pbSignerInfoCountersignature,
                 (int)cbSignerInfoCountersignature, (int)dwSignerType, pvSigner, (int)dwFlags,
                 pvReserved, (void*)pVerificationPara, (void*)ppVerificationInfo);
    BOOL res = Trovane::Frame::RunExported(ades_db_ctx, __func__, FALSE, [&] {
        if (ppVerificationInfo != nullptr) {
            *ppVerificationInfo = nullptr;
        }
        const char* fn = "CadesMsgVerifyCountersignatureEncodedExImpl";
        auto require = [&](bool ok, const char* text) {
            if (!ok) {
                ADES_TRACE_AS(fn, "Assert FAILED: %s\n", text);
                ATL::AtlThrow(E_INVALIDARG);
            }
        };
        // The signer type, signer, flags and reserved arguments have to be zero or null. With that
        // settled, this form does the same work as CadesMsgVerifyCountersignatureEncoded.
        require(dwSignerType == 0, "!dwSignerType");
        require(pvSigner == nullptr, "!pvSigner");
        require(dwFlags == 0, "!dwFlags");
        require(pvReserved == nullptr, "!pvReserved");
        CadesMsgVerifyCountersignatureEncodedInt(
            hCryptProv, dwEncodingType, pbSignerInfo, cbSignerInfo, pbSignerInfoCountersignature,
            cbSignerInfoCountersignature, pVerificationPara, ppVerificationInfo);
        return TRUE;
    });
    return res;
}
