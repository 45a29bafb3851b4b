// Start-up of the XML libraries, the libxml2 error guard and the shut-down.
#include <stdexcept>

#include "xades_test_util.h"

using namespace xades_test;

::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new Environment);

namespace {

int g_hostMessages = 0;
void HostHandler(void* ctx, const char*, ...) {
    if (ctx == &g_hostMessages) {
        ++g_hostMessages;
    }
}

void raise_generic(const char* format, const char* arg) {
    (*__xmlGenericError())(*__xmlGenericErrorContext(), format, arg);
}

}  // namespace

TEST(XmlLibs, StartsOnceAndAnsweredEveryTime) {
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
        LibXML2Tracer outer;
        {
            LibXML2Tracer inner;
            raise_generic("%s", "inside");
        }
        raise_generic("%s", "still inside");
        throw std::runtime_error("unwind");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(g_hostMessages, 0) << "the guard's messages never reach the host's handler";
    EXPECT_EQ(*__xmlGenericError(), (xmlGenericErrorFunc)HostHandler);
    EXPECT_EQ(*__xmlGenericErrorContext(), &g_hostMessages);
    raise_generic("%s", "after");
    EXPECT_EQ(g_hostMessages, 1);
    xmlSetGenericErrorFunc(nullptr, nullptr);
}

TEST(XmlLibs, MessagesAreTracedAsDataAndCut) {
    trace_on();
    {
        LibXML2Tracer guard;
        raise_generic("%s", std::string(2000, 'x').c_str());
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
