#include "support/home.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <vector>

#include "support/support.h"
#include "win32/fail.h"
#include "win32/utf8.h"

namespace trv {

const char* home_variable(bool& own) {
    const char* env = std::getenv("TROVANE_HOME");
    own = env != nullptr && *env != '\0';
    return own ? env : std::getenv("HOME");
}

std::string platform_home() {
    bool own = false;
    const char* home = home_variable(own);
    if (own) {
        return home;
    }
    std::string base = home != nullptr ? home : "";
    if (base.empty()) {
        std::vector<char> buf(16384);
        passwd pw{};
        passwd* found = nullptr;
        if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
            found->pw_dir != nullptr) {
            base = found->pw_dir;
        }
    }
    if (base.empty()) {
        fail_win32(ERROR_PATH_NOT_FOUND);
    }
    if (base.back() != '/') {
        base += '/';
    }
    return base + ".trovane";
}

bool safe_name(std::string_view name) {
    if (name.empty() || name.size() > 255 || name == "." || name == "..") {
        return false;
    }
    bool ascii = true;
    for (char c : name) {
        auto u = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || u < 0x20 || u == 0x7F) {
            return false;
        }
        ascii = ascii && u < 0x80;
    }
    // ASCII is valid UTF-8: most names (hashes, store names) need no decoding.
    return ascii || utf8::valid(name.data(), name.size());
}

std::string home_path(std::initializer_list<std::string_view> components) {
    std::string path = platform_home();
    size_t length = path.size();
    for (std::string_view c : components) {
        if (!safe_name(c)) {
            fail_win32(ERROR_INVALID_NAME);
        }
        length += 1 + c.size();
    }
    path.reserve(length);  // one allocation for the whole path
    for (std::string_view c : components) {
        path += '/';
        path += c;
    }
    return path;
}

namespace {

// A folder that may not be made where it is (no write permission, a read-only file system, a file
// system that takes no folders there) is denied access; any other failure leaves its path missing.
void make_dir(const std::string& path) {
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        fail_win32(errno == EACCES || errno == EPERM || errno == EROFS ? ERROR_ACCESS_DENIED
                                                                       : ERROR_PATH_NOT_FOUND);
    }
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        fail_win32(ERROR_PATH_NOT_FOUND);
    }
}

}  // namespace

std::string make_home_dir(std::initializer_list<std::string_view> components) {
    // Mostly the folder is there (a key acquisition asks for its keys folder every time): one
    // stat then, where making each folder on the way would cost two calls apiece.
    std::string path = home_path(components);
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        return path;
    }
    path = platform_home();
    make_dir(path);
    for (std::string_view c : components) {
        path += '/';
        path += c;
        make_dir(path);
    }
    return path;
}

}  // namespace trv

// Every home handed out is kept, so earlier pointers stay valid if the variable changes.
extern "C" const char* support_platform_home(void) {
    static std::mutex* mutex = new std::mutex;  // both outlive static destructors
    static std::set<std::string>* homes = new std::set<std::string>;
    const char* result = nullptr;
    trv::guarded([&] {
        std::string home = trv::platform_home();
        std::lock_guard<std::mutex> lock(*mutex);
        result = homes->insert(home).first->c_str();
        return true;
    });
    return result;
}
