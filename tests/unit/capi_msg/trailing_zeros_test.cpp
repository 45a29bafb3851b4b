// A signed message followed by zero octets, as a signature cut out of the zero-padded room a PDF
// container reserves for it: openssl cms takes it, and so does the decoder here, whole or in
// pieces, streamed or not, attached or detached; the zeros are no part of the message.
#include "msg_util.h"

using namespace msg_test;

namespace {

const Bytes kContent(5000, 'z');

struct Form {
    const char* name;
    bool detached;
    const char* opensslArgs;
};
const Form kForms[] = {
    {"DER attached", false, " -nodetach -outform DER"},
    {"DER detached", true, " -outform DER"},
    {"BER attached (streamed)", false, " -nodetach -stream -outform DER"},
};

// Decodes msg in pieces (0: whole), then the detached content; the last error of the first
// refusal, 0 when everything went in. The content handed out lands in *content.
DWORD decode_padded(const Bytes& msg, bool detached, bool streaming, size_t piece, Bytes* content,
                    PCCERT_CONTEXT cert, Bytes* reencoded) {
    Sink sink;
    CMSG_STREAM_INFO si = sink.info();
    Msg m(CryptMsgOpenToDecode(kEnc, detached ? CMSG_DETACHED_FLAG : 0, 0, 0, nullptr,
                               streaming ? &si : nullptr));
    size_t step = piece == 0 ? msg.size() : piece;
    for (size_t i = 0; i < msg.size(); i += step) {
        size_t n = std::min(step, msg.size() - i);
        if (!CryptMsgUpdate(m.get(), msg.data() + i, (DWORD)n, i + n == msg.size())) {
            return CSP_GetLastError();
        }
    }
    if (detached && !CryptMsgUpdate(m.get(), kContent.data(), (DWORD)kContent.size(), TRUE)) {
        return CSP_GetLastError();
    }
    EXPECT_EQ(verify(m.get(), 0, cert), 0u);
    *content = streaming ? sink.data : (detached ? Bytes() : param(m.get(), CMSG_CONTENT_PARAM));
    *reencoded = param(m.get(), CMSG_ENCODED_MESSAGE);
    return 0;
}

TEST(MsgTrailingZeros, PaddedMessagesDecodeAsOpensslTakesThem) {
    Cert cert = capi_test::cert("signer-rsa");
    std::string data = temp_path("padded.data");
    write_file(data, kContent);
    for (const Form& f : kForms) {
        std::string out = temp_path("padded.p7s");
        ASSERT_TRUE(openssl("cms -sign -binary -in " + data + " -signer " + pki("signer-rsa.pem") +
                            " -inkey " + pki("signer-rsa.key.pem") + " -md sha256" + f.opensslArgs +
                            " -out " + out));
        const Bytes msg = read_file(out);
        // What the message re-encodes to without zeros, held whole and streamed.
        Bytes plainContent, plainDer[2];
        for (bool streaming : {false, true}) {
            ASSERT_EQ(decode_padded(msg, f.detached, streaming, 0, &plainContent, cert.get(),
                                    &plainDer[streaming]),
                      0u);
        }
        for (size_t zeros : {1, 2, 3, 8192}) {
            SCOPED_TRACE(std::string(f.name) + ", zeros " + std::to_string(zeros));
            Bytes padded = msg;
            padded.resize(msg.size() + zeros, 0x00);
            // The premise, checked by an independent implementation.
            std::string padFile = temp_path("padded-zeros.p7s");
            write_file(padFile, padded);
            std::string verifyArgs = "cms -verify -binary -noverify -inform DER -in " + padFile +
                                     " -out " + temp_path("padded.out");
            if (f.detached) {
                verifyArgs += " -content " + data;
            }
            EXPECT_TRUE(openssl(verifyArgs));
            for (bool streaming : {false, true}) {
                for (size_t piece : {0, 1, 7, 1000}) {
                    SCOPED_TRACE("streaming " + std::to_string(streaming) + ", piece " +
                                 std::to_string(piece));
                    Bytes content, der;
                    EXPECT_EQ(decode_padded(padded, f.detached, streaming, piece, &content,
                                            cert.get(), &der),
                              0u);
                    EXPECT_EQ(content, f.detached ? Bytes() : kContent);
                    EXPECT_EQ(der, plainDer[streaming]);  // the zeros are not part of the message
                }
            }
        }
    }
}

TEST(MsgTrailingZeros, ZerosOnlyAfterAWholeMessage) {
    Cert cert = capi_test::cert("signer-rsa");
    std::string data = temp_path("zeros.data");
    write_file(data, kContent);
    std::string out = temp_path("zeros.p7s");
    ASSERT_TRUE(openssl("cms -sign -binary -nodetach -in " + data + " -signer " +
                        pki("signer-rsa.pem") + " -inkey " + pki("signer-rsa.key.pem") +
                        " -md sha256 -outform DER -out " + out));
    const Bytes msg = read_file(out);
    // Zeros in a later update than the message's end are padding too; a non-zero octet there is
    // refused.
    struct Case {
        const char* name;
        Bytes second;
        DWORD error;
    };
    const Case cases[] = {
        {"zeros", Bytes(100, 0x00), 0},
        {"zeros then a value", {0x00, 0x00, 0x04, 0x00}, (DWORD)CRYPT_E_ASN1_CORRUPT},
        {"a value", {0x04, 0x00}, (DWORD)CRYPT_E_ASN1_CORRUPT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Msg m(CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, nullptr));
        ASSERT_TRUE(CryptMsgUpdate(m.get(), msg.data(), (DWORD)msg.size(), FALSE));
        BOOL ok = CryptMsgUpdate(m.get(), c.second.data(), (DWORD)c.second.size(), TRUE);
        EXPECT_EQ(ok ? 0u : CSP_GetLastError(), c.error);
        if (ok) {
            EXPECT_EQ(verify(m.get(), 0, cert.get()), 0u);
        }
    }
}

}  // namespace
