// Small file helpers of the support library.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>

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

}  // namespace trv
