// Stream conversion of a detached signature to an attached one: the output verifies with openssl
// cms and carries the content; the host sees the final flag once; refusals and a host that
// refuses its output.
#include "cades_test_util.h"
#include "trovane_cades.h"

using namespace msg_test;

namespace {

const Bytes kPrefix = {0x30, 0x80, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7,
                       0x0D, 0x01, 0x07, 0x02, 0xA0, 0x80, 0x30, 0x80};

Bytes content_of_size(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = (BYTE)(i * 7 + (i >> 8));
    }
    return b;
}

// Feeds msg to the context in pieces of the given sizes (the rest in the last one).
bool feed(PCADES_CONVERT_CONTEXT ctx, const Bytes& msg, std::initializer_list<size_t> sizes) {
    size_t at = 0;
    for (size_t n : sizes) {
        n = std::min(n, msg.size() - at);
        if (!CadesMsgConvertUpdate(ctx, msg.data() + at, (DWORD)n, FALSE)) {
            return false;
        }
        at += n;
    }
    return CadesMsgConvertUpdate(ctx, msg.data() + at, (DWORD)(msg.size() - at), TRUE) != FALSE;
}

bool openssl_reads_attached(const Bytes& msg, const Bytes& content) {
    return cades_test::openssl_cms_verifies("conv", msg, nullptr, content);
}

TEST(CadesMsgConvert, DetachedToAttachedVerifiesWithOpenssl) {
    struct Case {
        const SignerCase* signer;
        size_t contentSize;
        bool withCert;
        bool withCrl;
    };
    const Case cases[] = {
        {&kSigners[3], 200000, true, true},  // content in many pieces of the decoder, a CRL
        {&kSigners[1], 1, true, false},      // one byte
        {&kSigners[2], 5000, false, false},  // no certificates field
        {&kSigners[0], 70000, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.signer->cert) + " " + std::to_string(c.contentSize));
        Signer s(*c.signer);
        const Bytes content = content_of_size(c.contentSize);
        std::vector<CERT_BLOB> certs;
        if (c.withCert) {
            certs.push_back(s.cert_blob());
        }
        Bytes detached = sign({s.info()}, certs, content, true, false);
        if (c.withCrl) {
            Msg withCrl = decode(detached, &content);
            Bytes crl = read_file(pki("inter-rsa.crl"));
            CRYPT_DATA_BLOB blob{(DWORD)crl.size(), crl.data()};
            ASSERT_TRUE(CryptMsgControl(withCrl.get(), 0, CMSG_CTRL_ADD_CRL, &blob));
            detached = param(withCrl.get(), CMSG_ENCODED_MESSAGE);
        }
        // What the host streams: a message that carries the content (here one without signers).
        Bytes carrier = sign({}, {}, content, false, true);
        Sink sink;
        CMSG_STREAM_INFO info = sink.info();
        PCADES_CONVERT_CONTEXT ctx =
            CadesMsgConvertCreateContext(&info, detached.data(), (DWORD)detached.size());
        ASSERT_NE(ctx, nullptr) << std::hex << CSP_GetLastError();
        ASSERT_TRUE(feed(ctx, carrier, {1, 17, 4000})) << std::hex << CSP_GetLastError();
        EXPECT_EQ(sink.finals, 1);
        ASSERT_GE(sink.data.size(), kPrefix.size());
        EXPECT_EQ(Bytes(sink.data.begin(), sink.data.begin() + kPrefix.size()), kPrefix);
        EXPECT_EQ(Bytes(sink.data.end() - 6, sink.data.end()), Bytes(6, 0));
        if (c.withCert) {
            EXPECT_TRUE(openssl_reads_attached(sink.data, content))
                << read_file(temp_path("openssl.log")).data();
        }
        // The platform reads it too, with its signer and the same certificates.
        Msg m = decode(sink.data);
        EXPECT_EQ(param(m.get(), CMSG_CONTENT_PARAM), content);
        EXPECT_EQ(verify(m.get(), 0, s.cert.get()), 0u);
        EXPECT_EQ(dword_param(m.get(), CMSG_CERT_COUNT_PARAM), c.withCert ? 1u : 0u);
        EXPECT_EQ(dword_param(m.get(), CMSG_CRL_COUNT_PARAM), c.withCrl ? 1u : 0u);
        Msg d = decode(detached, &content);
        EXPECT_EQ(param(m.get(), CMSG_ENCODED_SIGNER, 0), param(d.get(), CMSG_ENCODED_SIGNER, 0));

        // A further stream on the same context starts a new output.
        sink.data.clear();
        ASSERT_TRUE(feed(ctx, carrier, {}));
        EXPECT_EQ(sink.finals, 2);
        EXPECT_EQ(param(decode(sink.data).get(), CMSG_CONTENT_PARAM), content);
        EXPECT_TRUE(CadesMsgConvertFreeContext(ctx));
    }
}

TEST(CadesMsgConvert, HostRefusalIsAFailureWithItsOwnCodeOrEFail) {
    Signer s(kSigners[3]);
    const Bytes content = content_of_size(3000);
    Bytes detached = sign({s.info()}, {s.cert_blob()}, content, true, false);
    Bytes carrier = sign({}, {}, content, false, true);
    for (DWORD hostError : {0u, 29u}) {
        SCOPED_TRACE(hostError);
        struct RefusingSink {
            DWORD error;
            int calls = 0;
            int refuseAt;
            // 1: the header, 2: the first content segment, 3: the footer (the final flag).
            static BOOL WINAPI out(const void* arg, BYTE*, DWORD, BOOL final) {
                auto* r = static_cast<RefusingSink*>(const_cast<void*>(arg));
                ++r->calls;
                if ((r->refuseAt == 3 && final) || (r->refuseAt != 3 && r->calls == r->refuseAt)) {
                    CSP_SetLastError(r->error);
                    return FALSE;
                }
                return TRUE;
            }
        };
        const HRESULT expected = hostError == 0 ? E_FAIL : HRESULT_FROM_WIN32(hostError);
        // Refused on the header, on a content segment, and on the footer.
        for (int refuseAt : {1, 2, 3}) {
            RefusingSink sink{hostError, 0, refuseAt};
            CMSG_STREAM_INFO info{CMSG_INDEFINITE_LENGTH, &RefusingSink::out, &sink};
            PCADES_CONVERT_CONTEXT ctx =
                CadesMsgConvertCreateContext(&info, detached.data(), (DWORD)detached.size());
            ASSERT_NE(ctx, nullptr);
            CSP_SetLastError(0);
            BOOL ok = CadesMsgConvertUpdate(ctx, carrier.data(), (DWORD)carrier.size(), TRUE);
            EXPECT_FALSE(ok) << refuseAt;
            // A segment refused inside the decoder fails the decoder's update.
            if (refuseAt != 2) {
                EXPECT_EQ(CSP_GetLastError(), (DWORD)expected) << refuseAt;
            } else {
                EXPECT_NE(CSP_GetLastError(), 0u);
            }
            EXPECT_TRUE(CadesMsgConvertFreeContext(ctx));
        }
    }
}

TEST(CadesMsgConvert, Refusals) {
    Signer s(kSigners[3]);
    const Bytes content = content_of_size(100);
    Bytes detached = sign({s.info()}, {s.cert_blob()}, content, true, false);
    const Bytes dataInfo = {0x30, 0x11, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D,
                            0x01, 0x07, 0x01, 0xA0, 0x04, 0x04, 0x02, 0x41, 0x42};
    // signed-data whose content is an INTEGER, not a SignedData.
    const Bytes badSignedData = {0x30, 0x10, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7,
                                 0x0D, 0x01, 0x07, 0x02, 0xA0, 0x03, 0x02, 0x01, 0x05};
    const Bytes garbage = {0x04, 0x01};
    Sink sink;
    CMSG_STREAM_INFO good = sink.info();
    CMSG_STREAM_INFO definite{100, &Sink::out, &sink};
    CMSG_STREAM_INFO noOutput{CMSG_INDEFINITE_LENGTH, nullptr, &sink};
    struct Case {
        const char* name;
        PCMSG_STREAM_INFO info;
        const Bytes* message;
        DWORD size;
        HRESULT expected;
    };
    const Case cases[] = {
        {"no stream information", nullptr, &detached, 0, E_INVALIDARG},
        {"no message", &good, nullptr, 0, E_INVALIDARG},
        {"empty message", &good, &detached, 1, E_INVALIDARG},
        {"definite content length", &definite, &detached, 0, E_INVALIDARG},
        {"no output function", &noOutput, &detached, 0, E_INVALIDARG},
        {"data ContentInfo", &good, &dataInfo, 0, E_INVALIDARG},
        {"no ContentInfo", &good, &garbage, 0, (HRESULT)0x80093101},
        {"no SignedData", &good, &badSignedData, 0, (HRESULT)0x80093101},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BYTE* p = c.message != nullptr ? c.message->data() : nullptr;
        DWORD n = c.size == 1 ? 0 : (c.message != nullptr ? (DWORD)c.message->size() : 10);
        EXPECT_EQ(CadesMsgConvertCreateContext(c.info, p, n), nullptr);
        EXPECT_EQ(CSP_GetLastError(), (DWORD)c.expected);
    }
    EXPECT_TRUE(sink.data.empty());
    EXPECT_FALSE(CadesMsgConvertUpdate(nullptr, content.data(), 1, TRUE));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)E_INVALIDARG);
    EXPECT_FALSE(CadesMsgConvertFreeContext(nullptr));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)E_INVALIDARG);

    // Input that is no signed message: the update fails; freeing closes the decoder and writes
    // nothing more.
    PCADES_CONVERT_CONTEXT ctx =
        CadesMsgConvertCreateContext(&good, detached.data(), (DWORD)detached.size());
    ASSERT_NE(ctx, nullptr);
    EXPECT_FALSE(CadesMsgConvertUpdate(ctx, dataInfo.data(), (DWORD)dataInfo.size(), FALSE));
    const size_t written = sink.data.size();
    EXPECT_TRUE(CadesMsgConvertFreeContext(ctx));
    EXPECT_EQ(sink.data.size(), written);
    EXPECT_EQ(sink.finals, 0);
}

}  // namespace
