/*
 * Hashes data, prepares and checks what a signing call needs, and reads or extends a signer in an
 * open message. The hashing functions first get a provider able to run the algorithm, then work
 * through a hash object on it. The message functions reach the signer by handle and index.
 * Failures are traced and raised, except where a function returns a result code or false.
 */
#include "cades/cades_utils.h"

#include "asn1/attribute.h"
#include "asn1/signing_cert_id.h"
#include "common/provider_lookup.h"
#include "validation/checks/signer_chain.h"

namespace CadesUtils {

namespace {

// A provider for algId, owned by the result.
void ProviderFor(unsigned int algId, ATL::CCryptProv& prov) {
    HCRYPTPROV h = 0;
    try {
        h = Trovane::TRVGetDefaultCSPThrow(algId, 0);
    } catch (const ATL::CAtlException& e) {
        TRV_TRACE_TO(cades_db_ctx, "Exception thrown: _hr\n");
        // Only a failure code is passed on. A success code raised as an error would look like
        // success to a handler that tests it, so NTE_BAD_ALGID takes its place.
        ATL::AtlThrow(FAILED(e.m_hr) ? e.m_hr : NTE_BAD_ALGID);
    }
    if (h == 0) {
        TRV_TRACE_TO(cades_db_ctx, "Exception thrown: NTE_BAD_ALGID\n");
        ATL::AtlThrow(NTE_BAD_ALGID);
    }
    // TRUE gives this reference to prov, so none is added and the release happens once, when prov
    // goes.
    prov.Attach(h, TRUE);
}

}  // namespace

ATL::CStringA CalculateHash(const Trovane::CBlob& data, unsigned int algId) {
    // Declared before hash, so that the hash object is destroyed first, while its provider is
    // still held.
    ATL::CCryptProv prov;
    ProviderFor(algId, prov);
    ATL2::CCryptHashEx hash;
    TRV_CHECK_HR(cades_db_ctx, hash.Initialize(prov, algId));
    TRV_CHECK_HR(cades_db_ctx, hash.AddData(data.pbData(), (DWORD)data.cbData()));
    ATL::CStringA value;
    TRV_CHECK_HR(cades_db_ctx, hash.GetValue(value));
    TRV_TRACE_TO(cades_db_ctx, "Hash calculated\n");
    return value;
}

Trovane::CBlob CalculateHashBlob(const Trovane::CBlob& data, unsigned int algId) {
    ATL::CStringA value = CalculateHash(data, algId);
    // The length comes from GetLength and not from a terminator, since a hash may contain zero
    // octets.
    return Trovane::CBlob(reinterpret_cast<const unsigned char*>(value.GetString()),
                          (size_t)value.GetLength());
}

DWORD HashSize(unsigned int algId) {
    ATL::CCryptProv prov;
    ProviderFor(algId, prov);
    ATL::CCryptHash hash;
    // Nothing is hashed here: the length depends on the algorithm alone, for example 20 for SHA-1.
    TRV_CHECK_HR(cades_db_ctx, hash.Initialize(prov, algId));
    DWORD size = 0;
    TRV_CHECK_HR(cades_db_ctx, hash.GetSize(&size));
    return size;
}

HRESULT CheckProvType(ATL::CCryptProv& prov) {
    return CheckProvider(prov, cades_db_ctx, "CheckProvType");
}

HRESULT CheckProvType(const SafeStruct<CMSG_SIGNER_ENCODE_INFO>& signer) {
    // Without ownership the wrapper takes a reference of its own, so its destructor leaves the
    // signer's handle usable.
    ATL::CCryptProv prov(signer->hCryptProv);
    return CheckProvType(prov);
}

CMSG_SIGNER_ENCODE_INFO SignerEncodeInfo(const CRYPT_SIGN_MESSAGE_PARA& sp, PCCERT_CONTEXT cert,
                                         HCRYPTPROV prov, DWORD keySpec) {
    CMSG_SIGNER_ENCODE_INFO signer{};
    signer.cbSize = sizeof signer;
    // This points into cert, and prov is stored without a new reference, so both must stay valid
    // for as long as the result is used.
    signer.pCertInfo = cert->pCertInfo;
    signer.hCryptProv = prov;
    signer.dwKeySpec = keySpec;
    signer.HashAlgorithm = sp.HashAlgorithm;
    signer.cAuthAttr = sp.cAuthAttr;
    signer.rgAuthAttr = sp.rgAuthAttr;
    signer.cUnauthAttr = sp.cUnauthAttr;
    signer.rgUnauthAttr = sp.rgUnauthAttr;
    return signer;
}

void CheckChainIfAsked(const _CADES_SIGN_PARA* para, ATL2::CCertContext& cert,
                       TSupportDbContext_* ctx) {
    if ((CadesOptionsFlags(para) & CADES_OPTION_CHECK_CHAIN_NOW) == 0) {
        return;
    }
    unsigned int status = 0;
    // The test can fail in two ways: the call itself fails, or it succeeds and reports a bad chain
    // in status. Read as an HRESULT, a status such as 0x800B0101 is negative and raises as well,
    // while 0 passes.
    TRV_CHECK_HR(ctx, IsCertChainValidForSignatureOnTimeNow(cert, &status));
    TRV_CHECK_HR(ctx, (HRESULT)status);
}

const CRYPT_SIGN_MESSAGE_PARA& CheckedSignMessagePara(PCADES_SIGN_MESSAGE_PARA para,
                                                      TSupportDbContext_* ctx) {
    // The presence test has to come before the pointer is read, because a caller's shorter
    // structure may end before this field. The result refers to the caller's own structure, not to
    // a copy.
    if (para == nullptr || !FIELD_PRESENT_AND_DEFINED(para, pSignMessagePara)) {
        TRV_THROW_NAMED(ctx, E_INVALIDARG);
    }
    const CRYPT_SIGN_MESSAGE_PARA& sp = *para->pSignMessagePara;
    if (sp.pSigningCert == nullptr) {
        TRV_TRACE_TO(ctx, "Certificate not present\n");
        ATL::AtlThrow(E_INVALIDARG);
    }
    if (sp.HashAlgorithm.pszObjId == nullptr) {
        TRV_THROW_NAMED(ctx, E_INVALIDARG);
    }
    return sp;
}

std::string DeduceHashAlgorithm(const _CADES_SIGN_PARA* para, const char* szDefaultHashOid) {
    // Checked even when para names an algorithm, so a null default is refused on both paths.
    TRV_ASSERT(ades_db_ctx, szDefaultHashOid != nullptr, "szDefaultHashOid");
    if (para != nullptr && FIELD_PRESENT_AND_DEFINED(para, szHashAlgorithm)) {
        return para->szHashAlgorithm;
    }
    return szDefaultHashOid;
}

}  // namespace CadesUtils

namespace CadesMsgEnhanceSignatureImplNamespace {

Trovane::CBlob ExtractSignature(HCRYPTMSG hMsg, DWORD dwIndex) {
    ATL2::CCryptMsg msg;
    msg.AttachCopy(hMsg);
    ATL::CStringA bytes;
    // A failure here is not raised; the whole SignerInfo is then decoded below to get the same
    // value.
    if (SUCCEEDED(msg.GetParam(CMSG_ENCRYPTED_DIGEST, dwIndex, bytes))) {
        TRV_TRACE_TO(ades_db_ctx, "Signature extracted via CMSG_ENCRYPTED_DIGEST\n");
        return Trovane::CBlob(reinterpret_cast<const unsigned char*>(bytes.GetString()),
                              (size_t)bytes.GetLength());
    }
    ATL::CStringA encoded;
    TRV_CHECK_HR(ades_db_ctx, msg.GetParam(CMSG_ENCODED_SIGNER, dwIndex, encoded));
    ATL::CStringA decoded;
    TRV_CHECK_HR(
        ades_db_ctx,
        ATL2::CryptDecodeObject(CMS_SIGNER_INFO, reinterpret_cast<const BYTE*>(encoded.GetString()),
                                (DWORD)encoded.GetLength(), decoded));
    // info and the EncryptedHash it holds point into decoded, so the value must be taken before
    // decoded goes.
    const auto* info = reinterpret_cast<const CMSG_CMS_SIGNER_INFO*>(decoded.GetString());
    TRV_TRACE_TO(ades_db_ctx, "Signature extracted via CMSG_ENCODED_SIGNER\n");
    return Trovane::CBlob(info->EncryptedHash.pbData, info->EncryptedHash.cbData);
}

void AddSingleValueUnsignedAttribute(HCRYPTMSG hMsg, DWORD dwIndex, const char* szOid,
                                     const Trovane::CBlob& value) {
    // The platform expects a whole encoded Attribute, so the OID and a set holding the one value
    // are encoded together first.
    Trovane::ASN1::CAttribute attribute(szOid);
    attribute.add(value);
    Trovane::CBlob encoded = attribute.encode();
    ATL2::CCryptMsg msg;
    msg.AttachCopy(hMsg);
    if (msg.IsEmpty()) {
        TRV_TRACE_TO(ades_db_ctx, "Exception thrown: _hr\n");
        ATL::AtlThrow(E_FAIL);
    }
    CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA para{};
    para.cbSize = sizeof para;
    para.dwSignerIndex = dwIndex;
    para.blob.cbData = (DWORD)encoded.cbData();
    // Points into encoded, which therefore has to live until CryptMsgControl returns.
    para.blob.pbData = encoded.pbData();
    if (!CryptMsgControl(msg, 0, CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR, &para)) {
        TRV_TRACE_TO(ades_db_ctx, "Exception thrown: _hr\n");
        ATL::AtlThrowLastWin32();
    }
}

}  // namespace CadesMsgEnhanceSignatureImplNamespace

bool CSigningKey::Acquire(PCCERT_CONTEXT cert, DWORD flags) {
    HCRYPTPROV h = 0;
    BOOL mustFree = FALSE;
    if (!CryptAcquireCertificatePrivateKey(cert, flags, nullptr, &h, &m_keySpec, &mustFree)) {
        return false;
    }
    // A handle the caller need not free gets a reference of its own, so one release is right.
    m_prov.Attach(h, mustFree ? TRUE : FALSE);
    // Attach can fail to add its reference and then leaves m_prov empty; h was valid, so only this
    // test notices.
    if (h != 0 && m_prov.GetHandle() == 0) {
        return false;
    }
    return true;
}
