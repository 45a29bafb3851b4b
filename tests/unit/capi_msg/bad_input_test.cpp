// Bad messages from outside: truncated, trailing, wrongly nested, of another type, with absurd
// length claims, or corrupted anywhere: a clear error with a non-zero last error, a handle that
// still closes, and a streaming decoder whose memory does not follow the claims. A streaming
// output that refuses stops the update.
#include "msg_util.h"

using namespace msg_test;

namespace {

const Bytes kContent(3000, 'c');

Bytes good_message() {
    static Bytes msg = [] {
        Signer s(kSigners[1]);
        return sign({s.info()}, {s.cert_blob()}, kContent, false, false);
    }();
    return msg;
}

const Bytes kSignedDataOid{0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
const Bytes kDataOid{0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// Indefinite-length framing up to the eContent, then `rest`.
Bytes framed(const Bytes& rest) {
    return cat({{0x30, 0x80},
                kSignedDataOid,
                {0xA0, 0x80, 0x30, 0x80, 0x02, 0x01, 0x01, 0x31, 0x00},
                {0x30, 0x80},
                kDataOid,
                rest});
}

// Decodes in one final update; returns the last error (0 for success). The handle must close.
DWORD decode_error(const Bytes& msg, bool streaming, size_t piece = 0) {
    Sink sink;
    CMSG_STREAM_INFO si = sink.info();
    HCRYPTMSG m = CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, streaming ? &si : nullptr);
    EXPECT_NE(m, nullptr);
    DWORD error = 0;
    if (piece == 0) {
        piece = msg.size() + 1;
    }
    for (size_t i = 0; i < msg.size() || i == 0; i += piece) {
        size_t n = std::min(piece, msg.size() - i);
        if (!CryptMsgUpdate(m, msg.data() + i, (DWORD)n, i + n >= msg.size())) {
            error = CSP_GetLastError();
            EXPECT_NE(error, 0u);
            break;
        }
    }
    EXPECT_TRUE(CryptMsgClose(m));
    return error;
}

TEST(MsgBadInput, TableOfMalformedMessages) {
    Bytes good = good_message();
    // Zero octets after a message are padding (MsgTrailingZeros); anything else after it is
    // refused, also behind zeros.
    Bytes trailing = good;
    trailing.push_back(0x01);
    Bytes trailingAfterZeros = good;
    trailingAfterZeros.insert(trailingAfterZeros.end(), {0x00, 0x00, 0x00, 0x30, 0x00});
    Bytes wrongType = good;
    ASSERT_GT(good.size(), 4 + kDataOid.size());
    for (size_t i = 0; i < kDataOid.size(); ++i) {
        wrongType[4 + i] = kDataOid[i];
    }
    Bytes wrongTag = good;
    wrongTag[0] = 0x31;
    struct Case {
        const char* name;
        Bytes msg;
        DWORD error;
    };
    const Case cases[] = {
        {"empty", {}, (DWORD)CRYPT_E_ASN1_EOD},
        {"truncated in the header", Bytes(good.begin(), good.begin() + 20),
         (DWORD)CRYPT_E_ASN1_EOD},
        {"truncated in the content", Bytes(good.begin(), good.begin() + 1000),
         (DWORD)CRYPT_E_ASN1_EOD},
        {"truncated in the signer", Bytes(good.begin(), good.end() - 5), (DWORD)CRYPT_E_ASN1_EOD},
        {"trailing byte", trailing, (DWORD)CRYPT_E_ASN1_CORRUPT},
        {"trailing value behind zero octets", trailingAfterZeros, (DWORD)CRYPT_E_ASN1_CORRUPT},
        {"another content type", wrongType, (DWORD)CRYPT_E_INVALID_MSG_TYPE},
        {"SET for SEQUENCE", wrongTag, (DWORD)CRYPT_E_ASN1_BADTAG},
        {"content longer than its parent", framed({0xA0, 0x03, 0x04, 0x05, 'a', 'b', 'c'}),
         (DWORD)CRYPT_E_ASN1_CORRUPT},
        {"two values in [0] EXPLICIT",
         framed({0xA0, 0x80, 0x04, 0x01, 'a', 0x04, 0x01, 'b', 0x00, 0x00}),
         (DWORD)CRYPT_E_ASN1_CORRUPT},
        {"end-of-contents of a primitive", framed({0xA0, 0x80, 0x04, 0x80, 0x00, 0x00}),
         (DWORD)CRYPT_E_ASN1_CORRUPT},
        {"length of nine octets", framed({0xA0, 0x89, 1, 2, 3, 4, 5, 6, 7, 8, 9}),
         (DWORD)CRYPT_E_ASN1_LARGE},
        {"length of five octets, the first four zero",
         framed({0xA0, 0x85, 0, 0, 0, 0, 3, 0x04, 0x01, 'a'}), (DWORD)CRYPT_E_ASN1_LARGE},
        {"content nested too deep",
         framed({0xA0, 0x80, 0x24, 0x80, 0x24, 0x80, 0x24, 0x80, 0x24, 0x80,
                 0x24, 0x80, 0x24, 0x80, 0x24, 0x80, 0x24, 0x80, 0x24, 0x80}),
         (DWORD)CRYPT_E_ASN1_LARGE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool streaming : {false, true}) {
            EXPECT_EQ(decode_error(c.msg, streaming), c.error);
            EXPECT_EQ(decode_error(c.msg, streaming, 3), c.error);
        }
    }
}

TEST(MsgBadInput, AbsurdLengthClaimsDoNotGrowTheDecoder) {
    // A certificate set that claims 2 GiB: refused at its header, when streaming as larger than
    // an element may be, else as larger than a message held whole may be; a content that claims
    // 2 GiB streams what comes and fails only as truncated.
    Bytes certs = framed({0x00, 0x00, 0xA0, 0x84, 0x7F, 0xFF, 0xFF, 0xFF, 0x30, 0x00});
    EXPECT_EQ(decode_error(certs, true), (DWORD)CRYPT_E_BAD_MSG);
    EXPECT_EQ(decode_error(certs, false), (DWORD)CRYPT_E_ASN1_LARGE);
    Bytes content = framed({0xA0, 0x80, 0x04, 0x84, 0x7F, 0xFF, 0xFF, 0xFF, 'a', 'b'});
    EXPECT_EQ(decode_error(content, true), (DWORD)CRYPT_E_ASN1_EOD);
    // Indefinite-length set that never ends: bounded when streaming.
    Sink sink;
    CMSG_STREAM_INFO si = sink.info();
    Msg m(CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, &si));
    Bytes head = framed({0x00, 0x00, 0xA0, 0x80});
    ASSERT_TRUE(CryptMsgUpdate(m.get(), head.data(), (DWORD)head.size(), FALSE));
    Bytes filler = cat({{0x04, 0x83, 0x0F, 0xFF, 0xF0}, Bytes(0x0FFFF0, 0)});
    DWORD error = 0;
    for (int i = 0; i < 40 && error == 0; ++i) {
        if (!CryptMsgUpdate(m.get(), filler.data(), (DWORD)filler.size(), FALSE)) {
            error = CSP_GetLastError();
        }
    }
    EXPECT_EQ(error, (DWORD)CRYPT_E_BAD_MSG);
    // A failed decoder refuses further updates and parameters, and still closes.
    EXPECT_FALSE(CryptMsgUpdate(m.get(), filler.data(), 1, TRUE));
    DWORD n = 0;
    EXPECT_FALSE(CryptMsgGetParam(m.get(), CMSG_SIGNER_COUNT_PARAM, 0, nullptr, &n));
    EXPECT_NE(CSP_GetLastError(), 0u);
}

TEST(MsgBadInput, CorruptionAnywhereIsAnErrorOrStillVerifiable) {
    Signer s(kSigners[1]);
    Bytes good = good_message();
    // What the signature protects here (no signed attributes): the content and the signature.
    size_t content =
        std::search(good.begin(), good.end(), kContent.begin(), kContent.end()) - good.begin();
    Bytes sig = param(decode(good).get(), CMSG_ENCRYPTED_DIGEST);
    size_t signature = std::search(good.begin(), good.end(), sig.begin(), sig.end()) - good.begin();
    ASSERT_LT(signature, good.size());
    for (size_t i = 0; i < good.size(); i += 7) {
        Bytes bad = good;
        bad[i] ^= 0x5A;
        Msg m(CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, nullptr));
        if (!CryptMsgUpdate(m.get(), bad.data(), (DWORD)bad.size(), TRUE)) {
            EXPECT_NE(CSP_GetLastError(), 0u) << i;
            continue;
        }
        // Decoded: a change to what is signed must not verify.
        bool protectedByte = (i >= content && i < content + kContent.size()) ||
                             (i >= signature && i < signature + sig.size());
        if (protectedByte) {
            EXPECT_NE(verify(m.get(), 0, s.cert.get()), 0u) << "corruption at " << i;
        }
    }
}

// A signer the decoder has read once is read in full again when any octet differs: here the
// serial number of its identifier made an OCTET STRING, of the same size, which only the full
// read of the SignerInfo refuses.
TEST(MsgBadInput, SignerReadBeforeIsReadAgainWhenOneOctetDiffers) {
    Bytes good = good_message();
    Bytes signer = param(decode(good).get(), CMSG_ENCODED_SIGNER);
    size_t at = std::search(good.begin(), good.end(), signer.begin(), signer.end()) - good.begin();
    ASSERT_LT(at, good.size());
    // Where the content of the TLV at i begins, and where the TLV ends (definite lengths).
    auto content = [&](size_t i) {
        return good[i + 1] < 0x80 ? i + 2 : i + 2 + (good[i + 1] & 0x7F);
    };
    auto end = [&](size_t i) {
        size_t len = good[i + 1];
        if (len >= 0x80) {
            len = 0;
            for (size_t k = 0; k < (good[i + 1] & 0x7Fu); ++k) {
                len = len << 8 | good[i + 2 + k];
            }
        }
        return content(i) + len;
    };
    size_t version = content(at);
    ASSERT_EQ(good[version], 0x02);
    size_t sid = end(version);
    ASSERT_EQ(good[sid], 0x30);  // issuerAndSerialNumber
    size_t serial = end(content(sid));
    ASSERT_EQ(good[serial], 0x02);
    Bytes bad = good;
    bad[serial] = 0x04;
    for (int round = 0; round < 2; ++round) {
        EXPECT_NE(decode_error(bad, false), 0u) << round;
        EXPECT_EQ(decode_error(good, false), 0u) << round;
    }
}

TEST(MsgStreaming, OutputRefusalStopsTheUpdate) {
    Bytes good = good_message();
    Sink sink;
    sink.refuse = true;
    CMSG_STREAM_INFO si = sink.info();
    Msg m(CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, &si));
    EXPECT_FALSE(CryptMsgUpdate(m.get(), good.data(), (DWORD)good.size(), TRUE));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_CANCELLED);
    // Encoding too.
    Signer s(kSigners[1]);
    CMSG_SIGNER_ENCODE_INFO signer = s.info();
    CMSG_SIGNED_ENCODE_INFO info{};
    info.cbSize = sizeof info;
    info.cSigners = 1;
    info.rgSigners = &signer;
    Msg e(CryptMsgOpenToEncode(kEnc, 0, CMSG_SIGNED, &info, nullptr, &si));
    EXPECT_FALSE(CryptMsgUpdate(e.get(), kContent.data(), (DWORD)kContent.size(), TRUE));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_CANCELLED);
}

TEST(MsgStreaming, ContentLeavesInPiecesAsItArrives) {
    Bytes good = good_message();
    Sink sink;
    CMSG_STREAM_INFO si = sink.info();
    Msg m(CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, &si));
    // Up to the middle of the content: half of it is out already, nothing is final.
    size_t half = 1500 + 60;
    ASSERT_TRUE(CryptMsgUpdate(m.get(), good.data(), (DWORD)half, FALSE));
    EXPECT_GT(sink.data.size(), 1000u);
    EXPECT_EQ(sink.finals, 0);
    ASSERT_TRUE(CryptMsgUpdate(m.get(), good.data() + half, (DWORD)(good.size() - half), TRUE));
    EXPECT_EQ(sink.data, kContent);
    EXPECT_EQ(sink.finals, 1);
    // The content went out, so the message does not hold it.
    DWORD n = 0;
    EXPECT_FALSE(CryptMsgGetParam(m.get(), CMSG_CONTENT_PARAM, 0, nullptr, &n));
}

}  // namespace
