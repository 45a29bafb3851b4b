// Small file helpers of the platform: the one whole-file reader of the platform home, the check of
// who else may write a file, whole writes and whole-file replacement.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/private.h"

namespace trv {

enum class ReadResult {
    ok,
    missing,    // no file at the path (or a directory on the way is missing)
    refused,    // a symbolic link, or not a regular file (named pipe, device, directory, socket)
    too_large,  // more bytes than the caller's bound
    failed,     // the file could not be read; errno tells why
};

// Reads the whole regular file at path into out (a byte container: std::string, a vector of
// bytes or a self-wiping one), at most maxSize bytes. The last component of path is opened
// without following a link and without waiting: a named pipe, a device or a link in place of a
// file is refused at once, never read and never waited on. The file may change size while it is
// read: what is read is bounded by maxSize whatever fstat said. out is left empty unless ok;
// mtime, when given, receives the file's modification time (seconds since 1970) when ok; info,
// when given, the status of the file that was read (taken from its open descriptor).
template <class Buffer>
ReadResult read_file_bounded(const std::string& path, size_t maxSize, Buffer& out,
                             int64_t* mtime = nullptr, struct stat* info = nullptr) {
    out.clear();
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return errno == ENOENT || errno == ENOTDIR ? ReadResult::missing
               : errno == ELOOP                    ? ReadResult::refused
                                                   : ReadResult::failed;
    }
    struct Closer {
        int fd;
        ~Closer() {
            int saved = errno;
            close(fd);
            errno = saved;
        }
    } closer{fd};
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        return ReadResult::failed;
    }
    if (!S_ISREG(st.st_mode)) {
        return ReadResult::refused;
    }
    if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > maxSize) {
        return ReadResult::too_large;
    }
    // One byte beyond the size fstat gave, so that a file that grew is noticed at its end.
    out.resize(static_cast<size_t>(st.st_size) + (static_cast<size_t>(st.st_size) < maxSize));
    size_t got = 0;
    for (;;) {
        if (got == out.size()) {
            if (got >= maxSize) {
                unsigned char probe;
                ssize_t n;
                do {
                    n = read(fd, &probe, 1);
                } while (n < 0 && errno == EINTR);
                if (n != 0) {
                    out.clear();
                    return n < 0 ? ReadResult::failed : ReadResult::too_large;
                }
                break;
            }
            out.resize(std::min(maxSize, std::max<size_t>(got * 2, got + 4096)));
        }
        ssize_t n = read(fd, &out[got], out.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            out.clear();
            return ReadResult::failed;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    out.resize(got);
    if (mtime != nullptr) {
        *mtime = static_cast<int64_t>(st.st_mtime);
    }
    if (info != nullptr) {
        *info = st;
    }
    return ReadResult::ok;
}

// Why a local user other than this process's could change what the file or folder of this status
// holds, as OpenSSH judges an authorized_keys file: a write bit for its group or for others, or an
// owner that is neither this process's user nor root. Null when none could.
inline const char* others_may_write(const struct stat& st) {
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return "its group or others may write it";
    }
    if (st.st_uid != geteuid() && st.st_uid != 0) {
        return "another user owns it";
    }
    return nullptr;
}

// Writes all of data, retrying after interruptions; false when the descriptor refuses.
inline bool write_all(int fd, const char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Replaces the file at path with the bytes: they go to a temporary file of its own beside path
// (mode 0600, created exclusively), are flushed, and the file is renamed over path, so that a
// reader never sees half a file and concurrent writers never share one. False (errno tells why,
// nothing is left behind) when any step fails.
inline bool write_file_atomic(const std::string& path, const void* data, size_t size) {
    std::string temp = path + ".XXXXXX";
    int fd = mkostemp(&temp[0], O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool ok = write_all(fd, static_cast<const char*>(data), size) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
        int saved = errno;
        unlink(temp.c_str());
        errno = saved;
        return false;
    }
    return true;
}

}  // namespace trv
