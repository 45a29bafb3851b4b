// Policy-value holders against the configuration store: every value type, defaults when absent,
// list splitting and normalisation, and what reaches the trace.
#include "tsp/policy_value.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "atl/atlexcept.h"
#include "support/support.h"
#include "test_home.h"
#include "trovane_common.h"

using namespace Trovane::PKI;

namespace {

class PolicyValueTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::remove(config_path().c_str());
        ASSERT_EQ(support_registry_reload(), 0);
        std::remove(trace_path().c_str());
    }
    void TearDown() override {
        std::remove(config_path().c_str());
        support_registry_reload();
    }

    static std::string config_path() { return trv_test::home() + "/trovane.conf"; }
    static std::string trace_path() { return trv_test::home() + "/policy-trace.log"; }

    static void load(const std::string& text) {
        std::ofstream(config_path(), std::ios::binary) << text;
        ASSERT_EQ(support_registry_reload(), 0);
    }

    // Turns on the context's trace into policy-trace.log.
    static void trace_on(const char* context) {
        std::string base = std::string("\\config\\trace\\") + context;
        ASSERT_EQ(support_registry_set_long((base + "\\Level").c_str(), 0x7F), 0);
        ASSERT_EQ(support_registry_set_string((base + "\\File").c_str(), "policy-trace.log"), 0);
    }

    static std::string trace() {
        std::ifstream in(trace_path(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    wchar_t* m_unused = nullptr;
    wchar_t* m_tsp = const_cast<wchar_t*>(L"tsppolicy");
    wchar_t* m_ocsp = const_cast<wchar_t*>(L"ocsppolicy");
};

}  // namespace

TEST_F(PolicyValueTest, NumbersAndSwitchesTakeTheStoredValueOrTheirDefault) {
    load(
        "[\\config\\cades\\tsppolicy]\n"
        "NonceLength = long:0\n"
        "StampAccuracy = long:-7\n"
        "UseNonceByDefault = bool:false\n"
        "RequireNonce = bool:yes\n"
        "DisableNonce = string:true\n");
    struct LongCase {
        const wchar_t* name;
        long def;
        long expected;
    } longs[] = {
        {L"NonceLength", 8, 0},  // a present 0 is taken
        {L"StampAccuracy", 5, -7},
        {L"NoSuchValue", 42, 42},
        {L"UseNonceByDefault", 3, 3},  // another type reads as absent
    };
    for (const LongCase& c : longs) {
        CGPLong value;
        value.Load(m_unused, m_tsp, c.name, c.def);
        EXPECT_EQ(value.value(), c.expected) << std::string(c.name, c.name + wcslen(c.name));
    }
    struct BoolCase {
        const wchar_t* name;
        bool def;
        bool expected;
    } bools[] = {
        {L"UseNonceByDefault", true, false}, {L"RequireNonce", false, true},
        {L"NoSuchValue", true, true},        {L"NoSuchValue", false, false},
        {L"DisableNonce", false, false},  // a text is no switch
    };
    for (const BoolCase& c : bools) {
        CGPBool value;
        value.Load(m_unused, m_tsp, c.name, c.def);
        EXPECT_EQ(value.value(), c.expected) << std::string(c.name, c.name + wcslen(c.name));
    }
    // A later load replaces the value: the number is read again, not kept.
    CGPLong again;
    again.Load(m_unused, m_tsp, L"StampAccuracy", 1);
    ASSERT_EQ(support_registry_delete_value("\\config\\cades\\tsppolicy\\StampAccuracy"), 0);
    again.Load(m_unused, m_tsp, L"StampAccuracy", 1);
    EXPECT_EQ(again.value(), 1);
}

TEST_F(PolicyValueTest, TextsAreReadWholeAndAnAbsentTextKeepsTheHeldOne) {
    load(
        "[\\config\\cades\\ocsppolicy]\n"
        "DefaultURL = string:\" http://\\xC3\\xA9.example/ocsp \"\n"
        "Empty = string:\n");
    CGPString text;
    EXPECT_TRUE(text.value().empty());
    text.Load(m_unused, m_ocsp, L"DefaultURL");
    EXPECT_EQ(text.value(), L" http://\u00e9.example/ocsp ");
    text.Load(m_unused, m_ocsp, L"Missing");
    EXPECT_EQ(text.value(), L" http://\u00e9.example/ocsp ");
    text.Load(m_unused, m_ocsp, L"Empty");
    EXPECT_EQ(text.value(), L"");
}

TEST_F(PolicyValueTest, ListsSplitAtEachStoredNulAndNormaliseOnRequest) {
    load(
        "[\\config\\cades\\tsppolicy]\n"
        "AllowedPolicyID = multi:\"a b\"\n"
        "AllowedPolicyID = multi:lower\n"
        "AllowedPolicyID = multi:lower\n"
        "HashAlgsDenied = multi:\n"
        "NotAList = string:x\n");
    CGPStrings plain;
    plain.Load(m_unused, m_tsp, L"AllowedPolicyID", L"DisablePolicyID", false);
    EXPECT_TRUE(plain.present());
    // The repeated entry is held once.
    EXPECT_EQ(plain.values(), (std::set<std::wstring>{L"a b", L"lower"}));

    CGPStrings normal;
    normal.Load(m_unused, m_tsp, L"AllowedPolicyID", nullptr, true);
    EXPECT_EQ(normal.values(), (std::set<std::wstring>{L"AB", L"LOWER"}));

    // A declared list without entries is present and empty: it allows nothing.
    CGPStrings declared;
    declared.Load(m_unused, m_tsp, L"HashAlgsDenied", nullptr, false);
    EXPECT_TRUE(declared.present());
    EXPECT_TRUE(declared.values().empty());

    // An absent list (or a value of another type) is not present and empties what was held.
    for (const wchar_t* name : {L"Missing", L"NotAList"}) {
        CGPStrings list = plain;
        list.Load(m_unused, m_tsp, name, nullptr, false);
        EXPECT_FALSE(list.present());
        EXPECT_TRUE(list.values().empty());
    }
}

TEST_F(PolicyValueTest, TracesIntoTheSectionOwnersContextWithoutUserInformation) {
    load(
        "[\\config\\cades\\tsppolicy]\n"
        "DefaultTSPURL = string:http://alice:s3cret@tsa.example/tsp\n"
        "[\\config\\cades\\ocsppolicy]\n"
        "DefaultProxy = string:http://proxy.example:3128\n");
    trace_on("tsp");
    CGPString url;
    url.Load(m_unused, m_tsp, L"DefaultTSPURL");
    ASSERT_EQ(url.value(), L"http://alice:s3cret@tsa.example/tsp");
    CGPLong number;
    number.Load(m_unused, m_tsp, L"NonceLength", 8);
    // The ocsp context is off: its section's lines do not appear.
    CGPString proxy;
    proxy.Load(m_unused, m_ocsp, L"DefaultProxy");
    support_registry_delete_value("\\config\\trace\\tsp\\Level");

    std::string log = trace();
    // Wide names and texts are traced whole, not cut at their first character.
    EXPECT_NE(log.find("Loading policy \"DefaultTSPURL\" succeeded (http://tsa.example/tsp)."),
              std::string::npos)
        << log;
    EXPECT_NE(
        log.find("Loading default value of policy \"\\config\\cades\\tsppolicy\\NonceLength\""),
        std::string::npos)
        << log;
    EXPECT_EQ(log.find("s3cret"), std::string::npos);
    EXPECT_EQ(log.find("alice"), std::string::npos);
    EXPECT_EQ(log.find("DefaultProxy"), std::string::npos);

    // A holder given a context traces there whatever its section.
    std::remove(trace_path().c_str());
    trace_on("ocsp");
    CGPLong chosen(&ocsp_db_ctx);
    chosen.Load(m_unused, m_tsp, L"NonceLength", 8);
    support_registry_delete_value("\\config\\trace\\ocsp\\Level");
    EXPECT_NE(trace().find("tsppolicy\\NonceLength"), std::string::npos);
}

TEST(PolicyValueText, UserInformationIsLeftOutOfTracedAddresses) {
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"http://u:p@host/x", "http://host/x"},       {"https://u@host", "https://host"},
        {"http://host/a@b", "http://host/a@b"},       {"plain text", "plain text"},
        {"http://u:p@q@host:80/", "http://host:80/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TextForTrace(c.in), c.out) << c.in;
    }
}
