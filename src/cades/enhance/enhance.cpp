// Enhancement of one signer of an open message to a higher CAdES form: signature time-stamp
// (CAdES-T), references and values of the signer's evidence with a CAdES-C time-stamp (CAdES-X
// Long Type 1), archive time-stamp v3 (CAdES-A). The steps run on a copy of the message; the
// caller's signer gets the new unsigned attributes only when every step succeeded, so a failed
// call leaves the caller's message as it was.
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "asn1/attribute.h"
#include "asn1/cert_id.h"
#include "asn1/general_name.h"
#include "asn1/signing_cert_id.h"
#include "cades/cades_frame.h"
#include "cades/cades_utils.h"
#include "cades/enhance/indexer.h"
#include "cades/stamp/archive.h"
#include "cades/stamp/ats_hash_index.h"
#include "cades/stamp/timestamp.h"
#include "common/atl2.h"
#include "common/codes.h"
#include "common/oids.h"
#include "validation/checks/signer_chain.h"
#include "validation/evidence/initial.h"

namespace {

using namespace CadesMsgEnhanceSignatureImplNamespace;
using namespace CadesMsgArchiveSignatureImplNamespace;

// The step functions trace under this name, so their lines appear as part of the one enhancement
// call and not under the helper's own name.
const char* kFunc = "CadesMsgEnhanceSignatureImpl";

// The ATL string serves as a byte buffer here, so the length must come from GetLength: the DER
// bytes 30 03 02 01 00 are five bytes, and a search for a terminating zero would give four.
Trovane::CBlob ToBlob(const ATL::CStringA& s) {
    return Trovane::CBlob(reinterpret_cast<const unsigned char*>(s.GetString()),
                          (size_t)s.GetLength());
}

// The certificate named by the identifier among the message's certificates and the user's "My"
// and "Addressbook" stores, detached from its store; empty when none matches.
ATL2::CCertContext FindBySignerId(HCRYPTMSG msg, const Trovane::ASN1::COtherCertID& id) {
    ATL2::CCertContext found;
    const Trovane::ASN1::CIssuerSerial* issuerSerial = id.get_issuerSerial();
    // An identifier without issuer and serial gives nothing to search by. The empty result is
    // reported by the assertion on ctx.signer in CadesMsgEnhanceSignatureImpl.
    if (issuerSerial == nullptr || issuerSerial->get_issuer().empty()) {
        return found;
    }
    // Only a directory name can be looked up as an issuer.
    const Trovane::CBlob* issuer = issuerSerial->get_issuer().front().get_directoryName();
    if (issuer == nullptr) {
        return found;
    }
    // The collection merges the stores for a single search loop. Failing to open it ends the
    // search, while a member store that fails to open is just skipped.
    ATL2::CCertStore collection;
    if (FAILED(collection.Open(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr))) {
        return found;
    }
    ATL2::CCertStore own;
    if (SUCCEEDED(own.Open(CERT_STORE_PROV_MSG, ATL2::kDefaultEncoding, 0, CERT_STORE_READONLY_FLAG,
                           msg))) {
        collection.AddStoreToCollection(own, 0, 0);
    }
    for (const wchar_t* name : {L"My", L"Addressbook"}) {
        // This object goes out of scope in each round, so the loop relies on the collection
        // holding its own reference to the store added to it.
        ATL2::CCertStore system;
        if (SUCCEEDED(system.Open(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                  CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG,
                                  name))) {
            collection.AddStoreToCollection(system, 0, 0);
        }
    }
    // The name points into the bytes of id, which must outlive the search loop. The cast is there
    // because CERT_NAME_BLOB has no const form; the search reads the name without changing it.
    CERT_NAME_BLOB name{(DWORD)issuer->cbData(), const_cast<BYTE*>(issuer->pbData())};
    ATL2::CCertContext cert;
    // Passing cert back in resumes the search after the previous hit. The issuer name alone is not
    // enough, since other certificates of the same issuer match it too; OtherCertIDMatches picks
    // the one meant.
    while (SUCCEEDED(collection.FindCertificate(cert, CERT_FIND_ISSUER_NAME, &name))) {
        if (Trovane::ASN1::OtherCertIDMatches(
                id, Trovane::CBlob(cert->pbCertEncoded, cert->cbCertEncoded))) {
            // Detaching keeps the result from depending on the local collection, which is closed
            // on return. If it fails, the function returns empty although a match was seen.
            if (SUCCEEDED(cert.DetachFromStore())) {
                found = cert;
            }
            break;
        }
    }
    return found;
}

// The hash algorithm of an identifier's otherCertHash (SHA-1 for the short form).
std::string IdHashAlgorithm(const Trovane::ASN1::COtherCertID& id) {
    const Trovane::ASN1::COtherHashAlgAndValue* h = id.get_otherCertHash().get_otherHash();
    return h != nullptr ? std::string(h->get_hashAlgorithm().get_algorithm()) : szOID_OIWSEC_sha1;
}

// The values every step of one call reads.
struct EnhanceContext {
    DWORD requested = CADES_X_LONG_TYPE_1;
    DWORD current = 0;
    Trovane::ASN1::COtherCertID signerId;
    // Not the same as hashOid below: this one comes from the signer's certificate identifier and
    // serves the signer's evidence, while hashOid is used for the time-stamps and the archive hash
    // index.
    std::string idHashOid;
    ATL2::CCertContext signer;
    std::string hashOid;
    _CADES_SERVICE_CONNECTION_PARA service{};
    // Backing storage for tspProxy when the time-stamp service has its own proxy. tspProxy then
    // points into this same object, so a context copied after FillContext would still point at the
    // proxy of the one it was copied from.
    _CADES_PROXY_PARA ownTspProxy{};
    const _CADES_PROXY_PARA* tspProxy = nullptr;
    _CADES_PROXY_PARA* ocspProxy = nullptr;
    void* additionalStore = nullptr;
    DWORD flags = 0;
    bool certRequested = true;
    bool requestFlag = false;
    bool authorizedPolicy = false;
    unsigned int ocspCount = 0;
    const wchar_t** ocspAddresses = nullptr;
    // The time-stamp a new archive time-stamp is compared with: MakeCAdES_E_A refuses one that is
    // earlier. It has a meaning only while hasReference is true.
    CStamp reference;
    bool hasReference = false;
};

// Translates the caller's parameters into the context. Optional fields are read only after
// FIELD_PRESENT has confirmed that the caller's structure contains them, and a field that is
// absent leaves the default of EnhanceContext in place.
void FillContext(EnhanceContext& ctx, const _CADES_SIGN_PARA* p) {
    // Set before the null check, so the service structure has a valid size even when the caller
    // passes no parameters. The size reaches to the end of pAuthPara, the last field filled here.
    ctx.service.dwSize = (DWORD)FIELD_END(&ctx.service, pAuthPara);
    if (p == nullptr) {
        return;
    }
    const _CADES_SERVICE_CONNECTION_PARA* tsp =
        FIELD_PRESENT_AND_DEFINED(p, pTspConnectionPara) ? p->pTspConnectionPara : nullptr;
    if (tsp != nullptr) {
        if (FIELD_PRESENT(tsp, wszUri)) {
            ctx.service.wszUri = tsp->wszUri;
        }
        if (FIELD_PRESENT(tsp, pAuthPara)) {
            ctx.service.pAuthPara = tsp->pAuthPara;
        }
    }
    // The general proxy serves both OCSP and the time-stamp service, unless the block below finds
    // a proxy meant for the time-stamp service. That one replaces tspProxy alone; OCSP keeps the
    // general one.
    ctx.ocspProxy = FIELD_PRESENT(p, pProxyPara) ? p->pProxyPara : nullptr;
    ctx.tspProxy = ctx.ocspProxy;
    if (tsp != nullptr && FIELD_PRESENT(tsp, wszProxyUri)) {
        ctx.ownTspProxy.dwSize = (DWORD)FIELD_END(&ctx.ownTspProxy, pProxyAuthPara);
        ctx.ownTspProxy.wszProxyUri = tsp->wszProxyUri;
        ctx.ownTspProxy.pProxyAuthPara =
            FIELD_PRESENT(tsp, pProxyAuthPara) ? tsp->pProxyAuthPara : nullptr;
        ctx.tspProxy = &ctx.ownTspProxy;
    }
    ctx.additionalStore = FIELD_PRESENT(p, hAdditionalStore) ? p->hAdditionalStore : nullptr;
    ctx.flags = CadesOptionsFlags(p);
    // The option is a refusal, so the certificate of the time-stamp authority is requested unless
    // the caller sets it.
    ctx.certRequested = (ctx.flags & CADES_OPTION_NO_TSA_CERT_REQUEST) == 0;
    ctx.requestFlag = (ctx.flags & CADES_OPTION_REQUEST_FLAG) != 0;
    // The shift leaves the high word: 0x00020001 gives 2 and turns this on, 0x00010001 gives 1 and
    // does not.
    ctx.authorizedPolicy = (p->dwCadesType >> 16) == 2;
    // Count and array are taken together, so a null array leaves the count at 0 whatever
    // cOcspAddresses says.
    if (FIELD_PRESENT_AND_DEFINED(p, rgwszOcspAddresses)) {
        ctx.ocspCount = p->cOcspAddresses;
        ctx.ocspAddresses = const_cast<const wchar_t**>(p->rgwszOcspAddresses);
    }
}

// Turns the BOOL and last-error result into an exception. RunSteps calls this again after adding
// attributes, because the form follows from what the signer holds at that moment.
void ReadForm(HCRYPTMSG msg, DWORD index, DWORD& form) {
    if (!CadesMsgGetType(msg, index, &form)) {
        TRV_TRACE_TO(ades_db_ctx, "Assert FAILED\n");
        ATL::AtlThrow(trv::hresult_of_last_error());
    }
}

ATL::CStringA EncodedMessage(HCRYPTMSG msg) {
    ATL2::CCryptMsg dup;
    dup.AttachCopy(msg);
    if (dup.IsEmpty()) {
        TRV_TRACE_TO(ades_db_ctx, "Exception thrown: _hr\n");
        ATL::AtlThrow(E_FAIL);
    }
    ATL::CStringA encoded;
    // For a message opened to decode, this encoding includes unauthenticated attributes added or
    // removed through CryptMsgControl, so a copy made from it shows the results of earlier steps.
    TRV_CHECK_HR(ades_db_ctx, dup.GetParam(CMSG_ENCODED_MESSAGE, 0, encoded));
    return encoded;
}

// The message re-encoded and decoded again (its SignerInfos in DER order), and where the signer
// stands in it.
ATL2::CCryptMsg ReDecode(HCRYPTMSG msg, DWORD index, DWORD& position) {
    ATL2::CCryptMsg second = OpenToDecode(ToBlob(EncodedMessage(msg)));
    ATL2::CCryptMsg dup;
    dup.AttachCopy(msg);
    position = CSignerInfoIndexer(dup)[index];
    return second;
}

void CloseTemp(ATL2::CCryptMsg& temp) {
    temp.Free();
}

CStamp ImportStamp(const Trovane::CBlob& token) {
    CStamp stamp;
    stamp.Import(token.pbData(), (unsigned long)token.cbData(), nullptr);
    return stamp;
}

// References, values and the CAdES-C time-stamp of a CAdES-BES or CAdES-T signer whose chain
// evidence the signer collector holds.
void MakeCAdES_X_Long(HCRYPTMSG msg, DWORD index, EnhanceContext& ctx,
                      CEvidenceCollector& signerCollector) {
    TRV_TRACE_TO(ades_db_ctx, "Starting to add evidences for CAdES X Long\n");
    // The collector must already hold the chain evidence, so CheckSignerChain has to run before
    // this. The references written here are hashed by MakeCAdES_X_Long_Type_1, which therefore
    // comes next.
    AddEvidenceAttributes(msg, index, signerCollector.data(), ctx.signerId);
    TRV_TRACE_AS(ades_db_ctx, kFunc, "CAdES-C and CAdES-X Long attributes added to signature\n");
}

// store and responses: the evidence gathered for the signer's chain, which answers for the
// authority's too where it was issued late enough for this stamp, and takes what is fetched.
void MakeCAdES_X_Long_Type_1(HCRYPTMSG msg, DWORD index, EnhanceContext& ctx,
                             ATL2::CCertStore& store, OcspResponses& responses) {
    DWORD p = 0;
    ATL2::CCryptMsg second = ReDecode(msg, index, p);
    // The CAdES-C time-stamp covers the signature value followed by the signature time-stamp, the
    // certificate references and the revocation references. The standard fixes this order, and a
    // verifier rebuilds the same bytes, so the array below must not be rearranged.
    Trovane::CBlob input = ExtractSignature(msg, index);
    Trovane::CBlob parts[3];
    const char* oids[3] = {kOidSignatureTimeStamp, kOidCompleteCertRefs, kOidCompleteRevRefs};
    // The parts are joined without separators. A 64-byte signature with attributes of 3000, 200
    // and 150 bytes gives 3414 bytes of input. They are read from the re-encoded copy, hence
    // position p and not index.
    for (int i = 0; i < 3; ++i) {
        parts[i] = ExtractUnsignedAttributesToHash(second, p, oids[i], true);
        input.append(parts[i]);
    }
    CloseTemp(second);
    // The authority's evidence, issued after its stamp, is kept in the token: what the references
    // cover was gathered before the stamp and answers for it only when issued late enough.
    CEvidenceCollector collector(ctx.hashOid.c_str(), store, responses);
    CStamp stamp = MakeCAdES_Timestamp(
        msg, index, ctx.hashOid.c_str(), input, kOidCadesCTimeStamp, &ctx.service, ctx.tspProxy,
        ctx.additionalStore, ctx.ocspProxy, collector, true, 1, ctx.requestFlag, ctx.flags);
    // This is now the newest stamp on the signer, so it replaces the signature time-stamp as the
    // lower limit for an archive time-stamp.
    ctx.reference = stamp;
    ctx.hasReference = true;
    TRV_TRACE_AS(ades_db_ctx, kFunc, "CAdES-C timestamp attribute %s added to signature\n",
                 stamp.get_Time().getGeneralizedTime().c_str());
}

// The latest archive time-stamp of a CAdES-A signer taken out and added again with its
// authority's evidence.
void EnhanceArchiveTimeStamp(HCRYPTMSG msg, DWORD index, EnhanceContext& ctx,
                             const CRYPT_ATTRIBUTES* saved) {
    std::list<ArchiveTimestampAttributeData> records;
    FindArchiveTimeStampsV3(saved, records);
    // Returning here leaves hasReference false for a CAdES-A signer, and MakeCAdES_E_A then ends
    // with ERROR_INVALID_STATE instead of adding a stamp.
    if (records.empty()) {
        return;
    }
    TRV_TRACE_AS(ades_db_ctx, kFunc, "Latest archive timestamp exists\n");
    // Taking the last record relies on FindArchiveTimeStampsV3 listing the newest one last.
    const ArchiveTimestampAttributeData& latest = records.back();
    ctx.reference = latest.stamp;
    ctx.hasReference = true;
    TRV_TRACE_AS(ades_db_ctx, kFunc, "Latest archive timestamp time: %s\n",
                 latest.stamp.get_Time().getGeneralizedTime().c_str());
    TRV_TRACE_TO(ades_db_ctx, "Enhancing the archive-timestamp-v3...\n");
    Trovane::CBlob token = ExportStamp(latest.stamp);
    CStamp imported = ImportStamp(token);
    TRV_TRACE_TO(ades_db_ctx, "Archive timestamp imported\n");
    CMSG_CTRL_DEL_SIGNER_UNAUTH_ATTR_PARA del{};
    del.cbSize = sizeof del;
    del.dwSignerIndex = index;
    // latest.index counts within saved, the attributes read before any step. It also fits msg
    // because RunSteps changes no attribute of a CAdES-A signer before this call; an edit placed
    // ahead of it could make this delete a different attribute.
    del.dwUnauthAttrIndex = latest.index;
    // The old attribute goes first, so that the token with added evidence takes its place and the
    // signer does not hold the same stamp twice. The message edited is the working copy, so a
    // later failure does not cost the caller the stamp.
    if (!CryptMsgControl(msg, 0, CMSG_CTRL_DEL_SIGNER_UNAUTH_ATTR, &del)) {
        TRV_CHECK_HR(ades_db_ctx, trv::hresult_of_last_error());
    }
    TRV_TRACE_TO(ades_db_ctx, "UnauthAttribute removed after enhancing: %s\n",
                 kOidArchiveTimeStampV3);
    // The stored token, not the one the stamp exports: it carries the ats-hash-index-v3.
    const CRYPT_ATTRIBUTE& stored = saved->rgAttr[latest.index];
    Trovane::CBlob storedToken(stored.rgValue[0].pbData, stored.rgValue[0].cbData);
    // The authority's evidence is gathered in a store of its own, apart from what RunSteps holds
    // for the signer's chain.
    OcspResponses responses;
    ATL2::CCertStore store;
    TRV_CHECK_HR(ades_db_ctx, store.Open(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
    EnhanceTimeStamp(storedToken, msg, index, kOidArchiveTimeStampV3, ctx.hashOid.c_str(), store,
                     responses, ctx.additionalStore, ctx.ocspProxy, ctx.requestFlag, ctx.flags);
    TRV_TRACE_AS(ades_db_ctx, kFunc, "Latest archive-timestamp-V3 enhanced\n");
}

// Adds the archive time-stamp. It reads from a re-encoded copy and writes to msg: hash index
// first, then the data to be hashed, then the stamp, then the time check, and the attribute last.
// The index covers the certificates, CRLs and unsigned attributes present at this moment, so the
// other steps must be finished before it runs.
void MakeCAdES_E_A(HCRYPTMSG msg, DWORD index, EnhanceContext& ctx) {
    DWORD p = 0;
    ATL2::CCryptMsg second = ReDecode(msg, index, p);
    ATL::CStringA encodedSigner;
    TRV_CHECK_HR(ades_db_ctx, second.GetParam(CMSG_ENCODED_SIGNER, p, encodedSigner));
    ATL::CStringA decodedSigner;
    TRV_CHECK_HR(ades_db_ctx, second.GetParam(CMSG_CMS_SIGNER_INFO_PARAM, p, decodedSigner));
    const auto* info = reinterpret_cast<const CMSG_CMS_SIGNER_INFO*>(decodedSigner.GetString());
    TRV_TRACE_TO(ades_db_ctx, "signer hash alg = %s\n", info->HashAlgorithm.pszObjId);
    // The archive stamp must use the signer's own digest algorithm. A signer hashed with SHA-256
    // and a deduced SHA-1 end here with CRYPT_E_BAD_MSG, before a time-stamp is requested.
    if (ctx.hashOid != info->HashAlgorithm.pszObjId) {
        TRV_TRACE_TO(ades_db_ctx, "inapropriate hash alg = %s\n", ctx.hashOid.c_str());
        TRV_THROW_NAMED(ades_db_ctx, CRYPT_E_BAD_MSG);
    }
    TRV_TRACE_TO(ades_db_ctx, "chosen hash alg = %s\n", ctx.hashOid.c_str());
    ATL2::CCertStore certs = GetCertsFromSignedData(second);
    ATL2::CCertStore crls = GetCRLsFromSignedData(second);
    ATL::CStringA unsignedBuffer;
    TRV_CHECK_HR(ades_db_ctx, second.GetParam(CMSG_SIGNER_UNAUTH_ATTR_PARAM, p, unsignedBuffer));
    Trovane::CBlob indexValue;
    {
        // The algorithm and the three inputs have to be set before Calculate, and Encode comes
        // after it. The attributes passed in point into unsignedBuffer, which outlives this block.
        ATSHashIndexV3 hashIndex;
        hashIndex.SetHashAlgOID(ctx.hashOid.c_str());
        hashIndex.SetCertStore(certs);
        hashIndex.SetCRLStore(crls);
        hashIndex.SetUnsignedAttributes(
            reinterpret_cast<const CRYPT_ATTRIBUTES*>(unsignedBuffer.GetString()));
        hashIndex.Calculate();
        hashIndex.Encode(indexValue);
    }
    TRV_TRACE_TO(ades_db_ctx, "atsHashIndexV3AttrValue size = %d\n", (int)indexValue.cbData());
    TRV_TRACE_TO(ades_db_ctx,
                 "Preparing hash data for calculating hash of the archive timestamp...\n");
    ATL::CStringA contentType;
    TRV_CHECK_HR(ades_db_ctx, second.GetParam(CMSG_INNER_CONTENT_TYPE_PARAM, 0, contentType));
    // The parameter may carry its terminating zero.
    ATL::CStringA oid(contentType.GetString());
    ToHashBlobPair pair;
    // indexValue is part of the hashed data and is passed again when the attribute is added below.
    // Both places need the same bytes, or the stamp would not match its own index.
    TRV_CHECK_HR(ades_db_ctx,
                 PrepareArchiveTimestampV3HashData(oid, encodedSigner, indexValue, pair));
    OcspResponses responses;
    ATL2::CCertStore store;
    TRV_CHECK_HR(ades_db_ctx, store.Open(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
    CEvidenceCollector collector(ctx.hashOid.c_str(), store, responses);
    // The authority's evidence is collected at the stamp's time and travels in the token: the
    // newest archive stamp is judged at the present time, which offline only the token can answer.
    CStamp stamp =
        MakeCAdES_T_NoEvidence(second, p, ctx.hashOid.c_str(), pair.second, &ctx.service,
                               ctx.tspProxy, ctx.additionalStore, ctx.ocspProxy, collector, true,
                               ctx.certRequested ? 1 : 0, ctx.requestFlag, ctx.flags);
    CloseTemp(second);
    // Set by whichever earlier step made or refreshed a time-stamp. Without one there is no time
    // to hold the new stamp against.
    if (!ctx.hasReference) {
        ATL::AtlThrow(HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
    }
    Trovane::CDateTime newTime = stamp.get_Time();
    Trovane::CDateTime refTime = ctx.reference.get_Time();
    TRV_TRACE_AS(ades_db_ctx, kFunc,
                 "Check archive timestamp time: %s < latest timestamp time: %s\n",
                 newTime.getGeneralizedTime().c_str(), refTime.getGeneralizedTime().c_str());
    // Equal times pass, since only a strictly earlier stamp is refused: with a reference at
    // 12:00:00, a new stamp at 12:00:00 is accepted and one at 11:59:59 is not. The check stands
    // before the attribute is added, so a refused stamp does not reach msg.
    if (newTime < refTime) {
        TRV_TRACE_TO(ades_db_ctx, "Archive timestamp is earlier than the last stamp.\n");
        ATL::AtlThrow(CADES_E_ARCHIVE_TS_TOO_EARLY);
    }
    ATL2::CCryptMsg tokenMsg = OpenToDecode(ExportStamp(stamp));
    ATL2::CCertContext tsa = TsaCertificate(stamp);
    // From here on the target is msg with index again; second and p served only for reading and
    // for requesting the stamp.
    MakeCAdES_Timestamp_CollectEvidence(msg, index, ctx.hashOid.c_str(), collector, tokenMsg,
                                        kOidArchiveTimeStampV3, tsa, true, &indexValue);
    TRV_TRACE_AS(ades_db_ctx, kFunc,
                 "CAdES-E-A archive-timestamp-V3 attribute added to signature\n");
}

// The certificates the signer's chain may be built over: the message's own (those the signer
// handed over) and the caller's additional store. Neither adds trust: the root must be trusted.
ATL2::CCertStore SignerChainStore(HCRYPTMSG msg, void* additionalStore) {
    ATL2::CCertStore collection;
    TRV_CHECK_HR(ades_db_ctx, collection.Open(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
    ATL2::CCertStore own;
    TRV_CHECK_HR(ades_db_ctx, own.Open(CERT_STORE_PROV_MSG, ATL2::kDefaultEncoding, 0,
                                       CERT_STORE_READONLY_FLAG, msg));
    TRV_CHECK_HR(ades_db_ctx, collection.AddStoreToCollection(own, 0, 0));
    // The additional store belongs to the caller, so it is attached weakly and stays open after
    // this object is gone.
    if (additionalStore != nullptr) {
        ATL2::CCertStore additional;
        TRV_CHECK_HR(ades_db_ctx, additional.AttachWeak(additionalStore));
        TRV_CHECK_HR(ades_db_ctx, collection.AddStoreToCollection(additional, 0, 0));
    }
    return collection;
}

// All steps on signer index of the working message msg.
void RunSteps(HCRYPTMSG msg, DWORD index, EnhanceContext& ctx) {
    const DWORD R = ctx.requested;
    const DWORD C = ctx.current;
    // The unauthenticated attributes as they were before any step, for the archive refresh.
    ATL::CStringA savedBuffer;
    const CRYPT_ATTRIBUTES* saved = nullptr;
    if (R == CADES_A && C == CADES_A) {
        // Must be read before any edit, because EnhanceArchiveTimeStamp uses attribute positions
        // counted in this list. savedBuffer holds the bytes saved points to and has to live as
        // long.
        saved = UnsignedAttributesOrNull(msg, index, savedBuffer);
    }
    // The collectors, the validation source and the CAdES-C step share these two, so evidence
    // fetched for one is at hand for the next. They are declared first so that they outlive the
    // objects working on them.
    OcspResponses responses;
    ATL2::CCertStore store;
    TRV_CHECK_HR(ades_db_ctx, store.Open(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
    CEvidenceCollector tspCollector(ctx.hashOid.c_str(), store, responses);

    if (C == CADES_BES) {
        Trovane::CBlob signature = ExtractSignature(msg, index);
        ctx.reference =
            MakeCAdES_Timestamp(msg, index, ctx.hashOid.c_str(), signature, kOidSignatureTimeStamp,
                                &ctx.service, ctx.tspProxy, ctx.additionalStore, ctx.ocspProxy,
                                tspCollector, (R & CADES_X_LONG_TYPE_1) == CADES_X_LONG_TYPE_1,
                                ctx.certRequested ? 1 : 0, ctx.requestFlag, ctx.flags);
        ctx.hasReference = true;
        TRV_TRACE_TO(ades_db_ctx, "signatureTimeStampToken %s received and added to signature\n",
                     ctx.reference.get_Time().getGeneralizedTime().c_str());
    }
    DWORD F = 0;
    ReadForm(msg, index, F);
    // With the bits described for SignerForm, a signer holding 1 and 4 has F = 5. A request for 1,
    // 4, 8, 16 and 64 is R = 93, and 5 & 93 is 5, so the steps go on. A signer that began as
    // CAdES-A passes the bit test at once, yet still needs its refresh and new stamp, hence the
    // second condition.
    if ((F & R) == R && C != CADES_A) {
        return;
    }
    ATL2::CCertStore validationStore = SignerChainStore(msg, ctx.additionalStore);
    // Uses the algorithm of the signer's certificate identifier, whereas tspCollector above works
    // with the time-stamp algorithm.
    CEvidenceCollector signerCollector(ctx.idHashOid.c_str(), store, responses);
    CInitialValidation source(msg, validationStore, ctx.ocspProxy, &store, &responses, nullptr,
                              ctx.flags);
    if (C == CADES_BES || C == CADES_T) {
        Trovane::CDateTime t;
        if (C == CADES_T) {
            EnhanceTimeStamps(msg, index, kOidSignatureTimeStamp, ctx.hashOid.c_str(), store,
                              responses, ctx.additionalStore, ctx.ocspProxy, ctx.requestFlag,
                              ctx.flags, &ctx.reference);
            ctx.hasReference = true;
            TRV_TRACE_TO(ades_db_ctx, "signatureTimeStampToken attribute enhanced\n");
            // For a signer that came with its stamp, the chain is checked at the present time,
            // while stampTime below remains the time of the stamp. With a stamp one year old, t is
            // now and freshAt lies a year back. For a new stamp both are the same.
            t = Trovane::CDateTime::Now();
        } else {
            t = ctx.reference.get_Time();
        }
        Trovane::CDateTime stampTime = ctx.reference.get_Time();
        SignerChainAtSigning how;
        // Points at the local stampTime, which must stay in scope until CheckSignerChain has
        // returned.
        how.freshAt = &stampTime;
        how.accuracy = Tolerance(ctx.reference);
        how.authorizedPolicy = ctx.authorizedPolicy;
        how.ocspCount = ctx.ocspCount;
        how.ocspAddresses = ctx.ocspAddresses;
        how.requestFlag = ctx.requestFlag;
        // This call fills signerCollector through its sink, and MakeCAdES_X_Long writes out what
        // was collected. A chain that fails the check throws, so no references or values are added
        // for it.
        TRV_CHECK_HR(ades_db_ctx,
                     CheckSignerChain(how, source, signerCollector.sink(), ctx.signer, t));
        TRV_TRACE_TO(ades_db_ctx, "Signer certificate verified\n");
        MakeCAdES_X_Long(msg, index, ctx, signerCollector);
        MakeCAdES_X_Long_Type_1(msg, index, ctx, store, responses);
        ReadForm(msg, index, F);
        // A request for X Long Type 1 normally ends here; one for CAdES-A continues to the archive
        // stamp.
        if ((F & R) == R && C != CADES_A) {
            return;
        }
    }
    if (C == CADES_X_LONG_TYPE_1) {
        // The evidence for the authority behind the CAdES-C stamp goes into separate containers,
        // not into those of the signer's chain.
        OcspResponses cResponses;
        ATL2::CCertStore cStore;
        TRV_CHECK_HR(ades_db_ctx, cStore.Open(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
        EnhanceTimeStamps(msg, index, kOidCadesCTimeStamp, ctx.hashOid.c_str(), cStore, cResponses,
                          ctx.additionalStore, ctx.ocspProxy, ctx.requestFlag, ctx.flags,
                          &ctx.reference);
        ctx.hasReference = true;
        TRV_TRACE_AS(ades_db_ctx, kFunc, "CAdES-C timestamp attribute enhanced\n");
    }
    if (saved != nullptr) {
        EnhanceArchiveTimeStamp(msg, index, ctx, saved);
    }
    if (ctx.hasReference) {
        TRV_TRACE_AS(ades_db_ctx, kFunc,
                     "Latest timestamp time to validate a new archive timestamp: %s\n",
                     ctx.reference.get_Time().getGeneralizedTime().c_str());
    }
    // Comes last because the archive stamp covers the signer as all the steps above left it.
    MakeCAdES_E_A(msg, index, ctx);
}

// Signer index of target gets the unsigned attributes of from (null: none), in their order.
void ReplaceUnsignedAttributes(HCRYPTMSG target, DWORD index, const CRYPT_ATTRIBUTES* from) {
    ATL::CStringA buffer;
    const CRYPT_ATTRIBUTES* present = UnsignedAttributesOrNull(target, index, buffer);
    // Deletes from the end, because removing an attribute moves those behind it down by one. With
    // three attributes the indexes are 2, 1, 0; counting up would remove 0, skip the one that
    // moved into its place and then run past the end.
    for (DWORD n = present != nullptr ? present->cAttr : 0; n > 0; --n) {
        CMSG_CTRL_DEL_SIGNER_UNAUTH_ATTR_PARA del{};
        del.cbSize = sizeof del;
        del.dwSignerIndex = index;
        del.dwUnauthAttrIndex = n - 1;
        if (!CryptMsgControl(target, 0, CMSG_CTRL_DEL_SIGNER_UNAUTH_ATTR, &del)) {
            TRV_CHECK_HR(ades_db_ctx, trv::hresult_of_last_error());
        }
    }
    for (DWORD i = 0; from != nullptr && i < from->cAttr; ++i) {
        ATL::CStringA encoded;
        // CryptMsgControl expects the attribute as an encoded blob, not as a structure. encoded
        // must live until that call returns, as add only points to it.
        TRV_CHECK_HR(ades_db_ctx,
                     ATL2::CryptEncodeObject(PKCS_ATTRIBUTE, &from->rgAttr[i], encoded));
        CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA add{};
        add.cbSize = sizeof add;
        add.dwSignerIndex = index;
        add.blob.cbData = (DWORD)encoded.GetLength();
        add.blob.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(encoded.GetString()));
        if (!CryptMsgControl(target, 0, CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR, &add)) {
            TRV_CHECK_HR(ades_db_ctx, trv::hresult_of_last_error());
        }
    }
}

// Puts saved back as signer index's unsigned attributes; a failure here is only traced, the
// caller reports the failure that brought it here.
void RestoreUnsignedAttributes(HCRYPTMSG target, DWORD index, const CRYPT_ATTRIBUTES* saved) {
    try {
        ReplaceUnsignedAttributes(target, index, saved);
    } catch (...) {
        TRV_TRACE_TO(ades_db_ctx, "Restoring the unsigned attributes failed\n");
    }
}

// The caller's signer gets the working signer's unsigned attributes. Only local message edits
// happen here; should one fail, the attributes the signer had are put back.
void CommitUnsignedAttributes(HCRYPTMSG target, DWORD index, HCRYPTMSG work, DWORD position) {
    ATL::CStringA newBuffer;
    // position still fits, since the steps edit work in place and do not decode it anew. Both
    // attribute lists are read before target is touched; otherwise there would be nothing to
    // restore from.
    const CRYPT_ATTRIBUTES* fresh = UnsignedAttributesOrNull(work, position, newBuffer);
    ATL::CStringA oldBuffer;
    const CRYPT_ATTRIBUTES* old = UnsignedAttributesOrNull(target, index, oldBuffer);
    try {
        ReplaceUnsignedAttributes(target, index, fresh);
    } catch (...) {
        RestoreUnsignedAttributes(target, index, old);
        // Passes on the original failure, which the restore can't replace because it keeps its own
        // exceptions to itself.
        throw;
    }
}

// Works in three stages. It validates the parameters and the signer's certificate, then compares
// the present form with the requested one and returns early when nothing is to be done, and last
// it runs the steps on a copy and commits the result. Up to the commit the caller's message is
// only read.
BOOL CadesMsgEnhanceSignatureImpl(HCRYPTMSG hCryptMsg, DWORD dwSignatureIndex,
                                  const _CADES_SIGN_PARA* pCadesSignPara) {
    const _CADES_SIGN_PARA* p = pCadesSignPara;
    TRV_ASSERT(ades_db_ctx, hCryptMsg != nullptr, "hCryptMsg");
    TRV_ASSERT(ades_db_ctx, !p || FIELD_PRESENT(p, dwCadesType),
               "!pCadesSignPara || FIELD_PRESENT(pCadesSignPara, dwCadesType)");
    const DWORD type = p != nullptr ? p->dwCadesType : CADES_DEFAULT;
    const DWORD form = type & Trovane::kTypeFormMask;
    TRV_ASSERT(ades_db_ctx,
               form == CADES_A || form == CADES_DEFAULT || form == CADES_X_LONG_TYPE_1 ||
                   form == CADES_BES || form == CADES_T,
               "!pCadesSignPara || (CADES_A == LOWORD(pCadesSignPara->dwCadesType)) || "
               "(CADES_DEFAULT == LOWORD(pCadesSignPara->dwCadesType)) || "
               "(CADES_X_LONG_TYPE_1 == LOWORD(pCadesSignPara->dwCadesType)) || "
               "(CADES_BES == LOWORD(pCadesSignPara->dwCadesType)) || "
               "(CADES_T == LOWORD(pCadesSignPara->dwCadesType))");
    // Admits the high words 0, 1 and 2: 0x0002FFFF passes this test and 0x00030000 does not.
    TRV_ASSERT(
        ades_db_ctx, type < 0x30000,
        "!pCadesSignPara || (HIWORD(CADES_DISABLE_REDUNDANCY) == "
        "HIWORD(pCadesSignPara->dwCadesType)) || (HIWORD(CADES_USE_OCSP_AUTHORIZED_POLICY) "
        "== HIWORD(pCadesSignPara->dwCadesType)) || (0 == HIWORD(pCadesSignPara->dwCadesType))");
    TRV_TRACE_TO(ades_db_ctx, "Input parameters checked\n");

    EnhanceContext ctx;
    // From here on the default form is treated as X Long Type 1, while form keeps the caller's
    // value for the CAdES-BES test below.
    ctx.requested = form == CADES_DEFAULT ? CADES_X_LONG_TYPE_1 : form;
    ctx.signerId = GetSignerCertId(hCryptMsg, dwSignatureIndex, false, true);
    TRV_TRACE_TO(ades_db_ctx, "Signer certificate ID found\n");
    if (p != nullptr && FIELD_PRESENT_AND_DEFINED(p, pSignerCert)) {
        ctx.signer.AttachCopy(p->pSignerCert);
    } else {
        ctx.signer = FindBySignerId(hCryptMsg, ctx.signerId);
    }
    TRV_ASSERT(ades_db_ctx, !ctx.signer.IsEmpty(), "signer.GetHandle()");
    ctx.idHashOid = IdHashAlgorithm(ctx.signerId);
    TRV_TRACE_TO(ades_db_ctx, "pSignerCert=%p\n", (const void*)ctx.signer.GetHandle());
    TRV_TRACE_TO(ades_db_ctx, "Signer hash algorithm: %s\n", ctx.idHashOid.c_str());
    // Applies to a caller's certificate and a found one alike. Without it, a certificate of
    // someone else could have its chain evidence attached to this signer.
    TRV_ASSERT(
        ades_db_ctx,
        Trovane::ASN1::OtherCertIDMatches(
            ctx.signerId, Trovane::CBlob(ctx.signer->pbCertEncoded, ctx.signer->cbCertEncoded)),
        "signerId == verifyId");
    // Follows the certificate checks, so even this request, which changes nothing, fails when the
    // signer's certificate can't be determined.
    if (form == CADES_BES) {
        TRV_TRACE_TO(ades_db_ctx,
                     "Only to CAdES-A or CAdES-X LONG TYPE 1 or CAdES-T can be enhanced.\n");
        return TRUE;
    }
    ReadForm(hCryptMsg, dwSignatureIndex, ctx.current);
    const DWORD R = ctx.requested;
    const DWORD C = ctx.current;
    const bool enhanceable = C == CADES_BES || C == CADES_T || C == CADES_X_LONG_TYPE_1;
    // A CAdES-A signer asked for a form it contains is left as it is; asked for CAdES-A, it
    // gets its latest archive time-stamp refreshed and a new one.
    if ((C & R) == R && !(C == CADES_A && R == CADES_A)) {
        TRV_TRACE_TO(ades_db_ctx, "Message already matches required type.\n");
        return TRUE;
    }
    // The starting forms are compared for equality, so a signer halfway between them, for example
    // with references but no values, is refused unless it already contains the requested form.
    if (!enhanceable && C != CADES_A) {
        TRV_TRACE_TO(ades_db_ctx,
                     "Currently only CAdES-BES or CAdES-T or CADES-X LONG TYPE 1 or CAdES-A can "
                     "be enhanced\n");
        TRV_THROW_NAMED(ades_db_ctx, E_NOTIMPL);
    }
    // Needs idHashOid, which is set further up. The later check in MakeCAdES_E_A against the
    // signer's digest algorithm is made on this result.
    ctx.hashOid = CadesUtils::DeduceHashAlgorithm(p, ctx.idHashOid.c_str());
    TRV_TRACE_TO(ades_db_ctx, "Hash algorithm deduced: %s\n", ctx.hashOid.c_str());
    FillContext(ctx, p);

    // The steps run on a copy; the caller's message changes only once all of them succeeded.
    DWORD position = 0;
    // The copy may order its signers differently, so the steps take position, while the commit
    // needs both: dwSignatureIndex for the caller's message and position for the copy.
    ATL2::CCryptMsg work = ReDecode(hCryptMsg, dwSignatureIndex, position);
    RunSteps(work, position, ctx);
    CommitUnsignedAttributes(hCryptMsg, dwSignatureIndex, work, position);
    return TRUE;
}

// Goes through the signers in order and undoes the finished ones when a later one fails. A message
// without signers returns TRUE unchanged.
BOOL CadesMsgEnhanceSignatureAllImpl(HCRYPTMSG hCryptMsg, PCADES_SIGN_PARA pCadesSignPara) {
    ATL2::CCryptMsg dup;
    dup.AttachCopy(hCryptMsg);
    if (dup.IsEmpty()) {
        TRV_TRACE_TO(ades_db_ctx, "Exception thrown: _hr\n");
        ATL::AtlThrow(E_FAIL);
    }
    DWORD count = 0;
    DWORD size = sizeof count;
    if (!CryptMsgGetParam(dup, CMSG_SIGNER_COUNT_PARAM, 0, &count, &size)) {
        TRV_CHECK_HR(ades_db_ctx, trv::hresult_of_last_error());
    }
    // Every signer as it was, so that a failing signer leaves the message as it was.
    std::vector<ATL::CStringA> buffers(count);
    // These pointers lead into the strings in buffers, so both vectors must live until the last
    // possible restore.
    std::vector<const CRYPT_ATTRIBUTES*> saved(count, nullptr);
    for (DWORD i = 0; i < count; ++i) {
        // All signers are read before the first is enhanced. Index i stays valid through the loop,
        // as attributes are edited in place and the signers of the open message keep their
        // numbers.
        saved[i] = UnsignedAttributesOrNull(hCryptMsg, i, buffers[i]);
    }
    for (DWORD i = 0; i < count; ++i) {
        if (!CadesMsgEnhanceSignature(hCryptMsg, i, pCadesSignPara)) {
            // Saved first because the restore calls below may set another last error; it is put
            // back before TRV_THROW_LAST so the caller sees the reason for the failure.
            DWORD error = CSP_GetLastError();
            // Stops short of i, since the failing call already left its own signer as it was. When
            // signer 2 of three fails, signers 0 and 1 are restored.
            for (DWORD j = 0; j < i; ++j) {
                RestoreUnsignedAttributes(hCryptMsg, j, saved[j]);
            }
            CSP_SetLastError(error);
            TRV_THROW_LAST(ades_db_ctx, "::CadesMsgEnhanceSignature(hCryptMsg, i, pCadesSignPara)");
        }
    }
    return TRUE;
}

}  // namespace

namespace CadesEnhanceMessageNamespace {

// Decodes the blob into a message, enhances that in place and encodes it again. dwSignerIndex is
// ignored when all is true. The output pointer is assigned after success only, so a failed call
// leaves it untouched.
BOOL Enhance(PCADES_ENHANCE_MESSAGE_PARA pEnhancePara, DWORD dwSignerIndex,
             const BYTE* pbSignedBlob, DWORD cbSignedBlob, PCRYPT_DATA_BLOB* ppEnhancedBlob,
             bool all) {
    TRV_ASSERT(cades_db_ctx, pEnhancePara != nullptr, "pEnhancePara");
    TRV_ASSERT(cades_db_ctx, FIELD_PRESENT(pEnhancePara, pCadesSignPara),
               "FIELD_PRESENT(pEnhancePara, pCadesSignPara)");
    TRV_ASSERT(cades_db_ctx, ppEnhancedBlob != nullptr, "ppEnhancedBlob");
    // A null pointer is accepted together with length 0; whether an empty message can be decoded
    // is then left to CryptMsgUpdate.
    TRV_ASSERT(cades_db_ctx, pbSignedBlob != nullptr || cbSignedBlob == 0, "pbSignedBlob");
    // Message type 0 lets the type be determined from the header of the encoded data.
    ATL2::CCryptMsg msg(
        CryptMsgOpenToDecode(pEnhancePara->dwMsgEncodingType, 0, 0, 0, nullptr, nullptr));
    // TRUE marks the final piece, so the blob must hold the complete message.
    if (msg.IsEmpty() || !CryptMsgUpdate(msg, pbSignedBlob, cbSignedBlob, TRUE)) {
        TRV_CHECK_HR(cades_db_ctx, trv::hresult_of_last_error());
    }
    if (all) {
        // The exported function reports failure through FALSE and the last error, not by an
        // exception, so the result is tested and thrown again here.
        if (!CadesMsgEnhanceSignatureAll(msg, pEnhancePara->pCadesSignPara)) {
            TRV_THROW_LAST(cades_db_ctx,
                           "::CadesMsgEnhanceSignatureAll( msg.GetHandle(), "
                           "pEnhancePara->pCadesSignPara)");
        }
    } else if (!CadesMsgEnhanceSignature(msg, dwSignerIndex, pEnhancePara->pCadesSignPara)) {
        TRV_THROW_LAST(cades_db_ctx,
                       "::CadesMsgEnhanceSignature( msg.GetHandle(), dwSignerIndex, "
                       "pEnhancePara->pCadesSignPara)");
    }
    *ppEnhancedBlob = CadesFrame::EncodedMessageBlob(msg, cades_db_ctx);
    return TRUE;
}

}  // namespace CadesEnhanceMessageNamespace

extern "C" BOOL WINAPI CadesEnhanceMessage(PCADES_ENHANCE_MESSAGE_PARA pEnhancePara,
                                           DWORD dwSignerIndex, const BYTE* pbSignedBlob,
                                           DWORD cbSignedBlob, PCRYPT_DATA_BLOB* ppEnhancedBlob) {
    TRV_TRACE_TO(cades_db_ctx,
                 "(pEnhancePara=%p, dwSignerIndex=%d, pbSignedBlob=%p, cbSignedBlob=%d, "
                 "ppEnhancedBlob=%p)\n",
                 (void*)pEnhancePara, (int)dwSignerIndex, (const void*)pbSignedBlob,
                 (int)cbSignedBlob, (void*)ppEnhancedBlob);
    BOOL res = Trovane::Frame::Run(cades_db_ctx, "Enhance", FALSE, [&] {
        return CadesEnhanceMessageNamespace::Enhance(pEnhancePara, dwSignerIndex, pbSignedBlob,
                                                     cbSignedBlob, ppEnhancedBlob, false);
    });
    Trovane::Frame::TraceExit(cades_db_ctx, __func__, res);
    return res;
}

extern "C" BOOL WINAPI CadesEnhanceMessageAll(PCADES_ENHANCE_MESSAGE_PARA pEnhancePara,
                                              const BYTE* pbSignedBlob, DWORD cbSignedBlob,
                                              PCRYPT_DATA_BLOB* ppEnhancedBlob) {
    TRV_TRACE_TO(
        cades_db_ctx, "(pEnhancePara=%p, pbSignedBlob=%p, cbSignedBlob=%d, ppEnhancedBlob=%p)\n",
        (void*)pEnhancePara, (const void*)pbSignedBlob, (int)cbSignedBlob, (void*)ppEnhancedBlob);
    BOOL res = Trovane::Frame::Run(cades_db_ctx, "Enhance", FALSE, [&] {
        // The 0 only fills the signer index parameter, which Enhance does not read when all is
        // true.
        return CadesEnhanceMessageNamespace::Enhance(pEnhancePara, 0, pbSignedBlob, cbSignedBlob,
                                                     ppEnhancedBlob, true);
    });
    Trovane::Frame::TraceExit(cades_db_ctx, __func__, res);
    return res;
}

extern "C" BOOL WINAPI CadesMsgEnhanceSignature(HCRYPTMSG hCryptMsg, DWORD dwSignatureIndex,
                                                PCADES_SIGN_PARA pCadesSignPara) {
    TRV_TRACE_TO(ades_db_ctx, "(hCryptMsg=%p, dwSignatureIndex=%d, pCadesSignPara=%p)\n",
                 (void*)hCryptMsg, (int)dwSignatureIndex, (void*)pCadesSignPara);
    BOOL res = Trovane::Frame::RunExported(ades_db_ctx, __func__, FALSE, [&] {
        return CadesMsgEnhanceSignatureImpl(hCryptMsg, dwSignatureIndex, pCadesSignPara);
    });
    return res;
}

extern "C" BOOL WINAPI CadesMsgEnhanceSignatureAll(HCRYPTMSG hCryptMsg,
                                                   PCADES_SIGN_PARA pCadesSignPara) {
    TRV_TRACE_TO(ades_db_ctx, "(hCryptMsg=%p, pCadesSignPara=%p)\n", (void*)hCryptMsg,
                 (void*)pCadesSignPara);
    BOOL res = Trovane::Frame::Run(ades_db_ctx, "CadesMsgEnhanceSignatureAllImpl", FALSE, [&] {
        return CadesMsgEnhanceSignatureAllImpl(hCryptMsg, pCadesSignPara);
    });
    Trovane::Frame::TraceExit(ades_db_ctx, __func__, res);
    return res;
}
