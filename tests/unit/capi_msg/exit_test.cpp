// A host process that exits with decoded messages still open ends cleanly. The host runs as a
// child, so that the library's static objects are made in the host's order and torn down by a
// real exit; under the sanitizers any use of a table that exit already destroyed fails it.
#include <sys/wait.h>

#include "msg_util.h"

using namespace msg_test;

namespace {

TEST(MsgAtExit, HostExitingWithOpenMessagesEndsCleanly) {
    const Bytes content(3000, 0x42);
    std::vector<std::string> files;
    for (size_t i : {size_t(1), size_t(3)}) {
        Signer s(kSigners[i]);
        for (bool detached : {false, true}) {
            std::string path = temp_path("open-at-exit-" + std::to_string(i) +
                                         (detached ? "-detached" : "") + ".p7s");
            write_file(path, sign({s.info()}, {s.cert_blob()}, content, detached, false));
            files.push_back(path);
        }
    }
    std::string log = temp_path("open-at-exit.log");
    std::string cmd = TRV_HOST_MESSAGE_OPEN_AT_EXIT;
    for (const std::string& f : files) {
        cmd += " " + f;
    }
    int status = std::system((cmd + " > " + log + " 2>&1").c_str());
    Bytes out = read_file(log);
    ASSERT_TRUE(WIFEXITED(status)) << std::string(out.begin(), out.end());
    EXPECT_EQ(WEXITSTATUS(status), 0) << std::string(out.begin(), out.end());
}

}  // namespace
