// The work of the message functions on provider contexts: decoding and verifying signed messages
// acquires no provider context once the default one of each provider is kept, and the kept one
// survives a release of its handle and use from many threads at once.
#include <thread>

#include "capi/csp/prov_internal.h"
#include "msg_util.h"
#include "support/work.h"

using namespace msg_test;

namespace {

const Bytes kContent = {'w', 'o', 'r', 'k'};

TEST(MsgProviderWork, VerificationAcquiresNoContext) {
    for (const SignerCase& sc : kSigners) {
        SCOPED_TRACE(sc.cert);
        Signer s(sc);
        CRYPT_ATTR_BLOB timeValue{15, (BYTE*)"\x17\x0d"
                                             "250601120000Z"};
        CRYPT_ATTRIBUTE signingTime{(LPSTR)szOID_RSA_signingTime, 1, &timeValue};
        // With signed attributes (a digest of the content and one of the attributes) and without.
        const Bytes messages[] = {
            sign({s.info(1, &signingTime)}, {s.cert_blob()}, kContent, false, false),
            sign({s.info()}, {s.cert_blob()}, kContent, false, false)};
        for (const Bytes& der : messages) {
            {
                Msg warm = decode(der);  // the first use of each provider acquires its context
                EXPECT_EQ(verify(warm.get(), 0, s.cert.get()), 0u);
            }
            const uint64_t before = trv::work::Read(trv::work::Event::kProviderAcquires);
            for (int i = 0; i < 3; ++i) {
                Msg m = decode(der);
                EXPECT_EQ(verify(m.get(), 0, s.cert.get()), 0u);
            }
            EXPECT_EQ(trv::work::Read(trv::work::Event::kProviderAcquires), before);
        }
    }
}

TEST(MsgProviderWork, KeptContextOutlivesReleasesAndServesThreads) {
    Signer s(kSigners[3]);
    const Bytes der = sign({s.info()}, {s.cert_blob()}, kContent, false, false);
    const HCRYPTPROV kept = trv::capi::kept_default_prov(CALG_SHA_256, 0);
    ASSERT_NE(kept, 0u);
    EXPECT_EQ(trv::capi::kept_default_prov(CALG_SHA_256, 0), kept);
    // A release of the kept handle (no caller is given it; a forged one) changes nothing.
    EXPECT_TRUE(CryptReleaseContext(kept, 0));
    EXPECT_TRUE(CryptReleaseContext(kept, 0));
    HCRYPTHASH h = 0;
    ASSERT_TRUE(CryptCreateHash(kept, CALG_SHA_256, 0, 0, &h)) << std::hex << CSP_GetLastError();
    CryptDestroyHash(h);
    // No provider offers the pair: nothing kept, the error says why.
    EXPECT_EQ(trv::capi::kept_default_prov(0x1234, 0), 0u);
    EXPECT_EQ(CSP_GetLastError(), (DWORD)NTE_BAD_ALGID);

    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                Msg m(CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, nullptr));
                CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA p{sizeof p, 0, 0, CMSG_VERIFY_SIGNER_CERT,
                                                     const_cast<CERT_CONTEXT*>(s.cert.get())};
                if (!CryptMsgUpdate(m.get(), der.data(), (DWORD)der.size(), TRUE) ||
                    !CryptMsgControl(m.get(), 0, CMSG_CTRL_VERIFY_SIGNATURE_EX, &p)) {
                    ++failures;
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
