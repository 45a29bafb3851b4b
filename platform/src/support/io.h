// Small file helpers of the platform: whole writes and whole-file replacement.
#pragma once

#include "base/private.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <string>

namespace trv {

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
