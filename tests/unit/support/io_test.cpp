// The whole-file reader of the platform home: regular files only, never through a link, never
// waiting on a named pipe, bounded in size.
#include "support/io.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bounded_run.h"
#include "support_fixture.h"

namespace {

using trv::ReadResult;

// Gives each test an empty directory of its own below the test home.
class Reader : public SupportTest {
protected:
    void SetUp() override {
        SupportTest::SetUp();
        m_dir = trv_test::home() + "/reader";
        // Clears what an interrupted run left behind; symlink, mkdir and mkfifo would otherwise
        // fail because the names exist.
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir);
    }
    void TearDown() override {
        std::filesystem::remove_all(m_dir);
        SupportTest::TearDown();
    }
    std::string path(const std::string& name) const { return m_dir + "/" + name; }
    void write(const std::string& name, const std::string& bytes) const {
        // The temporary stream is closed at the end of the statement, so the bytes are on file
        // before any read.
        std::ofstream(path(name), std::ios::binary) << bytes;
    }
    std::string m_dir;
};

TEST_F(Reader, WhatIsReadAndWhatIsRefused) {
    const size_t kBound = 64;
    // The explicit length keeps the zero byte and the "b" after it, showing that content is not
    // cut at a NUL.
    write("small", std::string("a\0b", 3));
    write("empty", "");
    write("bound", std::string(kBound, 'x'));
    // The bound is inclusive: 64 bytes are read, 65 are too large.
    write("over", std::string(kBound + 1, 'x'));
    ASSERT_EQ(symlink(path("small").c_str(), path("link").c_str()), 0);
    // The target does not exist, yet the expected result is refused and not missing: the link
    // itself is judged, not what it points to.
    ASSERT_EQ(symlink(path("gone").c_str(), path("dangling").c_str()), 0);
    ASSERT_EQ(mkdir(path("dir").c_str(), 0700), 0);
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    // A path that runs through a regular file, as "small/below" does, counts as missing just like
    // an absent directory.
    struct Case {
        const char* name;
        ReadResult result;
        std::string bytes;
    } cases[] = {
        {"small", ReadResult::ok, std::string("a\0b", 3)},
        {"empty", ReadResult::ok, ""},
        {"bound", ReadResult::ok, std::string(kBound, 'x')},
        {"over", ReadResult::too_large, ""},
        {"missing", ReadResult::missing, ""},
        {"missing/below", ReadResult::missing, ""},
        {"small/below", ReadResult::missing, ""},
        {"link", ReadResult::refused, ""},
        {"dangling", ReadResult::refused, ""},
        {"dir", ReadResult::refused, ""},
        {"fifo", ReadResult::refused, ""},
    };
    for (const Case& k : cases) {
        // The old content must be gone after a refusal too, since those cases expect an empty
        // string.
        std::string out = "left over";
        // No case expects failed, so a read that never delivered a result cannot pass by accident.
        ReadResult got = ReadResult::failed;
        // Opening a named pipe for reading normally blocks until a writer appears, so the call
        // runs under a time limit instead of hanging the test.
        bool returned = trv_test::returns_within(
            [&] { got = trv::read_file_bounded(path(k.name), kBound, out); }, {path("fifo")});
        EXPECT_TRUE(returned) << k.name << ": the read waited on a named pipe";
        EXPECT_EQ(got, k.result) << k.name;
        EXPECT_EQ(out, k.bytes) << k.name;
    }
    // /dev/zero is a character device: refused before a byte is read.
    std::string out;
    EXPECT_EQ(trv::read_file_bounded("/dev/zero", kBound, out), ReadResult::refused);
}

}  // namespace
