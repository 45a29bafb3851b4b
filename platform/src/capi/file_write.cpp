// Temporary file, fsync, rename: the one way the certificate area writes a file.
#include "capi/file_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace trv::capi {

bool write_file_atomic(const std::string& path, const uint8_t* data, size_t n) {
    std::string tmp = path + ".XXXXXX";
    int fd = mkostemp(&tmp[0], O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    size_t done = 0;
    while (done < n) {
        ssize_t w = write(fd, data + done, n - done);
        if (w <= 0) {
            close(fd);
            unlink(tmp.c_str());
            return false;
        }
        done += static_cast<size_t>(w);
    }
    if (fsync(fd) != 0 || close(fd) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace trv::capi
