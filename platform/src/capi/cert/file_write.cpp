// Temporary file, fsync, rename: the one way the certificate area writes a file, shared with the
// configuration store (support/io.h).
#include "capi/cert/file_write.h"

#include "support/io.h"

namespace trv::capi {

bool write_file_atomic(const std::string& path, const uint8_t* data, size_t n) {
    return trv::write_file_atomic(path, data, n);
}

}  // namespace trv::capi
