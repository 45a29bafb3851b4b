// Ownership of OpenSSL objects: one deleter template for every C type with a free function, e.g.
// std::unique_ptr<BIO, ossl_deleter<BIO_free_all>>.
#pragma once

#include "base/private.h"

namespace trv {

template <auto D>
struct ossl_deleter {
    template <class T>
    void operator()(T* p) const noexcept {
        D(p);
    }
};

}  // namespace trv
