/*
 * Exercises the trace output of the support library: a context is opened by name, asked whether a
 * level is on, printed through and closed. Level and File come from the registry store, under the
 * context's own key or the shared trace key, and take effect on contexts that are already open. A
 * line goes to a file in the home directory, or to stderr when no usable file is set. The
 * remaining tests cover printf-style formatting, closing a context while other threads use it, and
 * tracing during program start and exit.
 */
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/home.h"
#include "support_fixture.h"
#include "win32/win32.h"

namespace {

using Trace = SupportTest;

// Prints one line at level 8 the way the library's trace macros do.
void trace_line(TSupportDbContext_* ctx, const char* text) {
    // The level is asked first because the print call takes no level of its own. The literals
    // after the format are what the line shows as "DoWork:120:", and the text and 7 fill the
    // format.
    if (ctx != nullptr && support_print_is(ctx, 8)) {
        support_cprint_print_(ctx, "%s(%d)\n", "", 120, "DoWork", text, 7);
    }
}

TEST_F(Trace, OffByDefaultAndTurnedOnThroughTheStore) {
    TSupportDbContext_* ctx = support_print_init(nullptr, "tsp", 0, 127);
    ASSERT_NE(ctx, nullptr);
    EXPECT_FALSE(support_print_is(ctx, 8));

    // File alone does not enable anything: without a Level the context stays silent.
    ASSERT_EQ(support_registry_set_string("\\config\\trace\\tsp\\File", "tsp.log"), 0);
    trace_line(ctx, "before");  // Level still missing: nothing
    ASSERT_EQ(support_registry_set_long("\\config\\Trace\\TSP\\Level", 8), 0);
    EXPECT_TRUE(support_print_is(ctx, 8));
    // Level 8 does not include level 1, so the setting is not a threshold below which everything
    // prints.
    EXPECT_FALSE(support_print_is(ctx, 1));
    trace_line(ctx, "first");
    // Windows-style specifiers: %S and %ws take wide strings and %I64d a 64-bit number. The format
    // has no newline, yet the line in the log ends with one. The "pfx" argument appears before the
    // function name.
    support_cprint_print_(ctx, "wide %S and %ws, %lu %08x %I64d", "pfx", 9, "Other", L"\x0416",
                          L"w", 5ul, 0xABu, (long long)-3);

    ASSERT_EQ(support_registry_delete_value("\\config\\trace\\tsp\\Level"), 0);
    EXPECT_FALSE(support_print_is(ctx, 8));
    trace_line(ctx, "after");

    // The log is read while the context is still open, so lines must reach the file without
    // waiting for a close.
    std::string log = read_file(trv_test::home() + "/tsp.log");
    EXPECT_EQ(log.find("before"), std::string::npos);
    EXPECT_EQ(log.find("after"), std::string::npos);
    size_t first = log.find("first(7)\n");
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.rfind("tsp ", 0), 0u) << "a line starts with the context name";
    EXPECT_NE(log.find(" DoWork:120: first(7)\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" pfx Other:9: wide \xD0\x96 and w, 5 000000ab -3\n"), std::string::npos)
        << log;

    struct stat st {};
    ASSERT_EQ(stat((trv_test::home() + "/tsp.log").c_str(), &st), 0);
    // Only the owner may read or write the log.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    support_print_done(ctx);
}

TEST_F(Trace, FormatsLikePrintfWithWideStrings) {
    TSupportDbContext_* ctx = support_print_init(nullptr, "fmt", 0, 127);
    ASSERT_EQ(load("[\\config\\trace\\fmt]\nLevel = long:8\nFile = string:fmt.log\n"), 0);
    int count = 0;
    const wchar_t bad[] = {L'a', (wchar_t)0xD800, 0};
    // The stars take width 5 and precision 2 from the arguments, giving "   42" and "xy". A
    // negative precision counts as none, so "all" is printed whole.
    support_cprint_print_(ctx, "[%*d|%-4s|%.*s|%.*s]", "", 1, "f", 5, 42, "ab", 2, "xyz", -1,
                          "all");
    // 2.25 is exact in binary and the tie rounds to the even digit, hence "  2.2". %n prints
    // nothing, and its pointer is not written through.
    support_cprint_print_(ctx, "[%p|%zu|%c|%lc|%5.1f|%%|%n]", "", 2, "f", (void*)nullptr, (size_t)7,
                          'q', (wint_t)0x416, 2.25, &count);
    // Null strings print as "(null)". A lone surrogate cannot be encoded, so it becomes U+FFFD
    // while the letter before it is kept.
    support_cprint_print_(ctx, "[%s|%S|%ls]", "", 3, "f", (const char*)nullptr,
                          (const wchar_t*)nullptr, bad);
    std::string log = read_file(trv_test::home() + "/fmt.log");
    EXPECT_NE(log.find(":1: [   42|ab  |xy|all]\n"), std::string::npos) << log;
    EXPECT_NE(log.find(":2: [(nil)|7|q|\xD0\x96|  2.2|%|]\n"), std::string::npos) << log;
    EXPECT_NE(log.find(":3: [(null)|(null)|a\xEF\xBF\xBD]\n"), std::string::npos) << log;
    EXPECT_EQ(count, 0) << "%n never writes";
    support_print_done(ctx);
}

// Length modifiers reach the C library only as the argument was read, and a precision bounds what
// is read of a wide string, which then need not end with a NUL.
TEST_F(Trace, ModifiersAndWidePrecisionAreRespected) {
    TSupportDbContext_* ctx = support_print_init(nullptr, "mods", 0, 127);
    ASSERT_EQ(load("[\\config\\trace]\nLevel = long:8\nFile = string:mods.log\n"), 0);
    // Exactly two characters on the heap with no terminator, so reading a third would leave the
    // allocation.
    std::unique_ptr<wchar_t[]> unterminated(new wchar_t[2]{L'a', L'b'});
    // %hhu keeps the low byte of 300, which is 44, and %hd turns 70000 into 70000 - 65536 = 4464.
    // Wide precision counts output bytes: 3 bytes hold one two-byte character, and a second would
    // need 4, so one is printed.
    support_cprint_print_(ctx, "[%Ld|%qx|%hhu|%hd|%.2ls|%.3ls|%.*S|%wd]", "", 1, "f", -5LL,
                          0x10000000000LL, 300, 70000, unterminated.get(), L"\x0416\x0416", 1,
                          unterminated.get(), 12);
    std::string log = read_file(trv_test::home() + "/mods.log");
    EXPECT_NE(log.find(":1: [-5|10000000000|44|4464|ab|\xD0\x96|a|12]\n"), std::string::npos)
        << log;
    // %hC is a narrow character, as %hS is a narrow string.
    support_cprint_print_(ctx, "[%hC%hC|%hS]", "", 2, "f", (char)0xD0, (char)0x96, "n");
    log = read_file(trv_test::home() + "/mods.log");
    EXPECT_NE(log.find(":2: [\xD0\x96|n]\n"), std::string::npos) << log;
    support_print_done(ctx);
}

TEST_F(Trace, GlobalLevelAndStderr) {
    TSupportDbContext_* ctx = support_print_init(nullptr, "ocsp", 0, 127);
    // The context has no key of its own here, so the shared Level applies; with no File set
    // either, the line goes to stderr.
    ASSERT_EQ(load("[\\config\\trace]\nLevel = long:0x7F\n"), 0);
    EXPECT_TRUE(support_print_is(ctx, 8));
    testing::internal::CaptureStderr();
    trace_line(ctx, "to stderr");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("ocsp ", 0), 0u) << err;
    EXPECT_NE(err.find("to stderr(7)\n"), std::string::npos) << err;
    support_print_done(ctx);
}

TEST_F(Trace, AFileOutsideTheHomeIsNeverUsed) {
    TSupportDbContext_* ctx = support_print_init(nullptr, "cades", 0, 127);
    ASSERT_EQ(support_registry_set_long("\\config\\trace\\Level", 8), 0);
    // Parent steps, an absolute path and a subdirectory are all turned down as log names. The line
    // is not lost but falls back to stderr, and the checks after the loop confirm that no file
    // appeared outside the home.
    for (const char* file : {"../escape.log", "/tmp/trovane-escape.log", "..", "sub/x.log"}) {
        ASSERT_EQ(support_registry_set_string("\\config\\trace\\cades\\File", file), 0);
        testing::internal::CaptureStderr();
        trace_line(ctx, "contained");
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("contained"), std::string::npos) << file;
    }
    struct stat st {};
    EXPECT_NE(stat((trv_test::home() + "/../escape.log").c_str(), &st), 0);
    EXPECT_NE(stat("/tmp/trovane-escape.log", &st), 0);
    support_print_done(ctx);
}

// A trace file that is a named pipe with no reader is not waited for: the line goes to stderr.
TEST_F(Trace, APipeWithoutReaderIsNotWaitedFor) {
    TSupportDbContext_* ctx = support_print_init(nullptr, "pipe", 0, 127);
    // An ordinary open for writing on a named pipe blocks until a reader comes, which would hang
    // the traced program.
    ASSERT_EQ(mkfifo((trv_test::home() + "/pipe.log").c_str(), 0600), 0);
    ASSERT_EQ(load("[\\config\\trace]\nLevel = long:8\nFile = string:pipe.log\n"), 0);
    testing::internal::CaptureStderr();
    trace_line(ctx, "not lost");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("not lost(7)"), std::string::npos) << err;
    support_print_done(ctx);
}

// Static objects of a program are constructed before the platform library's (its objects come
// first in the link) and destroyed after them: the trace must work at both ends.
struct EarlyAndLateTracer {
    EarlyAndLateTracer() { opened_early = support_print_init(nullptr, "early", 0, 127); }
    ~EarlyAndLateTracer() {
        // In a normal run the destructor does nothing; the exit test sets the flag in its child
        // process.
        if (!trace_at_exit) {
            return;
        }
        // Covers both cases at exit: a context opened this late, and one kept open since before
        // main.
        TSupportDbContext_* late = support_print_init(nullptr, "late", 0, 127);
        trace_line(late, "after the statics");
        support_print_done(late);
        trace_line(opened_early, "closing early");
        support_print_done(opened_early);
    }
    TSupportDbContext_* opened_early = nullptr;
    bool trace_at_exit = false;
} g_early_and_late;

TEST_F(Trace, WorksBeforeAndAfterTheLibrarysStatics) {
    ASSERT_NE(g_early_and_late.opened_early, nullptr);
    // The statement runs in a child process, so its level and flag do not reach the other tests.
    // std::exit runs the static destructors there, and the pattern expects the late context's line
    // ahead of the early one's.
    EXPECT_EXIT(
        {
            support_registry_set_long("\\config\\trace\\Level", 8);
            g_early_and_late.trace_at_exit = true;
            std::exit(0);
        },
        testing::ExitedWithCode(0), "late .*after the statics\\(7\\)\n.*early .*closing early");
}

TEST_F(Trace, ThePlatformsOwnContextIsOpen) {
    // This context is opened by the library and shared, so the test uses it without closing it.
    ASSERT_NE(pkivalidator_db_ctx, nullptr);
    EXPECT_FALSE(support_print_is(pkivalidator_db_ctx, 8));
    ASSERT_EQ(support_registry_set_long("\\config\\trace\\pkivalidator\\Level", 8), 0);
    testing::internal::CaptureStderr();
    trace_line(pkivalidator_db_ctx, "policy");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("pkivalidator ", 0), 0u) << err;
}

TEST_F(Trace, ClosingWhileOtherThreadsPrintIsSafe) {
    ASSERT_EQ(load("[\\config\\trace]\nLevel = long:8\nFile = string:race.log\n"), 0);
    TSupportDbContext_* ctx = support_print_init(nullptr, "race", 0, 127);
    std::atomic<int> printed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                trace_line(ctx, "busy");
                ++printed;
            }
        });
    }
    // The counter goes up after a print returns, so at least 50 lines are written before the
    // close. That gives the lower bound below; 4 threads of 200 calls give the upper one, 800.
    while (printed < 50) {
        std::this_thread::yield();
    }
    // Closes the context while the threads still call with its pointer; from here on their calls
    // must simply print nothing.
    support_print_done(ctx);
    for (auto& th : threads) {
        th.join();
    }
    std::string log = read_file(trv_test::home() + "/race.log");
    size_t lines = 0;
    for (size_t at = 0; (at = log.find("race ", at)) != std::string::npos; ++at) {
        ++lines;
    }
    EXPECT_GE(lines, 50u);
    EXPECT_LE(lines, 800u);
    // The file ends with a newline, so the close did not cut the last line short.
    EXPECT_EQ(log.back(), '\n');
}

// A thread that traced through a context keeps what it found; a close on another thread still
// counts at its next call, and so does a context opened after it (perhaps at the same address).
TEST_F(Trace, AContextClosedElsewhereIsClosedForAThreadThatUsedIt) {
    ASSERT_EQ(support_registry_set_long("\\config\\trace\\Level", 8), 0);
    TSupportDbContext_* ctx = support_print_init(nullptr, "seen", 0, 127);
    ASSERT_NE(ctx, nullptr);
    // Hands the turn back and forth: 1 after the first answer, 2 once the context is closed, 3
    // after the second answer, 4 once a new context is open. The vector needs no lock because the
    // main thread reads it after the join.
    std::atomic<int> step{0};
    std::vector<bool> answers;
    std::thread user([&] {
        answers.push_back(support_print_is(ctx, 8) != 0);
        step = 1;
        while (step.load() != 2) {
            std::this_thread::yield();
        }
        answers.push_back(support_print_is(ctx, 8) != 0);
        step = 3;
        while (step.load() != 4) {
            std::this_thread::yield();
        }
        answers.push_back(support_print_is(ctx, 8) != 0);
    });
    while (step.load() != 1) {
        std::this_thread::yield();
    }
    support_print_done(ctx);
    step = 2;
    while (step.load() != 3) {
        std::this_thread::yield();
    }
    // Another context, which may take the freed one's place.
    TSupportDbContext_* again = support_print_init(nullptr, "seen", 0, 127);
    ASSERT_NE(again, nullptr);
    step = 4;
    user.join();
    // The third answer depends on the allocator: if the new context got the old address, the old
    // pointer names an open context again and the answer is true, otherwise false.
    EXPECT_EQ(answers, (std::vector<bool>{true, false, again == ctx}));
    support_print_done(again);
}

// The level is fully on, so the silence checked at the end comes from the contexts and not from
// the settings.
TEST_F(Trace, NullBadAndClosedContextsPrintNothing) {
    ASSERT_EQ(support_registry_set_long("\\config\\trace\\Level", 0x7F), 0);
    EXPECT_FALSE(support_print_is(nullptr, 8));
    for (const char* name :
         {(const char*)nullptr, "", "a\\b", "a b", "../x",
          "0123456789012345678901234567890123456789012345678901234567890123456789"}) {
        // Cleared each time so that the error of the previous name cannot satisfy the check.
        CSP_SetLastError(0);
        EXPECT_EQ(support_print_init(nullptr, name, 0, 127), nullptr) << (name ? name : "null");
        EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    }
    TSupportDbContext_* ctx = support_print_init(nullptr, "xades", 0, 127);
    ASSERT_NE(ctx, nullptr);
    support_print_done(ctx);
    testing::internal::CaptureStderr();
    support_cprint_print_(nullptr, "null %s\n", "", 1, "f", "x");
    support_cprint_print_(ctx, "closed %s\n", "", 1, "f", "x");
    EXPECT_FALSE(support_print_is(ctx, 8));
    support_print_done(ctx);  // a second close is refused, not a double free
    EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
