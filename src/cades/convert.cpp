// Stream conversion of a detached signature to an attached one: the host streams an encoded
// signed message that carries the content; the platform's streaming decoder hands the content
// out piece by piece, and each piece goes to the host's output as one OCTET STRING segment of an
// indefinite-length SignedData whose other members are those of the detached signature.
#include <cstring>
#include <string>
#include <vector>

#include "asn1/content_info.h"
#include "asn1data/asn1data.h"
#include "asn1rt/tlv.h"
#include "cades/cades_frame.h"
#include "common/atl2.h"

namespace {

// The members of a SignedData as the detached signature holds them, each a whole encoding.
struct SignedDataParts {
    // The header writes version, digestAlgorithms and eContentType, the footer the other three; an
    // empty certificates or crls adds no octets there.
    Trovane::CBlob version;
    Trovane::CBlob digestAlgorithms;
    Trovane::CBlob eContentType;
    Trovane::CBlob certificates;  // [0] element, empty when absent
    Trovane::CBlob crls;          // [1] element, empty when absent
    Trovane::CBlob signerInfos;
};

// func is the name the line is traced under, since the helpers that call this serve an exported
// function.
[[noreturn]] void ThrowAsn1(const char* func) {
    TRV_TRACE_AS(ades_db_ctx, func, "Exception thrown: CRYPT_E_ASN1_INTERNAL\n");
    ATL::AtlThrow(CRYPT_E_ASN1_INTERNAL);
}

// The elements of a SEQUENCE, each kept byte for byte.
std::vector<Trovane::CBlob> Elements(const Trovane::CBlob& sequence, const char* func) {
    ASN1BERDecodeBuffer buffer;
    ASN1CTXT* ctxt = buffer.getCtxtPtr();
    if (!rtContextIsInit(ctxt) && rtInitContext(ctxt) != 0) {
        ThrowAsn1(func);
    }
    asn1data::ASN1T_SeqOfOpenType list = nullptr;
    if (asn1rt::decodeItemBytes(ctxt, asn1data::SeqOfOpenType_it(), sequence.pbData(),
                                sequence.cbData(), &list) < 0) {
        ThrowAsn1(func);
    }
    // list belongs to the decoding context, so the elements are put into blobs before buffer is
    // destroyed.
    std::vector<Trovane::CBlob> out;
    for (size_t i = 0; i < rtSeqOfCount(list); ++i) {
        const auto* e = rtSeqOfAt<ASN1TOpenType>(list, i);
        out.emplace_back(e->data, e->numocts);
    }
    return out;
}

unsigned char Tag(const Trovane::CBlob& element) {
    // An empty element gives 0, which equals none of the tags tested below. One octet is enough,
    // as those tags all fit in one.
    return element.cbData() > 0 ? element.pbData()[0] : 0;
}

SignedDataParts SplitSignedData(const Trovane::CBlob& signedData) {
    const char* func = "CadesMsgConvertCreateContextImpl";
    // Four elements is the least, with both optional members absent, and six the most, with both
    // present.
    std::vector<Trovane::CBlob> e = Elements(signedData, func);
    // version, digestAlgorithms, encapContentInfo, [0] certificates, [1] crls, signerInfos.
    if (e.size() < 4 || e.size() > 6 || Tag(e[0]) != 0x02 || Tag(e[1]) != 0x31 ||
        Tag(e[2]) != 0x30 || Tag(e.back()) != 0x31) {
        ThrowAsn1(func);
    }
    SignedDataParts parts;
    parts.version = e[0];
    parts.digestAlgorithms = e[1];
    parts.signerInfos = e.back();
    // Runs over what lies between encapContentInfo and the last element. With four elements it
    // does not run; with five it sees only e[3], since e[4] is signerInfos.
    for (size_t i = 3; i + 1 < e.size(); ++i) {
        const unsigned char tag = Tag(e[i]);
        // Enforces the order and single use of the optional members: [0] is refused after a [1] or
        // another [0]. A member present but without content still has its tag and length octets,
        // so a size of 0 reliably means not seen yet.
        if (tag == 0xA0 && parts.certificates.cbData() == 0 && parts.crls.cbData() == 0) {
            parts.certificates = e[i];
        } else if (tag == 0xA1 && parts.crls.cbData() == 0) {
            parts.crls = e[i];
        } else {
            ThrowAsn1(func);
        }
    }
    // Only the content type is taken. Any eContent after it is ignored, because the content comes
    // from the stream.
    std::vector<Trovane::CBlob> encap = Elements(e[2], func);
    if (encap.empty() || Tag(encap[0]) != 0x06) {
        ThrowAsn1(func);
    }
    parts.eContentType = encap[0];
    return parts;
}

void Append(std::vector<BYTE>& out, const Trovane::CBlob& b) {
    out.insert(out.end(), b.pbData(), b.pbData() + b.cbData());
}
void Append(std::vector<BYTE>& out, std::initializer_list<BYTE> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

BOOL WINAPI CadesMsgConvertUpdateCallback(const void* pvArg, BYTE* pbData, DWORD cbData,
                                          BOOL fFinal);

}  // namespace

// The state of one conversion between calls. An empty msg means that the header is still to be
// written; an open one means that content segments may follow. The decoder holds the address of
// this object, so it must not move while msg is open.
struct CADES_CONVERT_CONTEXT {
    CMSG_STREAM_INFO streamInfo{};
    SignedDataParts signedData;
    std::vector<BYTE> encodeBuffer;  // reused for the header, each segment and the footer
    ATL2::CCryptMsg msg;

    ~CADES_CONVERT_CONTEXT() {
        // Covers a conversion dropped before its final update. Detach first, so that the wrapper
        // does not close the handle again; a failed close is only traced, as a destructor should
        // not raise.
        if (!msg.IsEmpty() && !CryptMsgClose(msg.Detach())) {
            TRV_TRACE_TO(ades_db_ctx, "Expression FAILED (not fatal): msg.Uninitialize()\n");
        }
    }
};

namespace CadesMsgConvertUpdateImplNamespace {

// Hands the octets to the host; its refusal is raised as the last error it left (E_FAIL when it
// left none).
void WriteToCallback(CADES_CONVERT_CONTEXT& context, const std::vector<BYTE>& data, BOOL fFinal) {
    // data is never empty here: the header and footer have fixed octets, and a segment has at
    // least its tag and length.
    if (!context.streamInfo.pfnStreamOutput(
            context.streamInfo.pvArg, const_cast<BYTE*>(data.data()), (DWORD)data.size(), fFinal)) {
        TRV_THROW_LAST(ades_db_ctx,
                       "context.streamInfo.pfnStreamOutput( context.streamInfo.pvArg, "
                       "const_cast<BYTE *>(&data[0]), static_cast<DWORD>(data.size()), fFinal)");
    }
}

// Opens six indefinite-length levels: ContentInfo, its [0], SignedData, EncapsulatedContentInfo,
// eContent's [0] and a constructed OCTET STRING. The footer must close exactly these six, so a
// level added or removed here needs the same change there.
void EncodeIndefiniteLengthHeader(CADES_CONVERT_CONTEXT& context) {
    std::vector<BYTE>& out = context.encodeBuffer;
    out.clear();
    Append(out, {0x30, 0x80, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02, 0xA0,
                 0x80, 0x30, 0x80});
    Append(out, context.signedData.version);
    Append(out, context.signedData.digestAlgorithms);
    Append(out, {0x30, 0x80});
    Append(out, context.signedData.eContentType);
    // 0x24 is the constructed form of OCTET STRING, which lets the content follow as any number of
    // 0x04 segments without its total length being known.
    Append(out, {0xA0, 0x80, 0x24, 0x80});
}

// One content piece as a primitive OCTET STRING with a definite length.
void EncodeIndefiniteLengthData(CADES_CONVERT_CONTEXT& context, const BYTE* data, DWORD size) {
    std::vector<BYTE>& out = context.encodeBuffer;
    out.clear();
    // A piece of 5 octets starts with 04 05, one of 300 octets with 04 82 01 2C, and the octets
    // themselves follow.
    rtAppendDerHeader(0x04, size, out);
    out.insert(out.end(), data, data + size);
}

// Each level ends with two zero octets, so the two groups of six close three levels each, twelve
// octets for the six levels the header opened.
void EncodeIndefiniteLengthFooter(CADES_CONVERT_CONTEXT& context) {
    std::vector<BYTE>& out = context.encodeBuffer;
    out.clear();
    // Ends of the constructed OCTET STRING, of eContent and of EncapsulatedContentInfo.
    Append(out, {0, 0, 0, 0, 0, 0});
    // These belong to SignedData, so they come after EncapsulatedContentInfo is closed and before
    // SignedData is, in the order certificates, crls, signerInfos.
    Append(out, context.signedData.certificates);
    Append(out, context.signedData.crls);
    Append(out, context.signedData.signerInfos);
    // Ends of SignedData, of the ContentInfo's [0] and of the ContentInfo.
    Append(out, {0, 0, 0, 0, 0, 0});
}

}  // namespace CadesMsgConvertUpdateImplNamespace

namespace {

using namespace CadesMsgConvertUpdateImplNamespace;

// Called by the platform's decoder with each piece of content. Segments never carry the final
// flag: the host sees it once, with the footer.
BOOL WINAPI CadesMsgConvertUpdateCallback(const void* pvArg, BYTE* pbData, DWORD cbData, BOOL) {
    auto* context = static_cast<CADES_CONVERT_CONTEXT*>(const_cast<void*>(pvArg));
    // An empty piece would become the useless segment 04 00. TRUE lets the decoder go on.
    if (cbData == 0) {
        return TRUE;
    }
    // No exception may pass through the platform's decoder, which calls this function, so both
    // handlers end in the return of FALSE.
    try {
        EncodeIndefiniteLengthData(*context, pbData, cbData);
        WriteToCallback(*context, context->encodeBuffer, FALSE);
        return TRUE;
    } catch (const ATL::CAtlException& e) {
        TRV_TRACE_TO(ades_db_ctx, "AtlException, hr=0x%08x\n", (unsigned)e.m_hr);
    } catch (...) {
        TRV_TRACE_TO(ades_db_ctx, "unknown exception\n");
    }
    // FALSE makes the running CryptMsgUpdate fail, and CadesMsgConvertUpdateImpl raises that
    // failure to the host.
    return FALSE;
}

CADES_CONVERT_CONTEXT* CadesMsgConvertCreateContextImpl(PCMSG_STREAM_INFO pStreamInfo,
                                                        const BYTE* pbDetachedMessage,
                                                        DWORD cbDetachedMessage) {
    TRV_ASSERT(ades_db_ctx, pStreamInfo != nullptr, "pStreamInfo");
    TRV_ASSERT(ades_db_ctx, pbDetachedMessage != nullptr, "pbDetachedMessage");
    TRV_ASSERT(ades_db_ctx, cbDetachedMessage != 0, "cbDetachedMessage");
    // The output is written with indefinite lengths, so the host must not announce a content size.
    TRV_ASSERT(ades_db_ctx, pStreamInfo->cbContent == 0xFFFFFFFF,
               "0xffffffff == pStreamInfo->cbContent");
    TRV_ASSERT(ades_db_ctx, pStreamInfo->pfnStreamOutput != nullptr,
               "pStreamInfo->pfnStreamOutput");
    Trovane::ASN1::CContentInfo contentInfo;
    contentInfo.decode(Trovane::CBlob(pbDetachedMessage, cbDetachedMessage));
    TRV_ASSERT(ades_db_ctx, std::string(szOID_RSA_signedData) == contentInfo.get_contentType(),
               "std::string(szOID_RSA_signedData) == contentInfo.get_contentType()");
    // Held by the smart pointer until the end, so that a malformed SignedData, which raises in
    // SplitSignedData, does not leak the context.
    std::unique_ptr<CADES_CONVERT_CONTEXT> context(new CADES_CONVERT_CONTEXT);
    // The structure is copied, so the caller's may go after this call, but what pvArg points to
    // must last until the conversion ends.
    context->streamInfo = *pStreamInfo;
    context->signedData = SplitSignedData(contentInfo.get_content());
    return context.release();
}

BOOL CadesMsgConvertUpdateImpl(CADES_CONVERT_CONTEXT* pConvertContext, const BYTE* pbData,
                               DWORD cbData, BOOL fFinal) {
    TRV_ASSERT(ades_db_ctx, pConvertContext != nullptr, "pConvertContext");
    CADES_CONVERT_CONTEXT& context = *pConvertContext;
    // The first update writes the header before the decoder gets any input, since the decoder may
    // deliver content during that same call.
    if (context.msg.IsEmpty()) {
        EncodeIndefiniteLengthHeader(context);
        WriteToCallback(context, context.encodeBuffer, FALSE);
        // The decoder's output goes to the callback above, with the context as its argument, and
        // not straight to the host, because each piece needs its segment header first.
        CMSG_STREAM_INFO own{0xFFFFFFFF, &CadesMsgConvertUpdateCallback, &context};
        // Message type 0 lets the platform take the type from the encoded message itself.
        HCRYPTMSG h =
            CryptMsgOpenToDecode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0, 0, nullptr, &own);
        if (h == nullptr) {
            TRV_CHECK_HR(ades_db_ctx, trv::hresult_of_last_error());
        }
        context.msg.Attach(h);
    }
    // The callback runs inside this call and overwrites encodeBuffer, so nothing still needed may
    // be left in it. If the decoder gives out pieces of 5 and 3 octets, the host receives the
    // header, 04 05 with 5 octets, 04 03 with 3 octets and, after the final update, the footer.
    if (!CryptMsgUpdate(context.msg, pbData, cbData, fFinal)) {
        TRV_CHECK_HR(ades_db_ctx, trv::hresult_of_last_error());
    }
    if (fFinal) {
        // The handle is dropped whether or not the platform closes it.
        if (!CryptMsgClose(context.msg.Detach())) {
            TRV_TRACE_TO(ades_db_ctx,
                         "Expression FAILED (not fatal): context.msg.Uninitialize()\n");
        }
        // Comes after the final CryptMsgUpdate, which has delivered the last pieces; a segment
        // written after the footer would fall outside the message.
        EncodeIndefiniteLengthFooter(context);
        WriteToCallback(context, context.encodeBuffer, TRUE);
    }
    return TRUE;
}

// A null context is refused, although delete itself would accept it. Freeing before the final
// update is allowed: the destructor closes the decoder, and no footer is written.
BOOL CadesMsgConvertFreeContextImpl(CADES_CONVERT_CONTEXT* pConvertContext) {
    TRV_ASSERT(ades_db_ctx, pConvertContext != nullptr, "pConvertContext");
    delete pConvertContext;
    return TRUE;
}

}  // namespace

// Only reads the detached signature; the host's output function is first called by
// CadesMsgConvertUpdate. The returned context must be released with CadesMsgConvertFreeContext.
extern "C" PCADES_CONVERT_CONTEXT WINAPI CadesMsgConvertCreateContext(PCMSG_STREAM_INFO pStreamInfo,
                                                                      const BYTE* pbDetachedMessage,
                                                                      DWORD cbDetachedMessage) {
    TRV_TRACE_TO(ades_db_ctx, "(pStreamInfo=%p, pbDetachedMessage=%p, cbDetachedMessage=%d)\n",
                 (void*)pStreamInfo, (const void*)pbDetachedMessage, (int)cbDetachedMessage);
    PCADES_CONVERT_CONTEXT res =
        Trovane::Frame::RunExported(ades_db_ctx, __func__, (PCADES_CONVERT_CONTEXT) nullptr, [&] {
            return CadesMsgConvertCreateContextImpl(pStreamInfo, pbDetachedMessage,
                                                    cbDetachedMessage);
        });
    return res;
}

// Called with successive parts of the encoded message that carries the content, and with fFinal
// set on the last. The parts may be cut anywhere, since the decoder keeps its state in the context
// between calls.
extern "C" BOOL WINAPI CadesMsgConvertUpdate(PCADES_CONVERT_CONTEXT pConvertContext,
                                             const BYTE* pbData, DWORD cbData, BOOL fFinal) {
    TRV_TRACE_TO(ades_db_ctx, "(pConvertContext=%p, pbData=%p, cbData=%d, fFinal=%d)\n",
                 (void*)pConvertContext, (const void*)pbData, (int)cbData, (int)fFinal);
    BOOL res = Trovane::Frame::RunExported(ades_db_ctx, __func__, FALSE, [&] {
        return CadesMsgConvertUpdateImpl(pConvertContext, pbData, cbData, fFinal);
    });
    return res;
}

// Still needed after a final update, which closes the decoder but leaves the context allocated.
extern "C" BOOL WINAPI CadesMsgConvertFreeContext(PCADES_CONVERT_CONTEXT pConvertContext) {
    TRV_TRACE_TO(ades_db_ctx, "(pConvertContext=%p)\n", (void*)pConvertContext);
    BOOL res = Trovane::Frame::RunExported(ades_db_ctx, __func__, FALSE, [&] {
        return CadesMsgConvertFreeContextImpl(pConvertContext);
    });
    return res;
}
