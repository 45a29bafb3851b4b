// Start-up of the XML libraries, the libxml2 error guard and the shut-down.
#include <stdexcept>
#include <string>

#include "capi_cert_util.h"
#include "trovane_xades.h"
#include "xades/xades_methods.h"
#include "xades_test_util.h"

using namespace xades_test;

::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new Environment);

namespace {

// Doubles as counter and as context: its address is what the tests register with libxml2 and what
// the handler compares against.
int g_hostMessages = 0;
// Counts a message only when it arrives with the registered context, so a guard that put back the
// function but not its context would leave the count unchanged.
void HostHandler(void* ctx, const char*, ...) {
    if (ctx == &g_hostMessages) {
        ++g_hostMessages;
    }
}

// Reports the way libxml2 does, through whichever handler and context are installed at the moment
// of the call. Both are read afresh each time, so the same call reaches the guard or the host
// depending on which guards are alive.
void raise_generic(const char* format, const char* arg) {
    (*__xmlGenericError())(*__xmlGenericErrorContext(), format, arg);
}

}  // namespace

TEST(XmlLibs, StartsOnceAndAnsweredEveryTime) {
    // Repeated calls must keep answering S_OK, so callers can ask for the start-up without
    // tracking whether it has already run.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(LoadXMLLibs(), S_OK);
    }
    EXPECT_TRUE(XMLLibsAvailable());
    // The backend is registered: its GOST classes are found by their identifiers.
    EXPECT_NE(xmlSecTransformIdListFindByHref(
                  xmlSecTransformIdsGet(),
                  BAD_CAST "urn:ietf:params:xml:ns:trvxmlsec:algorithms:gostr34112012-256",
                  xmlSecTransformUsageDigestMethod),
              xmlSecTransformIdUnknown);
}

TEST(XmlLibs, GuardPutsBackTheHostHandlerAlsoOnUnwindAndWhenNested) {
    xmlSetGenericErrorFunc(&g_hostMessages, HostHandler);
    g_hostMessages = 0;
    try {
        // Two guards overlap here. When the inner one ends it must put back what it found, which
        // is the outer guard's handler and not the host's; the "still inside" message checks
        // exactly that.
        LibXML2Tracer outer;
        {
            LibXML2Tracer inner;
            raise_generic("%s", "inside");
        }
        raise_generic("%s", "still inside");
        // Leaves the block by exception, so the outer guard is ended by stack unwinding and not by
        // reaching the closing brace.
        throw std::runtime_error("unwind");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(g_hostMessages, 0) << "the guard's messages never reach the host's handler";
    EXPECT_EQ(*__xmlGenericError(), (xmlGenericErrorFunc)HostHandler);
    EXPECT_EQ(*__xmlGenericErrorContext(), &g_hostMessages);
    // With both guards gone the count goes from 0 to 1. This also shows that the host handler does
    // count, so the zero checked earlier means the messages were held back.
    raise_generic("%s", "after");
    EXPECT_EQ(g_hostMessages, 1);
    // Null arguments return libxml2 to its default handler; the setting outlives the test, so
    // without this later messages would still go to HostHandler.
    xmlSetGenericErrorFunc(nullptr, nullptr);
}

TEST(XmlLibs, MessagesAreTracedAsDataAndCut) {
    trace_on();
    {
        LibXML2Tracer guard;
        // Longer than one trace message may be: of the 2000 characters 1022 are kept and a newline
        // follows, which is why the log must hold a run of 1022 but none of 1023.
        raise_generic("%s", std::string(2000, 'x').c_str());
        // The percent signs travel in the argument, not in the format. They must reach the log
        // unchanged; formatting the finished text a second time would make %s, %n and %d look for
        // arguments that do not exist.
        raise_generic("%s", "rate 100%s of %n and %d\n");
    }
    trace_off();
    std::string log = trace();
    EXPECT_TRUE(contains(log, " C_VA_xmlErrorsHandler:")) << log;
    EXPECT_TRUE(contains(log, std::string(1022, 'x') + "\n")) << log.substr(0, 200);
    EXPECT_FALSE(contains(log, std::string(1023, 'x')));
    EXPECT_TRUE(contains(log, "rate 100%s of %n and %d\n")) << log;
}

TEST(XmlLibs, WithTraceOffMessagesAreDropped) {
    trace_off();
    // Removes what earlier tests traced, so that the empty result below speaks for this message
    // alone.
    std::remove(trace_path().c_str());
    {
        LibXML2Tracer guard;
        raise_generic("%s", "dropped");
    }
    EXPECT_EQ(trace(), "");
}

// After the shut-down the libraries are gone for good: the start-up is not run again and the
// answer tells the exported functions not to touch XML.
TEST(XmlLibsDeathTest, AfterUnloadCallsAreRefused) {
    // The shut-down cannot be undone within a process, so it runs in the child that EXPECT_EXIT
    // starts and the other tests keep their libraries. The child unloads a second time to show
    // that repeating it does no harm, then reports through its exit code: 0 when the start-up was
    // refused, 1 otherwise.
    EXPECT_EXIT(
        {
            UnLoadXMLLibs();
            bool refused =
                LoadXMLLibs() == HRESULT_FROM_WIN32(ERROR_INVALID_STATE) && !XMLLibsAvailable();
            UnLoadXMLLibs();
            std::_Exit(refused ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The same through the exported functions, each given what would make it succeed before the
// shut-down (a signer with its key, a signed document, a recipient, an encrypted document): every
// one refuses with the state error and hands nothing out, none touches the libraries it shut down.
TEST(XmlLibsDeathTest, ExportedFunctionsRefuseAfterUnload) {
    const capi_test::KeyCase& k = capi_test::kKeyCases[2];  // RSA
    capi_test::import_key(k);
    capi_test::Cert signer = capi_test::cert(k.cert);
    capi_test::link_key(signer.get(), k);
    XADES_SIGN_PARA para{};
    para.dwSize = sizeof para;
    para.dwSignatureType = XADES_BES | XML_XADES_SIGNATURE_TYPE_ENVELOPED;
    para.pSignerCert = signer.get();
    para.szDigestMethod = XadesMethods::kDigestSha256;
    para.szSignatureMethod = XadesMethods::kSignatureRsaSha256;
    // Holds a pointer to para, which must therefore stay alive and unchanged: the same structure
    // is used for this signature and again in the child after the shut-down.
    XADES_SIGN_MESSAGE_PARA signMessage{sizeof signMessage, &para};
    const std::string text = "<Order Id='o1'><Item>Tea</Item></Order>";
    PCRYPT_DATA_BLOB blob = nullptr;
    // Succeeding here proves the arguments good, so the later refusal of the same call can only
    // come from the shut-down.
    ASSERT_TRUE(XadesSign(&signMessage, nullptr, FALSE, reinterpret_cast<const BYTE*>(text.data()),
                          static_cast<DWORD>(text.size()), &blob))
        << std::hex << CSP_GetLastError();
    // Copies the bytes out before the blob is released; the verifying calls in the child read this
    // copy.
    const std::string signed_(reinterpret_cast<const char*>(blob->pbData), blob->cbData);
    XadesFreeBlob(blob);
    capi_test::Cert recipient = capi_test::cert("kx-gost2012-256");
    CRYPT_ENCRYPT_MESSAGE_PARA encryptPara{};
    encryptPara.cbSize = sizeof encryptPara;
    encryptPara.ContentEncryptionAlgorithm.pszObjId = const_cast<char*>("1.2.643.2.2.21");
    PCCERT_CONTEXT recipients[] = {recipient.get()};
    // The pointer still holds the address of the blob just released, so it is cleared before being
    // offered as an output again.
    blob = nullptr;
    ASSERT_TRUE(CryptEncryptXml(&encryptPara, 1, recipients,
                                reinterpret_cast<const BYTE*>(text.data()),
                                static_cast<DWORD>(text.size()), &blob))
        << std::hex << CSP_GetLastError();
    const std::string encrypted(reinterpret_cast<const char*>(blob->pbData), blob->cbData);
    XadesFreeBlob(blob);

    // Points into signed_, which must not change or go out of scope while the child uses these
    // bytes.
    const BYTE* signedBytes = reinterpret_cast<const BYTE*>(signed_.data());
    const DWORD signedSize = static_cast<DWORD>(signed_.size());
    EXPECT_EXIT(
        {
            UnLoadXMLLibs();
            const DWORD kState = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
            int failures = 0;
            // Each call: refused, with the state error as its last error.
            auto refused = [&](bool ok, const char* name) {
                // A call passes only if it reports failure and leaves the state error. The last
                // error is set to 0 before each call, because the previous refusal would otherwise
                // leave the very value expected here and hide a call that sets none.
                if (ok || CSP_GetLastError() != kState) {
                    std::fprintf(stderr, "%s: ok %d error 0x%08x\n", name, ok ? 1 : 0,
                                 static_cast<unsigned>(CSP_GetLastError()));
                    // Failures add up instead of stopping the child, so one run names every
                    // function that did not refuse. Output pointers that are no longer null are
                    // added to the same count, and the child exits with 0 only if the total is
                    // zero.
                    ++failures;
                }
            };
            PCRYPT_DATA_BLOB out = nullptr;
            CSP_SetLastError(0);
            refused(
                XadesSign(&signMessage, nullptr, FALSE, reinterpret_cast<const BYTE*>(text.data()),
                          static_cast<DWORD>(text.size()), &out) != FALSE,
                "XadesSign");
            failures += out != nullptr;
            PXADES_VERIFICATION_INFO_ARRAY info = nullptr;
            CSP_SetLastError(0);
            refused(XadesVerify(nullptr, nullptr, signedBytes, signedSize, &info) != FALSE,
                    "XadesVerify");
            failures += info != nullptr;
            CSP_SetLastError(0);
            refused(XadesGetSignerCount(nullptr, signedBytes, signedSize) != 0,
                    "XadesGetSignerCount");
            BOOL isType = TRUE;
            CSP_SetLastError(0);
            refused(
                XadesIsTypeEncoded(nullptr, signedBytes, signedSize, XADES_BES, &isType) != FALSE,
                "XadesIsTypeEncoded");
            CSP_SetLastError(0);
            refused(XadesGetSigningCertId(nullptr, signedBytes, signedSize, &out) != FALSE,
                    "XadesGetSigningCertId");
            failures += out != nullptr;
            CSP_SetLastError(0);
            refused(XadesGetSigningCertIdHashAlg(nullptr, signedBytes, signedSize) != 0,
                    "XadesGetSigningCertIdHashAlg");
            PCRYPT_SEQUENCE_OF_ANY values = nullptr;
            CSP_SetLastError(0);
            refused(XadesGetCertificateValues(nullptr, signedBytes, signedSize, &values) != FALSE,
                    "XadesGetCertificateValues");
            failures += values != nullptr;
            CSP_SetLastError(0);
            refused(CryptEncryptXml(&encryptPara, 1, recipients,
                                    reinterpret_cast<const BYTE*>(text.data()),
                                    static_cast<DWORD>(text.size()), &out) != FALSE,
                    "CryptEncryptXml");
            failures += out != nullptr;
            CRYPT_DECRYPT_MESSAGE_PARA decryptPara{};
            decryptPara.cbSize = sizeof decryptPara;
            CSP_SetLastError(0);
            refused(CryptDecryptXml(&decryptPara, reinterpret_cast<const BYTE*>(encrypted.data()),
                                    static_cast<DWORD>(encrypted.size()), &out) != FALSE,
                    "CryptDecryptXml");
            failures += out != nullptr;
            std::_Exit(failures == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
