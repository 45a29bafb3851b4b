// Which certificate a signer claims as its own: the issuer and serial number of its
// signing-certificate attribute as a self-contained CERT_ID, and the hash algorithm the attribute
// identifies the certificate with.
#include <cstring>

#include "asn1/cert_id.h"
#include "asn1/signing_cert_id.h"
#include "cades/verify/verify.h"

namespace CadesMsgGetSigningCertIdNamespace {

// One blob: the CERT_ID, then the issuer Name, then the serial number least significant byte
// first; the CERT_ID's blobs point into the same buffer.
void GetCertIDFromIssuerSerial(const Trovane::ASN1::CIssuerSerial* issuerSerial,
                               PCRYPT_DATA_BLOB* ppCertId) {
    // A CERT_ID has room for one issuer Name, while the attribute holds a list of general names.
    // The list must therefore have exactly one entry, and that entry must be a non-empty
    // directoryName; anything else ends in CRYPT_E_ISSUER_SERIALNUMBER before memory is allocated.
    const char* fn = "GetCertIDFromIssuerSerial";
    const Trovane::ASN1::CGeneralNames& names = issuerSerial->get_issuer();
    if (names.size() != 1) {
        TRV_TRACE_AS(cades_db_ctx, fn, "Zero or multiple GeneralNames");
        ATL::AtlThrow(CRYPT_E_ISSUER_SERIALNUMBER);
    }
    const Trovane::CBlob* name = names.front().get_directoryName();
    if (name == nullptr || name->cbData() == 0) {
        TRV_TRACE_AS(cades_db_ctx, fn, "GeneralName is not directoryName");
        ATL::AtlThrow(CRYPT_E_ISSUER_SERIALNUMBER);
    }
    Trovane::CBlob serial = issuerSerial->get_serialNumber().get_value();
    // CryptoAPI keeps serial numbers least significant byte first, the reverse of the DER order:
    // 01 02 03 becomes 03 02 01. Without this step the CERT_ID would not match the certificate's
    // own serial number.
    serial.reverse();
    // One allocation holds all three pieces. With a 40-byte CERT_ID (64-bit build), a 100-byte
    // name and an 8-byte serial number, the total is 148: the name starts at offset 40 and the
    // serial number at 140. The offsets here and in the copies below must stay in step.
    const size_t total = sizeof(CERT_ID) + name->cbData() + serial.cbData();
    // The holder owns the blob until Release hands it to the caller as the last step, so ppCertId
    // is not touched when an allocation throws.
    Trovane::Frame::CBlobPtr blob(new CRYPT_DATA_BLOB{});
    blob.get()->pbData = new BYTE[total];
    blob.get()->cbData = (DWORD)total;
    BYTE* base = blob.get()->pbData;
    CERT_ID id{};
    id.dwIdChoice = CERT_ID_ISSUER_SERIAL_NUMBER;
    id.IssuerSerialNumber.Issuer.cbData = (DWORD)name->cbData();
    // These are absolute addresses into the new buffer. A byte copy of the finished blob would
    // still point into the first buffer, so whoever copies it must set both pointers again.
    id.IssuerSerialNumber.Issuer.pbData = base + sizeof(CERT_ID);
    id.IssuerSerialNumber.SerialNumber.cbData = (DWORD)serial.cbData();
    // An empty serial number gets a null pointer, since the computed address would lie just past
    // the end of the buffer.
    id.IssuerSerialNumber.SerialNumber.pbData =
        serial.cbData() > 0 ? base + sizeof(CERT_ID) + name->cbData() : nullptr;
    std::memcpy(base, &id, sizeof id);
    std::memcpy(base + sizeof(CERT_ID), name->pbData(), name->cbData());
    if (serial.cbData() > 0) {
        std::memcpy(base + sizeof(CERT_ID) + name->cbData(), serial.pbData(), serial.cbData());
    }
    *ppCertId = blob.Release();
}

}  // namespace CadesMsgGetSigningCertIdNamespace

namespace {

using CadesMsgGetSigningCertIdNamespace::GetCertIDFromIssuerSerial;

// The signed attributes of each input form, kept alive by buffer.
const CRYPT_ATTRIBUTES* FromEncoded(const BYTE* pb, DWORD cb, ATL::CStringA& buffer,
                                    TSupportDbContext_* ctx, const char* fn) {
    // A null pointer is refused only when it comes with a length; null with length 0 goes on to
    // the decoder, whose result decides.
    if (pb == nullptr && cb != 0) {
        TRV_TRACE_AS(ctx, fn, "Assert FAILED: pbSignerInfo\n");
        ATL::AtlThrow(E_INVALIDARG);
    }
    HRESULT hr = ATL2::CryptDecodeObject(CMS_SIGNER_INFO, pb, cb, buffer);
    if (FAILED(hr)) {
        TRV_TRACE_AS(ctx, fn, "Exception thrown: _hr\n");
        ATL::AtlThrow(hr);
    }
    // The result points into buffer, which belongs to the caller and must outlive each use of the
    // attributes.
    return &reinterpret_cast<const CMSG_CMS_SIGNER_INFO*>(buffer.GetString())->AuthAttrs;
}

// The lookup takes no trace context as an argument, so ctx is set up through a scope object that
// lives until the return. The callers pass different contexts: the CERT_ID readers use
// cades_db_ctx, the hash algorithm readers ades_db_ctx.
Trovane::ASN1::COtherCertID IdFromAttributes(const CRYPT_ATTRIBUTES* attrs, TSupportDbContext_* ctx,
                                             const char* fn) {
    Trovane::PKI::CTraceContextScope scope(ctx);
    Trovane::ASN1::COtherCertID id = Trovane::PKI::GetSignerCertIdEx(attrs, false, true);
    TRV_TRACE_AS(ctx, fn, "Signer certificate ID found\n");
    return id;
}

// The counterpart of IdFromAttributes for an open message. The handle is checked first, so a null
// one ends in E_INVALIDARG without a lookup.
Trovane::ASN1::COtherCertID IdFromMessage(HCRYPTMSG msg, DWORD index, TSupportDbContext_* ctx,
                                          const char* fn) {
    if (msg == nullptr) {
        TRV_TRACE_AS(ctx, fn, "Assert FAILED: hCryptMsg\n");
        ATL::AtlThrow(E_INVALIDARG);
    }
    Trovane::PKI::CTraceContextScope scope(ctx);
    Trovane::ASN1::COtherCertID id = ::GetSignerCertId(msg, index, false, true);
    TRV_TRACE_AS(ctx, fn, "Signer certificate ID found\n");
    return id;
}

// Must run before the address of AuthAttrs is taken from the pointer, as the callers do right
// after it.
void CheckSignerInfo(const void* p, TSupportDbContext_* ctx, const char* fn) {
    if (p == nullptr) {
        TRV_TRACE_AS(ctx, fn, "Assert FAILED: pSignerInfo\n");
        ATL::AtlThrow(E_INVALIDARG);
    }
}

void CheckOut(const void* p, const char* fn) {
    if (p == nullptr) {
        TRV_TRACE_AS(cades_db_ctx, fn, "Assert FAILED: ppCertId\n");
        ATL::AtlThrow(E_INVALIDARG);
    }
}

// Has no FALSE result: a failure leaves as an exception from the conversion, and the TRUE serves
// as the return value of the exported functions' lambdas.
BOOL ToCertId(const Trovane::ASN1::COtherCertID& id, PCRYPT_DATA_BLOB* ppCertId) {
    GetCertIDFromIssuerSerial(id.get_issuerSerial(), ppCertId);
    return TRUE;
}

// The ALG_ID of the identifier's hash; 0 with NTE_BAD_ALGID for an OID the platform does not map.
ALG_ID ToHashAlg(const Trovane::ASN1::COtherCertID& id) {
    // The identifier's hash is either a bare SHA-1 value or a value with its algorithm named. No
    // otherHash means the bare form, so the SHA-1 OID is supplied here.
    const Trovane::ASN1::COtherHashAlgAndValue* other = id.get_otherCertHash().get_otherHash();
    const char* oid =
        other != nullptr ? other->get_hashAlgorithm().get_algorithm() : szOID_OIWSEC_sha1;
    ALG_ID alg = CertOIDToAlgId(oid);
    // The zero goes back by a normal return and not by a throw, so the error code has to be set at
    // this point for the caller to learn the reason.
    if (alg == 0) {
        CSP_SetLastError((DWORD)NTE_BAD_ALGID);
    }
    return alg;
}

}  // namespace

extern "C" BOOL WINAPI CadesMsgGetSigningCertId(HCRYPTMSG hCryptMsg, DWORD dwSignatureIndex,
                                                PCRYPT_DATA_BLOB* ppCertId) {
    TRV_TRACE_TO(cades_db_ctx, "(hCryptMsg=%p, dwSignatureIndex=%d, ppCertId=%p)\n",
                 (void*)hCryptMsg, (int)dwSignatureIndex, (void*)ppCertId);
    BOOL res = Trovane::Frame::RunExported(cades_db_ctx, __func__, FALSE, [&] {
        const char* fn = "CadesMsgGetSigningCertId";
        // The output pointer is checked before the message is read, so a bad call fails without
        // any lookup.
        CheckOut(ppCertId, fn);
        return ToCertId(IdFromMessage(hCryptMsg, dwSignatureIndex, cades_db_ctx, fn), ppCertId);
    });
    return res;
}

extern "C" BOOL WINAPI CadesMsgGetSigningCertIdEx(PCMSG_SIGNER_INFO pSignerInfo,
                                                  PCRYPT_DATA_BLOB* ppCertId) {
    TRV_TRACE_TO(cades_db_ctx, "(pSignerInfo=%p, ppCertId=%p)\n", (void*)pSignerInfo,
                 (void*)ppCertId);
    BOOL res = Trovane::Frame::RunExported(cades_db_ctx, __func__, FALSE, [&] {
        const char* fn = "CadesMsgGetSigningCertIdEx";
        // The caller's structure is already decoded, so its signed attributes are used in place
        // and no buffer is needed.
        CheckSignerInfo(pSignerInfo, cades_db_ctx, fn);
        CheckOut(ppCertId, fn);
        return ToCertId(IdFromAttributes(&pSignerInfo->AuthAttrs, cades_db_ctx, fn), ppCertId);
    });
    return res;
}

extern "C" BOOL WINAPI CadesMsgGetSigningCertIdEncoded(DWORD dwEncodingType,
                                                       const BYTE* pbSignerInfo, DWORD cbSignerInfo,
                                                       PCRYPT_DATA_BLOB* ppCertId) {
    TRV_TRACE_TO(
        cades_db_ctx, "(dwEncodingType=0x%08x, pbSignerInfo=%p, cbSignerInfo=%d, ppCertId=%p)\n",
        (unsigned)dwEncodingType, (const void*)pbSignerInfo, (int)cbSignerInfo, (void*)ppCertId);
    BOOL res = Trovane::Frame::RunExported(cades_db_ctx, __func__, FALSE, [&] {
        const char* fn = "CadesMsgGetSigningCertIdEncoded";
        CheckOut(ppCertId, fn);
        // Declared inside the lambda and before attrs, so the decoded attributes stay valid until
        // the CERT_ID, which has its own copy of the bytes, is complete.
        ATL::CStringA buffer;
        const CRYPT_ATTRIBUTES* attrs =
            FromEncoded(pbSignerInfo, cbSignerInfo, buffer, cades_db_ctx, fn);
        return ToCertId(IdFromAttributes(attrs, cades_db_ctx, fn), ppCertId);
    });
    return res;
}

extern "C" ALG_ID WINAPI CadesMsgGetSigningCertIdHashAlg(HCRYPTMSG hCryptMsg,
                                                         DWORD dwSignatureIndex) {
    TRV_TRACE_TO(ades_db_ctx, "(hCryptMsg=%p, dwSignatureIndex=%d)\n", (void*)hCryptMsg,
                 (int)dwSignatureIndex);
    // The failure value is 0, the same as for an unmapped OID, so a caller tells the cases apart
    // by the last error and not by the result.
    ALG_ID res = Trovane::Frame::RunExported(ades_db_ctx, __func__, (ALG_ID)0, [&] {
        return ToHashAlg(IdFromMessage(hCryptMsg, dwSignatureIndex, ades_db_ctx,
                                       "CadesMsgGetSigningCertIdHashAlgImpl"));
    });
    return res;
}

extern "C" ALG_ID WINAPI CadesMsgGetSigningCertIdHashAlgEx(PCMSG_SIGNER_INFO pSignerInfo) {
    TRV_TRACE_TO(ades_db_ctx, "(pSignerInfo=%p)\n", (void*)pSignerInfo);
    ALG_ID res = Trovane::Frame::RunExported(ades_db_ctx, __func__, (ALG_ID)0, [&] {
        const char* fn = "CadesMsgGetSigningCertIdHashAlgExImpl";
        // There is no output pointer to check in the hash algorithm readers, as the answer is the
        // return value itself.
        CheckSignerInfo(pSignerInfo, ades_db_ctx, fn);
        return ToHashAlg(IdFromAttributes(&pSignerInfo->AuthAttrs, ades_db_ctx, fn));
    });
    return res;
}

extern "C" ALG_ID WINAPI CadesMsgGetSigningCertIdHashAlgEncoded(DWORD dwEncodingType,
                                                                const BYTE* pbSignerInfo,
                                                                DWORD cbSignerInfo) {
    TRV_TRACE_TO(ades_db_ctx, "(dwEncodingType=0x%08x, pbSignerInfo=%p, cbSignerInfo=%d)\n",
                 (unsigned)dwEncodingType, (const void*)pbSignerInfo, (int)cbSignerInfo);
    ALG_ID res = Trovane::Frame::RunExported(ades_db_ctx, __func__, (ALG_ID)0, [&] {
        const char* fn = "CadesMsgGetSigningCertIdHashAlgEncodedImpl";
        ATL::CStringA buffer;
        const CRYPT_ATTRIBUTES* attrs =
            FromEncoded(pbSignerInfo, cbSignerInfo, buffer, ades_db_ctx, fn);
        // The algorithm is worked out while buffer is still alive; the ALG_ID returned is a plain
        // number and keeps no tie to it.
        return ToHashAlg(IdFromAttributes(attrs, ades_db_ctx, fn));
    });
    return res;
}
