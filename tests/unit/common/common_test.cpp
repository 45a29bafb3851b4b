#include <dirent.h>
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "common/db_trace.h"
#include "common/decoded_once.h"
#include "common/win32_shims.h"
#include "test_home.h"
#include "trovane_common.h"

namespace {

std::wstring W(const ATL::CStringW& s) {
    return std::wstring(s.GetString(), s.GetLength());
}
std::string A(const ATL::CStringA& s) {
    return std::string(s.GetString(), s.GetLength());
}

const wchar_t kStoreEn[] = L"The Store object does not represent an opened certificate store.";
const wchar_t kStoreRu[] = L"Объект Store не был инициализирован.";

}  // namespace

TEST(ErrorMessage, OwnTextsAndFallback) {
    struct Case {
        unsigned int code;
        unsigned int lang;
        std::wstring expected;
    } cases[] = {
        {0x80880230, 0x0409, kStoreEn},
        {0x80880230, 0x0419, kStoreRu},
        // Neither neutral nor Russian: English whatever the process locale.
        {0x80880230, 0x0407, kStoreEn},
        {0xC00D1328, 0x0409, L"The URL contains an invalid scheme."},
        {0xC00D1328, 0x0419, L"URL-адрес содержит некорректную схему."},
        {0xC2130109, 0x0409, L"The CAdES-C time-stamp is earlier than the signature time-stamp."},
        {0xC213010E, 0x0419, L"Архивный штамп времени раньше предшествующего ему штампа времени."},
        {0xC213010F, 0x0409, L"An archive-timestamp-v3 attribute does not hold exactly one value."},
        {0x8AB01234, 0x0409, L"Internal error."},
        {0x8AB01234, 0x0419, L"Внутренняя ошибка."},
        {0x8010001C, 0x0409,
         L"Wrong name format or an attempt is made to open container of another CSP."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(W(GetErrorMessage((int)c.code, c.lang)), c.expected) << std::hex << c.code;
    }
}

// Every error code an exported header names (`#define X_E_NAME ((HRESULT)0x...L)`) has a text of
// its own in both languages: read from the headers, so a code added there without a text fails
// here.
TEST(ErrorMessage, EveryCodeOfTheExportedHeadersHasItsOwnText) {
    const char* data = std::getenv("TRV_TEST_DATA");
    ASSERT_NE(data, nullptr);
    const std::string include = std::string(data) + "/../include/";
    DIR* dir = opendir(include.c_str());
    ASSERT_NE(dir, nullptr) << include;
    std::map<std::string, unsigned int> codes;  // name -> code
    const std::regex define(
        R"(#define\s+([A-Z0-9_]+_E_[A-Z0-9_]+)\s*\\?\s*\(\(HRESULT\)\s*0x([0-9A-Fa-f]{8})L?\))");
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name.size() < 3 || name.compare(name.size() - 2, 2, ".h") != 0) {
            continue;
        }
        std::ifstream in(include + name);
        std::stringstream text;
        text << in.rdbuf();
        const std::string header = text.str();
        for (std::sregex_iterator m(header.begin(), header.end(), define), end; m != end; ++m) {
            codes[(*m)[1]] = (unsigned int)std::stoul((*m)[2], nullptr, 16);
        }
    }
    closedir(dir);
    // The clients' codes are among them (the walk itself found what it should).
    for (const char* expected : {"TSP_E_HTTP_STATUS", "TSP_E_NO_ADDRESS", "OCSP_E_HTTP_STATUS",
                                 "OCSP_E_NOT_SUCCESSFUL", "CADES_E_ARCHIVE_TS_VALUES"}) {
        EXPECT_EQ(codes.count(expected), 1u) << expected;
    }
    const std::wstring internalEn = W(GetErrorMessage((int)0x8AB01234, 0x0409));
    const std::wstring internalRu = W(GetErrorMessage((int)0x8AB01234, 0x0419));
    std::map<std::wstring, std::string> seen;  // English text -> the first code's name
    for (const auto& code : codes) {
        const std::wstring en = W(GetErrorMessage((int)code.second, 0x0409));
        const std::wstring ru = W(GetErrorMessage((int)code.second, 0x0419));
        EXPECT_NE(en, internalEn) << code.first;
        EXPECT_NE(ru, internalRu) << code.first;
        EXPECT_FALSE(en.empty()) << code.first;
        auto inserted = seen.emplace(en, code.first);
        EXPECT_TRUE(inserted.second) << code.first << " has the text of " << inserted.first->second;
    }
}

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool has_cyrillic(const std::wstring& text) {
    for (wchar_t c : text) {
        if (c >= 0x0400 && c <= 0x04FF) {
            return true;
        }
    }
    return false;
}

bool is_ascii(const std::wstring& text) {
    for (wchar_t c : text) {
        if (c > 0x7E || c < 0x20) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Every code the library can hand a host has a text in both languages, printable inside a line: the
// platform codes its sources name (resolved through the platform's winerror.h, Win32 codes both
// plain and as HRESULTs), the codes of its exported headers, its own codes and its own table.
TEST(ErrorMessage, EveryCodeTheLibraryReturnsHasARussianText) {
    const char* data = std::getenv("TRV_TEST_DATA");
    ASSERT_NE(data, nullptr);
    const std::filesystem::path root = std::filesystem::path(data) / "..";

    std::map<std::string, unsigned int> defined;  // name -> value, from the platform's codes
    const std::string winerror = read_file((root / "platform/include/win32/winerror.h").string());
    const std::regex platformDefine(R"(#define (\w+) (?:\(\(HRESULT\))?(0x[0-9A-Fa-f]+|\d+)L)");
    for (std::sregex_iterator m(winerror.begin(), winerror.end(), platformDefine), end; m != end;
         ++m) {
        defined[(*m)[1]] = (unsigned int)std::stoul((*m)[2], nullptr, 0);
    }
    ASSERT_GT(defined.size(), 150u);

    std::map<unsigned int, std::string> codes;  // code -> where it was found
    // A family named in prose ("CRYPT_E_ASN1_...") ends in an underscore and is no code.
    const std::regex named(
        R"(\b((?:CERT_E|CRYPT_E|NTE|TRUST_E|E|ERROR|SCARD_E|SEC_E)_[A-Z0-9_]*[A-Z0-9])\b)");
    const std::regex own(R"(static_cast<HRESULT>\(0x([0-9A-Fa-f]{8})L?\))");
    const std::regex tableRow(R"(\{(0x[0-9A-Fa-f]{8}),)");
    const std::regex headerDefine(
        R"(#define\s+([A-Z0-9_]+_E_[A-Z0-9_]+)\s*\\?\s*\(\(HRESULT\)\s*0x([0-9A-Fa-f]{8})L?\))");
    std::set<std::string> unresolved;
    for (const auto& dir : {root / "src", root / "include"}) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
            const std::string ext = entry.path().extension().string();
            if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h" && ext != ".c")) {
                continue;
            }
            const std::string where = entry.path().filename().string();
            const bool ownTable = where == "error_message.cpp";
            if (ext == ".h") {  // a define may continue on the next line
                const std::string text = read_file(entry.path().string());
                for (std::sregex_iterator m(text.begin(), text.end(), headerDefine), end; m != end;
                     ++m) {
                    codes.emplace((unsigned int)std::stoul((*m)[2], nullptr, 16), (*m)[1]);
                }
            }
            std::ifstream in(entry.path());
            // Line by line, and only lines that can hold a code: std::regex is slow on whole files.
            for (std::string line; std::getline(in, line);) {
                if (line.find('_') != std::string::npos) {
                    for (std::sregex_iterator m(line.begin(), line.end(), named), end; m != end;
                         ++m) {
                        auto found = defined.find((*m)[1]);
                        if (found == defined.end()) {
                            unresolved.insert((*m)[1]);
                            continue;
                        }
                        codes.emplace(found->second, found->first);
                        if (found->first.compare(0, 6, "ERROR_") == 0 && found->second != 0) {
                            codes.emplace(0x80070000u | (found->second & 0xFFFF),
                                          "HRESULT_FROM_WIN32(" + found->first + ")");
                        }
                    }
                }
                if (line.find("0x") == std::string::npos) {
                    continue;
                }
                for (const std::regex* literal : {&own, &tableRow}) {
                    if (literal == &tableRow && !ownTable) {
                        continue;
                    }
                    for (std::sregex_iterator m(line.begin(), line.end(), *literal), end; m != end;
                         ++m) {
                        codes.emplace((unsigned int)std::stoul((*m)[1], nullptr, 16), where);
                    }
                }
            }
        }
    }
    // The walk found what it should: verification's codes, the clients' and the library's own.
    for (unsigned int expected :
         {0x80090006u, 0x800B010Au, 0x800B0109u, 0x800B0101u, 0x800B010Cu, 0x80091007u, 0x80092004u,
          0x80070490u, 0xC2100100u, 0xC2110126u, 0x80097010u, 0x80880230u}) {
        EXPECT_EQ(codes.count(expected), 1u) << std::hex << expected;
    }
    // Every such name the sources use is a code of the platform.
    std::string names;
    for (const std::string& name : unresolved) {
        names += name + " ";
    }
    EXPECT_TRUE(unresolved.empty()) << names;

    const std::wstring internalEn = W(GetErrorMessage((int)0x8AB01234, 0x0409));
    const std::wstring internalRu = W(GetErrorMessage((int)0x8AB01234, 0x0419));
    for (const auto& code : codes) {
        if (code.first == 0) {
            continue;  // success is not a failure code
        }
        const std::wstring en = W(GetErrorMessage((int)code.first, 0x0409));
        const std::wstring ru = W(GetErrorMessage((int)code.first, 0x0419));
        EXPECT_NE(en, internalEn) << std::hex << code.first << " " << code.second;
        EXPECT_NE(ru, internalRu) << std::hex << code.first << " " << code.second;
        EXPECT_TRUE(is_ascii(en) && !en.empty()) << std::hex << code.first << " " << code.second;
        EXPECT_TRUE(has_cyrillic(ru)) << std::hex << code.first << " " << code.second;
        EXPECT_NE(en, ru) << std::hex << code.first << " " << code.second;
        for (const std::wstring* text : {&en, &ru}) {
            EXPECT_FALSE(!text->empty() && (text->back() == L'\n' || text->back() == L'\r'))
                << std::hex << code.first << " " << code.second << " ends in a line break";
        }
    }
}

TEST(ErrorMessage, RussianOwnTextReplacesThePlatformText) {
    wchar_t platform[1024] = {};
    ASSERT_NE(FormatMessageW(FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, 0x8010001C, 0x0419, platform,
                             1024, nullptr),
              0u)
        << "the platform is expected to know this code";
    std::wstring text = W(GetErrorMessage((int)0x8010001C, 0x0419));
    EXPECT_EQ(text.size(), 77u);
    EXPECT_EQ(text.find(L"Неверный формат имени"), 0u);
    EXPECT_NE(text, std::wstring(platform));
}

// The platform's text comes through without the "\r\n" that FormatMessage keeps at its end.
TEST(ErrorMessage, PlatformTextWithoutItsLineBreak) {
    for (unsigned int lang : {0x0409u, 0x0419u}) {
        wchar_t platform[1024] = {};
        DWORD n = FormatMessageW(FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, (DWORD)NTE_BAD_SIGNATURE,
                                 lang, platform, 1024, nullptr);
        ASSERT_GT(n, 2u);
        ASSERT_EQ(std::wstring(platform + n - 2), L"\r\n");
        EXPECT_EQ(W(GetErrorMessage((int)NTE_BAD_SIGNATURE, lang)), std::wstring(platform, n - 2))
            << lang;
    }
    EXPECT_EQ(W(GetErrorMessage((int)CERT_E_UNTRUSTEDROOT, 0x0419)),
              L"Цепочка сертификатов заканчивается недоверенным корневым сертификатом.");
}

// The neutral language follows LC_MESSAGES; the locale is built into the program's scratch
// directory (once, however often the test runs) so the test needs no system-wide locale. The
// language is settled once per process, so the check runs in a freshly started copy of this program
// and leaves this one's answer alone.
TEST(ErrorMessage, NeutralLanguageFollowsProcessLocale) {
    // The copy started for the check finds the locale through the environment it inherits.
    const char* built = std::getenv("TRV_TEST_RU_LOCALE");
    std::string dir = built != nullptr ? built : trv_test::scratch_dir() + "/locale";
    if (built == nullptr) {
        std::string cmd = "mkdir -p " + dir + " && localedef -i ru_RU -f UTF-8 " + dir +
                          "/ru_RU.UTF-8 >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) {
            GTEST_SKIP() << "cannot build the ru_RU locale here";
        }
        setenv("TRV_TEST_RU_LOCALE", dir.c_str(), 1);
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("LOCPATH", dir.c_str(), 1);
            bool ok = setlocale(LC_MESSAGES, "ru_RU.UTF-8") != nullptr &&
                      W(GetErrorMessage((int)0x80880230, 0)) == kStoreRu &&
                      W(GetErrorMessage((int)NTE_BAD_SIGNATURE, 0)) == L"Подпись неверна.";
            // The answer is kept for the life of the process.
            setlocale(LC_MESSAGES, "C");
            ok = ok && W(GetErrorMessage((int)0x80880230, 0)) == kStoreRu &&
                 W(GetErrorMessage((int)0x80880230, 0x0407)) == kStoreEn;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ErrorMessage, NeutralLanguageInCLocaleIsEnglish) {
    EXPECT_EQ(W(GetErrorMessage((int)0x80880230, 0)), kStoreEn);
}

TEST(HexDump, IsPrintForHexBounds) {
    EXPECT_FALSE(IsPrintForHex(32));
    EXPECT_TRUE(IsPrintForHex(33));
    EXPECT_TRUE(IsPrintForHex(126));
    EXPECT_FALSE(IsPrintForHex(127));
    EXPECT_FALSE(IsPrintForHex(0));
    EXPECT_FALSE(IsPrintForHex(200));
}

TEST(HexDump, Layout) {
    auto dump = [](std::initializer_list<unsigned char> bytes) {
        std::vector<unsigned char> v(bytes);
        return A(GetFormattedHexString(Trovane::CBlob(v.data(), v.size())));
    };
    EXPECT_EQ(dump({}), "");
    EXPECT_EQ(dump({'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'}),
              "41 42 43 44 45 46 47 48     ABCDEFGH\n");
    std::string nine = dump({0x00, 0x20, 0x7F, 'a', 'b', 'c', 'd', 'e', 'z'});
    EXPECT_EQ(nine,
              "00 20 7F 61 62 63 64 65     ...abcde\n"
              "7A " +
                  std::string(21, ' ') + "    z\n");
}

TEST(RadixConversion, AppendsToTheResult) {
    struct Case {
        bool toHex;
        const char* input;
        const char* before;
        int status;
        const char* after;
    } cases[] = {
        {true, "255", "", 0, "0xFF"},
        {true, "255", "0xFF", 0, "0xFF0xFF"},
        {false, "0x0100", "", 0, "256"},
        {false, "0x0100", "n=", 0, "n=256"},
        {true, "0", "", 0, "0x0"},
        {false, "0xFFFFFFFFFFFFFFFFFFFFFFFF", "", 0, "79228162514264337593543950335"},
        {true, "12a", "keep", -1, "keep"},
        {false, "0xZZ", "keep", -1, "keep"},
        {true, "", "keep", -1, "keep"},
    };
    for (const auto& c : cases) {
        ATL::CStringA result(c.before);
        int status =
            c.toHex ? ConvertDecimalToHex(c.input, result) : ConvertHexToDecimal(c.input, result);
        if (c.status == 0) {
            EXPECT_EQ(status, 0) << c.input;
        } else {
            EXPECT_NE(status, 0) << c.input;
        }
        EXPECT_EQ(A(result), c.after) << c.input;
    }
}

TEST(RadixConversion, RefusesNumbersBeyondTheMagnitudeBuffer) {
    std::string huge = "0x" + std::string(2 * 300, 'F');
    ATL::CStringA result("keep");
    EXPECT_NE(ConvertHexToDecimal(huge.c_str(), result), 0);
    EXPECT_EQ(A(result), "keep");
    std::string fits = "0x" + std::string(2 * 200, 'F');
    EXPECT_EQ(ConvertHexToDecimal(fits.c_str(), result), 0);
}

TEST(TraceContexts, OpenedAtLoadTimeAndClosedByTheInitializer) {
    // Tracing is off by default; the contexts exist nevertheless and are not traced into.
    for (TSupportDbContext_* ctx :
         {tsp_db_ctx, ocsp_db_ctx, cades_db_ctx, ades_db_ctx, xades_db_ctx}) {
        EXPECT_NE(ctx, nullptr);
        EXPECT_FALSE(support_print_is(ctx, 8));
    }
}

TEST(TraceContexts, InitializerOpensAndClosesItsVariable) {
    ASSERT_EQ(support_registry_set_long("\\config\\trace\\unit\\Level", 8), 0);
    TSupportDbContext_* ctx = nullptr;
    {
        DbTraceInitializer outer("unit", ctx, 0, 0x7F);
        ASSERT_NE(ctx, nullptr);
        EXPECT_TRUE(support_print_is(ctx, 8));
        {
            // A second initialiser on the same variable closes the first context, not leaks it.
            DbTraceInitializer inner("unit", ctx, 0, 0x7F);
            EXPECT_NE(ctx, nullptr);
        }
        EXPECT_EQ(ctx, nullptr);
    }
    EXPECT_EQ(ctx, nullptr);
}

// Values kept by their exact bytes: encodings of one length that share their last octets (a
// value's signature or hashes) are still told apart by every octet, and a full store lets go of
// the value found or kept longest ago.
namespace {

Trovane::CBlob BytesOf(const std::string& s) {
    return Trovane::CBlob(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

// Run for each way an entry holds its key: a copy, or bytes shared with their owner.
template <class Bytes>
void FindsByEveryOctetAndLetsTheLeastRecentlyUsedGo() {
    Trovane::CDecodedOnce<int, 3, Bytes> kept;
    auto bytes = BytesOf;
    int v = 0;
    EXPECT_FALSE(kept.find(bytes("anything"), v));
    kept.put(bytes("A-0123456789-tail"), 1);
    kept.put(bytes(""), 2);
    kept.put(bytes("xyz"), 3);
    struct Case {
        const char* bytes;
        bool found;
        int value;
    } cases[] = {
        {"A-0123456789-tail", true, 1},
        {"B-0123456789-tail", false, 0},
        {"A-0123456789-tai1", false, 0},
        {"A-0123456789-tail ", false, 0},
        {"", true, 2},
        {"xyz", true, 3},
        {"xy", false, 0},
        {"yz", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        v = 0;
        EXPECT_EQ(kept.find(bytes(c.bytes), v), c.found);
        EXPECT_EQ(v, c.value);
    }
    // Kept first but found since: the empty one, found longest ago, makes room.
    ASSERT_TRUE(kept.find(bytes("A-0123456789-tail"), v));
    ASSERT_TRUE(kept.find(bytes("xyz"), v));
    kept.put(bytes("new"), 4);
    EXPECT_FALSE(kept.find(bytes(""), v));
    EXPECT_TRUE(kept.find(bytes("A-0123456789-tail"), v) && v == 1);
    EXPECT_TRUE(kept.find(bytes("new"), v) && v == 4);
    // Too large to keep: nothing is kept, nothing is let go.
    kept.put(Trovane::CBlob(size_t(64 * 1024 + 1)), 5);
    EXPECT_TRUE(kept.find(bytes("xyz"), v) && v == 3);
}

}  // namespace

TEST(DecodedOnce, FindsByEveryOctetAndLetsTheLeastRecentlyUsedGo) {
    {
        SCOPED_TRACE("copied keys");
        FindsByEveryOctetAndLetsTheLeastRecentlyUsedGo<Trovane::CBlob>();
    }
    {
        SCOPED_TRACE("shared keys");
        FindsByEveryOctetAndLetsTheLeastRecentlyUsedGo<std::shared_ptr<const Trovane::CBlob>>();
    }
}

// A value kept with its owner's bytes shares them: nothing is copied, the entry outlives the
// owner's hold and is still found by content; no bytes or too many are not kept.
TEST(DecodedOnce, KeptBytesAreTheOwnersAndFoundByContent) {
    Trovane::CDecodedOnce<int, 2, std::shared_ptr<const Trovane::CBlob>> kept;
    auto owner = std::make_shared<const Trovane::CBlob>(BytesOf("a token's bytes"));
    kept.keep(owner, 7);
    EXPECT_EQ(owner.use_count(), 2);
    owner.reset();
    int v = 0;
    EXPECT_TRUE(kept.find(BytesOf("a token's bytes"), v) && v == 7);
    EXPECT_FALSE(kept.find(BytesOf("a token's byte"), v));
    kept.keep(nullptr, 8);
    auto large = std::make_shared<const Trovane::CBlob>(size_t(64 * 1024 + 1));
    kept.keep(large, 9);
    EXPECT_EQ(large.use_count(), 1);
    EXPECT_FALSE(kept.find(*large, v));
    EXPECT_TRUE(kept.find(BytesOf("a token's bytes"), v) && v == 7);
}

// Bytes are met before only after a first call noted them: a stream of encodings each met once
// answers false every time (a caller keeping only what it met before keeps none of them), the
// same bytes again answer true from their second meeting on, from another buffer too, and a
// noted encoding is forgotten only after twice the store's capacity of others.
TEST(DecodedOnce, BytesAreMetBeforeFromTheirSecondMeeting) {
    Trovane::CDecodedOnce<int, 3, std::shared_ptr<const Trovane::CBlob>> kept;
    auto met = [&](const std::string& s) {
        Trovane::CBlob b = BytesOf(s);
        return kept.metBefore(b.pbData(), b.cbData());
    };
    for (int i = 0; i < 20; ++i) {
        EXPECT_FALSE(met("token, signature " + std::to_string(i))) << i;
    }
    EXPECT_FALSE(met("a token's bytes"));
    EXPECT_TRUE(met("a token's bytes"));
    EXPECT_TRUE(met("a token's bytes"));
    EXPECT_FALSE(met("a token's byte"));   // another size
    EXPECT_FALSE(met("a token's bytez"));  // the same size, other last octets
    EXPECT_TRUE(met("A token's bytes"));   // the same size and last octets: taken for met
    EXPECT_FALSE(met(""));
    EXPECT_TRUE(met(""));
    // Three others noted since "a token's bytes"; three more make six and push it out.
    EXPECT_TRUE(met("a token's bytes"));
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(met("other-" + std::to_string(i)));
    }
    EXPECT_FALSE(met("a token's bytes"));
    EXPECT_TRUE(met("a token's bytes"));
}
