/*
 * Exercises a typed key-value store whose backslash paths ignore letter case and which can be
 * filled from a text configuration file. A test usually writes that file through the fixture's
 * load, then reads, sets or deletes values by path and checks the status code as well as the
 * output. Changes live in process memory until a save writes them to the file, and a reload
 * replaces memory with the file's content. Later tests share the store between threads, so a read
 * must follow both the path's text and the latest change.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support_fixture.h"
#include "win32/win32.h"

namespace {

using Registry = SupportTest;

// Sample file that packs the accepted spellings together: spaces around the equals sign or none,
// decimal and negative hex numbers, upper-case type words, CRLF line ends, a blank line, and a
// padded section header in mixed case. A # starts a comment at the head of a line but is data
// inside a value. Quotes keep outer spaces and allow escapes. Repeating a name with multi appends
// to its list, while an empty multi makes a list with no items. Several tests depend on these
// exact values.
const char kPolicy[] =
    "# administrator policy\n"
    "[\\config\\cades\\tsppolicy]\n"
    "StampAccuracy = long:180000\n"
    "NonceLength=long:-0x10\n"
    "UseNonceByDefault = bool:true\n"
    "DisableNonce = bool:Off\n"
    "DefaultTSPURL = string:http://tsa.example/tsp#frag\n"
    "DefaultPolicyID = string:\"  1.2.3 \\\"x\\\"\\t\"\n"
    "AllowedTSPs = multi:http://a.example\n"
    "AllowedTSPs = multi:http://b.example\n"
    "HashAlgsDenied = multi:\n"
    "\r\n"
    "   [ \\config\\CAdES ]   \r\n"
    "ProviderTypeStrictMode = LONG:1\r\n"
    "[\\CRYPTOGRAPHY\\OID\\EncodingType 0\\CertDllCreateCertificateChainEngine\\Config]\n"
    "ChainUrlRetrievalTimeoutMilliseconds = long:30000\n";

// Reads the same values through a lower-case and a mixed-case prefix, so section and value names
// are both matched without regard to case.
TEST_F(Registry, EveryTypeInBothLetterCases) {
    ASSERT_EQ(load(kPolicy), 0);
    for (const char* key : {"\\config\\cades\\tsppolicy\\", "\\CONFIG\\CAdES\\TSPPolicy\\"}) {
        std::string k = key;
        long n = 0;
        EXPECT_EQ(support_registry_get_long((k + "StampAccuracy").c_str(), &n), 0);
        EXPECT_EQ(n, 180000);
        // The file says -0x10, which is -16: the sign goes before the hex prefix.
        EXPECT_EQ(support_registry_get_long((k + "noncelength").c_str(), &n), 0);
        EXPECT_EQ(n, -16);
        int b = -1;
        EXPECT_EQ(support_registry_get_bool((k + "UseNonceByDefault").c_str(), &b), 0);
        EXPECT_EQ(b, 1);
        EXPECT_EQ(support_registry_get_bool((k + "DisableNonce").c_str(), &b), 0);
        EXPECT_EQ(b, 0);

        char buf[64];
        size_t len = sizeof buf;
        EXPECT_EQ(support_registry_get_string((k + "DefaultTSPURL").c_str(), &len, buf), 0);
        EXPECT_EQ(std::string(buf), "http://tsa.example/tsp#frag");
        // The length leaves out the NUL: 27 characters, including the "#frag" that a comment rule
        // applied inside values would have cut off.
        EXPECT_EQ(len, 27u);
        len = sizeof buf;
        EXPECT_EQ(support_registry_get_string((k + "DefaultPolicyID").c_str(), &len, buf), 0);
        // The two leading spaces survive because the value is quoted, and the escapes become a
        // real quote and a real tab.
        EXPECT_EQ(std::string(buf, len), "  1.2.3 \"x\"\t");

        len = sizeof buf;
        EXPECT_EQ(support_registry_get_multi_string((k + "AllowedTSPs").c_str(), &len, buf), 0);
        // Each address is 16 characters plus its NUL, so two items take 34, which is the reported
        // length. The comparison takes one more byte, 35, to check the NUL that closes the list.
        EXPECT_EQ(std::string(buf, len + 1),
                  std::string("http://a.example\0http://b.example\0\0", 35));
        len = sizeof buf;
        // An empty list exists and reads with status 0, unlike a value that is absent; the buffer
        // then holds just the closing NUL.
        EXPECT_EQ(support_registry_get_multi_string((k + "HashAlgsDenied").c_str(), &len, buf), 0);
        EXPECT_EQ(len, 0u);
        EXPECT_EQ(buf[0], '\0');
    }
    long strict = 0;
    // Written under a header with inner spaces, CRLF ends and the type in capitals; none of these
    // may leak into the name or the number.
    EXPECT_EQ(support_registry_get_long("\\config\\cades\\ProviderTypeStrictMode", &strict), 0);
    EXPECT_EQ(strict, 1);
    long timeout = 0;
    // A path component may contain a space, as "encodingtype 0" does, although one at either end
    // of a component is refused.
    EXPECT_EQ(support_registry_get_long("\\cryptography\\oid\\encodingtype 0\\"
                                        "CertDllCreateCertificateChainEngine\\Config\\"
                                        "ChainUrlRetrievalTimeoutMilliseconds",
                                        &timeout),
              0);
    EXPECT_EQ(timeout, 30000);
}

// A value of another type is reported exactly like an absent one, so callers can fall back to a
// default they stored in the output beforehand.
TEST_F(Registry, WrongTypeAndMissingReadAsMissingAndChangeNothing) {
    ASSERT_EQ(load(kPolicy), 0);
    const char* number = "\\config\\cades\\tsppolicy\\StampAccuracy";
    const char* text = "\\config\\cades\\tsppolicy\\DefaultTSPURL";
    // Sentinels: 7 is neither a stored number nor a normalised bool, so a write to the outputs
    // would show up below.
    long n = 7;
    int b = 7;
    char buf[8] = "keep";
    size_t len = sizeof buf;
    EXPECT_EQ(support_registry_get_long(text, &n), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(support_registry_get_bool(number, &b), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(support_registry_get_string(number, &len, buf), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(support_registry_get_multi_string(text, &len, buf), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(support_registry_get_long("\\config\\cades\\tsppolicy\\Missing", &n),
              ERROR_FILE_NOT_FOUND);
    // The returned status is also left as the thread's last error, here by the read just above.
    EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(n, 7);
    EXPECT_EQ(b, 7);
    // Even the length stays at the caller's 8; a type mismatch must not be taken for a size query.
    EXPECT_EQ(len, sizeof buf);
    EXPECT_STREQ(buf, "keep");
}

// A null buffer asks for the size, a buffer that is too small gets ERROR_MORE_DATA and stays
// untouched, and one that fits is filled. The length passed in must have room for the NUL, but the
// length handed back leaves it out, so a caller allocates one more than the query returned.
TEST_F(Registry, StringBufferProtocol) {
    ASSERT_EQ(support_registry_set_string("\\a\\s", "hello"), 0);
    size_t len = 0;
    EXPECT_EQ(support_registry_get_string("\\a\\s", &len, nullptr), 0);
    EXPECT_EQ(len, 5u);

    char buf[8] = "#######";
    len = 5;  // no room for the NUL
    EXPECT_EQ(support_registry_get_string("\\a\\s", &len, buf), ERROR_MORE_DATA);
    EXPECT_EQ(len, 5u);
    EXPECT_STREQ(buf, "#######");
    len = 6;
    EXPECT_EQ(support_registry_get_string("\\a\\s", &len, buf), 0);
    EXPECT_STREQ(buf, "hello");
    EXPECT_EQ(len, 5u);

    // The literal's own terminator supplies the second NUL that ends the list, so the setter can
    // find the end without being given a length.
    ASSERT_EQ(support_registry_set_multi_string("\\a\\m", "x\0yz\0"), 0);
    len = 0;
    EXPECT_EQ(support_registry_get_multi_string("\\a\\m", &len, nullptr), 0);
    EXPECT_EQ(len, 5u);  // "x\0yz\0", the final extra NUL not counted
    // The reported 5 is one short of what the read needs: 2 bytes for "x", 3 for "yz" and 1 to
    // close the list make 6.
    len = 5;
    buf[0] = '#';
    EXPECT_EQ(support_registry_get_multi_string("\\a\\m", &len, buf), ERROR_MORE_DATA);
    EXPECT_EQ(buf[0], '#');
    len = 6;
    EXPECT_EQ(support_registry_get_multi_string("\\a\\m", &len, buf), 0);
    EXPECT_EQ(std::string(buf, 6), std::string("x\0yz\0\0", 6));

    // Without a length pointer there is no capacity to check against, so the call is refused
    // although the value exists.
    EXPECT_EQ(support_registry_get_string("\\a\\s", nullptr, buf), ERROR_INVALID_PARAMETER);
}

TEST_F(Registry, BadPathsAreRefused) {
    // In order: empty, no leading backslash, no component, an empty component, a trailing
    // backslash, a space at the start or end of a component, characters that have a meaning in the
    // file format, a tab, an overlong encoding of NUL, and a byte that cannot occur in UTF-8.
    const char* paths[] = {
        "",          "config\\x",     "\\",        "\\config\\\\x", "\\config\\x\\",
        "\\a\\ x",   "\\a\\x ",       "\\a\\x=y",  "\\a\\[x]",      "\\a\\#x",
        "\\a\\x\ty", "\\a\\\xC0\x80", "\\a\\\xFF",
    };
    for (const char* p : paths) {
        long n = 1;
        EXPECT_EQ(support_registry_get_long(p, &n), ERROR_INVALID_PARAMETER) << p;
        // The setter applies the same rules as the getter, so a value cannot be stored under a
        // path that no read could reach.
        EXPECT_EQ(support_registry_set_long(p, 5), ERROR_INVALID_PARAMETER) << p;
    }
    EXPECT_EQ(support_registry_get_long(nullptr, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(support_registry_set_string("\\a\\b", nullptr), ERROR_INVALID_PARAMETER);
    // The first two bytes of a three-byte sequence: values must be whole UTF-8 too, not just
    // paths.
    EXPECT_EQ(support_registry_set_string("\\a\\b", "\xE2\x82"), ERROR_INVALID_PARAMETER);
    // The leading backslash counts towards the limit, so this path is exactly
    // SUPPORT_REGISTRY_MAX_PATH bytes long and accepted; one more letter is refused.
    std::string longest = "\\" + std::string(SUPPORT_REGISTRY_MAX_PATH - 1, 'a');
    EXPECT_EQ(support_registry_set_long(longest.c_str(), 1), 0);
    EXPECT_EQ(support_registry_set_long((longest + "a").c_str(), 1), ERROR_INVALID_PARAMETER);
}

TEST_F(Registry, SettersDeletersAndClear) {
    EXPECT_EQ(support_registry_set_long("\\config\\CAdES\\X", 42), 0);
    long n = 0;
    EXPECT_EQ(support_registry_get_long("\\config\\cades\\x", &n), 0);
    EXPECT_EQ(n, 42);
    // Any nonzero argument is stored as true, so 5 reads back as 1. The path differs from the
    // first set in letter case yet replaces that value, and the old type goes with it.
    EXPECT_EQ(support_registry_set_bool("\\config\\cades\\x", 5), 0);  // replaces, new type
    int b = 0;
    EXPECT_EQ(support_registry_get_long("\\config\\cades\\x", &n), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(support_registry_get_bool("\\config\\cades\\x", &b), 0);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(support_registry_delete_value("\\CONFIG\\cades\\X"), 0);
    // Deleting twice tells the caller that nothing was there the second time.
    EXPECT_EQ(support_registry_delete_value("\\config\\cades\\x"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(support_registry_set_long("\\k\\y", 1), 0);
    EXPECT_EQ(support_registry_clear(), 0);
    EXPECT_EQ(support_registry_get_long("\\k\\y", &n), ERROR_FILE_NOT_FOUND);
}

// A thread's reads are answered by the path's text, whatever buffer holds it: a caller that
// writes another path into the same buffer reads that path's value, and paths read earlier keep
// their own values however many other paths were read since.
TEST_F(Registry, ReadsFollowThePathTextNotItsBuffer) {
    ASSERT_EQ(load("[\\k]\nA = long:1\nB = long:2\nC = bool:yes\n"), 0);
    // A hundred further paths, enough to push earlier reads out of a small per-thread memory of
    // recent lookups, if one is used.
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(support_registry_set_long(("\\many\\v" + std::to_string(i)).c_str(), i), 0);
    }
    // One buffer reused for every listed path, so its address stays the same while the text
    // changes.
    char path[16];
    const struct {
        const char* path;
        int status;
        long value;
    } reads[] = {
        {"\\k\\A", 0, 1},
        {"\\k\\B", 0, 2},
        {"\\K\\a", 0, 1},
        {"\\k\\C", ERROR_FILE_NOT_FOUND, -1},
        {"\\k\\D", ERROR_FILE_NOT_FOUND, -1},
        {"\\k\\", ERROR_INVALID_PARAMETER, -1},
    };
    // The second round repeats the reads after a hundred others have come between, failures
    // included: a remembered result must keep its status as well as its value.
    for (int round = 0; round < 2; ++round) {
        for (const auto& r : reads) {
            SCOPED_TRACE(r.path);
            std::snprintf(path, sizeof path, "%s", r.path);
            long n = -1;
            EXPECT_EQ(support_registry_get_long(path, &n), r.status);
            // A failed read leaves n at -1, whether the value is a bool, absent, or named by a
            // malformed path.
            EXPECT_EQ(n, r.value);
        }
        for (int i = 0; i < 100; ++i) {
            long n = -1;
            ASSERT_EQ(support_registry_get_long(("\\MANY\\v" + std::to_string(i)).c_str(), &n), 0);
            ASSERT_EQ(n, i);
        }
    }
}

TEST_F(Registry, ChangesStayInMemoryUntilSaved) {
    ASSERT_EQ(load("[\\k]\nA = long:1\n"), 0);
    EXPECT_EQ(support_registry_set_long("\\k\\A", 2), 0);
    // The file still says 1, so reloading drops the 2 that was set in memory but not saved.
    EXPECT_EQ(support_registry_reload(), 0);
    long n = 0;
    EXPECT_EQ(support_registry_get_long("\\k\\a", &n), 0);
    EXPECT_EQ(n, 1);
}

TEST_F(Registry, SaveWritesWhatReloadReadsBack) {
    ASSERT_EQ(load(kPolicy), 0);
    // Picked to need quoting and escaping: a leading space, a quote, a backslash, a control
    // character, a newline and a trailing carriage return. Written bare, these would be trimmed or
    // would break the line.
    ASSERT_EQ(support_registry_set_string("\\Other\\Odd", " \"lead\\ \x01\nline\r"), 0);
    ASSERT_EQ(support_registry_set_multi_string("\\Other\\List", "\" q\0plain # not a comment\0"),
              0);
    // The smallest long is spelt as a subtraction because 9223372036854775808 does not fit a long,
    // so it cannot simply be negated in the source.
    ASSERT_EQ(support_registry_set_long("\\Other\\Min", -9223372036854775807L - 1), 0);
    ASSERT_EQ(support_registry_save(), 0);
    std::string saved = read_file(config_path());
    ASSERT_EQ(support_registry_reload(), 0);
    ASSERT_EQ(support_registry_save(), 0);
    // Saving what was just reloaded must give the same bytes, so the written form is stable and
    // loses nothing between the two saves.
    EXPECT_EQ(read_file(config_path()), saved);

    char buf[64];
    size_t len = sizeof buf;
    EXPECT_EQ(support_registry_get_string("\\other\\odd", &len, buf), 0);
    EXPECT_EQ(std::string(buf, len), " \"lead\\ \x01\nline\r");
    len = sizeof buf;
    EXPECT_EQ(support_registry_get_multi_string("\\other\\list", &len, buf), 0);
    // 26 bytes: 3 characters and a NUL, then 21 and a NUL. The # and the leading quote come back
    // as plain data.
    EXPECT_EQ(std::string(buf, len), std::string("\" q\0plain # not a comment\0", 26));
    long n = 0;
    EXPECT_EQ(support_registry_get_long("\\other\\min", &n), 0);
    EXPECT_EQ(n, -9223372036854775807L - 1);
    len = sizeof buf;
    EXPECT_EQ(
        support_registry_get_multi_string("\\config\\cades\\tsppolicy\\HashAlgsDenied", &len, buf),
        0);
    // The empty list is still present after the saves; it must not vanish for having no items.
    EXPECT_EQ(len, 0u);
}

TEST_F(Registry, MalformedFileNamesTheLineAndLoadsNothing) {
    struct Case {
        const char* name;
        // A std::string rather than a pointer, so the case with a NUL inside can pass its full 20
        // bytes; a plain literal would end at the NUL.
        std::string text;
        int line;
    } cases[] = {
        {"value before a section", "A = long:1\n", 1},
        {"no equals sign", "[\\k]\n\njunk\n", 3},
        {"no type", "[\\k]\nA = 1\n", 2},
        {"unknown type", "[\\k]\nA = dword:1\n", 2},
        {"bad long", "[\\k]\nA = long:12x\n", 2},
        {"long overflow", "[\\k]\nA = long:9223372036854775808\n", 2},
        {"empty long", "[\\k]\nA = long:\n", 2},
        {"bad bool", "[\\k]\nA = bool:maybe\n", 2},
        {"twice", "[\\k]\nA = long:1\n[\\K]\na = long:2\n", 4},
        {"list then string", "[\\k]\nA = multi:x\nA = string:y\n", 3},
        {"string then list", "[\\k]\nA = string:y\nA = multi:x\n", 3},
        {"unterminated quote", "[\\k]\nA = string:\"abc\n", 2},
        {"text after quote", "[\\k]\nA = string:\"abc\" d\n", 2},
        {"bad escape", "[\\k]\nA = string:\"a\\q\"\n", 2},
        {"nul escape", "[\\k]\nA = string:\"a\\x00\"\n", 2},
        {"bad section", "[\\k\\]\n", 1},
        {"section without backslash", "[k]\n", 1},
        {"unclosed section", "[\\k\n", 1},
        {"bad name", "[\\k]\nA[1] = long:1\n", 2},
        {"empty component in a name", "[\\k]\nA\\\\B = long:1\n", 2},
        {"empty name", "[\\k]\n = long:1\n", 2},
        {"invalid utf-8", "[\\k]\nA = string:ok\nB = string:\xC3\x28\n", 3},
        {"nul byte", std::string("[\\k]\nA = string:a\0b\n", 20), 2},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        CSP_SetLastError(0);
        // A well-formed section follows the bad line, so the lookup of its value below proves that
        // loading is all or nothing.
        EXPECT_EQ(load(c.text + "[\\keep]\nOk = long:1\n"), c.line) << c.name;
        EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_BAD_FORMAT) << c.name;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("trovane.conf:" + std::to_string(c.line) + ":"), std::string::npos)
            << c.name << ": " << err;
        long n = 0;
        EXPECT_EQ(support_registry_get_long("\\keep\\Ok", &n), ERROR_FILE_NOT_FOUND) << c.name;
    }
}

// A configuration "file" that is a directory, a named pipe or a link is refused at once: reading
// never waits for a writer that may not come, and never follows a link out of the home.
TEST_F(Registry, AFileThatIsNotRegularIsRefusedWithoutWaiting) {
    std::string target = trv_test::home() + "/elsewhere.conf";
    // The link's target is a valid file, so following the link would succeed and make the value
    // readable. The temporary stream closes at the end of the statement, which puts the text on
    // disk.
    std::ofstream(target) << "[\\k]\na = long:1\n";
    for (const char* kind : {"pipe", "dir", "link"}) {
        // Clears the pipe or link of the previous round; a directory is taken away by the rmdir at
        // the end of the loop.
        std::remove(config_path().c_str());
        int made = kind[0] == 'p'   ? mkfifo(config_path().c_str(), 0600)
                   : kind[0] == 'd' ? mkdir(config_path().c_str(), 0700)
                                    : symlink(target.c_str(), config_path().c_str());
        ASSERT_EQ(made, 0) << kind;
        testing::internal::CaptureStderr();
        CSP_SetLastError(0);
        // -1 means the file could not be read at all, distinct from the positive line number of a
        // syntax error.
        EXPECT_EQ(support_registry_reload(), -1) << kind;
        EXPECT_NE(CSP_GetLastError(), 0u);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("trovane.conf"), std::string::npos) << err;
        long n = 0;
        EXPECT_EQ(support_registry_get_long("\\k\\a", &n), ERROR_FILE_NOT_FOUND) << kind;
        rmdir(config_path().c_str());
    }
    std::remove(target.c_str());
}

// A thread that read a value before reads every change another thread makes afterwards: what it
// read is not kept past a change.
TEST_F(Registry, AReaderSeesEachChangeOfAnotherThread) {
    ASSERT_EQ(load("[\\k]\nA = long:1\n"), 0);
    struct Step {
        const char* what;
        std::function<int()> change;
        int status;  // of the read after it
        long value;
    };
    // The steps build on each other. Setting \k\b must leave \k\a at 2, the reload brings back 1
    // from the file, and a failed read shows 0 because n is reset before it.
    const Step steps[] = {
        {"set", [] { return support_registry_set_long("\\k\\a", 2); }, 0, 2},
        {"set of another value", [] { return support_registry_set_long("\\k\\b", 7); }, 0, 2},
        {"delete", [] { return support_registry_delete_value("\\K\\A"); }, ERROR_FILE_NOT_FOUND, 0},
        {"reload", [] { return support_registry_reload(); }, 0, 1},
        {"clear", [] { return support_registry_clear(); }, ERROR_FILE_NOT_FOUND, 0},
    };
    long n = 0;
    // This first read gives the main thread something it could wrongly hold on to.
    ASSERT_EQ(support_registry_get_long("\\k\\a", &n), 0);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        int changed = -1;
        // The join finishes the change before the read starts, so an old value would be a stale
        // one and not a matter of timing.
        std::thread([&] { changed = step.change(); }).join();
        ASSERT_EQ(changed, 0);
        n = 0;
        EXPECT_EQ(support_registry_get_long("\\k\\a", &n), step.status);
        EXPECT_EQ(n, step.value);
    }
}

TEST_F(Registry, ConcurrentReadersAndWriters) {
    ASSERT_EQ(load("[\\k]\nA = long:5\n"), 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            // Each thread writes a path of its own, so it must read back exactly the i it just set
            // while the others change the store around it. The shared value has no writer and must
            // stay 5.
            std::string own = "\\t\\v" + std::to_string(t);
            for (int i = 0; i < 500; ++i) {
                long n = 0;
                ASSERT_EQ(support_registry_get_long("\\K\\a", &n), 0);
                ASSERT_EQ(n, 5);
                ASSERT_EQ(support_registry_set_long(own.c_str(), i), 0);
                ASSERT_EQ(support_registry_get_long(own.c_str(), &n), 0);
                ASSERT_EQ(n, i);
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
}

// Saves from several threads each succeed, and the file always holds one whole store: the last
// save's, never a mix of two.
TEST_F(Registry, ConcurrentSavesLeaveOneWholeFile) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            std::string own = "\\t\\v" + std::to_string(t);
            for (int i = 0; i < 100; ++i) {
                // The set comes before the save, so each thread's 99 is in memory before its final
                // save. Whichever save comes last therefore holds all four.
                ASSERT_EQ(support_registry_set_long(own.c_str(), i), 0);
                ASSERT_EQ(support_registry_save(), 0) << CSP_GetLastError();
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    // Reloading replaces memory with the file, so the checks below judge what was saved and not
    // what the threads left in memory.
    ASSERT_EQ(support_registry_reload(), 0);
    for (int t = 0; t < 4; ++t) {
        long n = 0;
        EXPECT_EQ(support_registry_get_long(("\\t\\v" + std::to_string(t)).c_str(), &n), 0);
        EXPECT_EQ(n, 99);
    }
}

}  // namespace
