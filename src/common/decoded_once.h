// Values read from encodings, kept by their exact bytes: a verification meets the same evidence
// values again and again (the signer's, each time-stamp's, in every pass), and reading the same
// bytes gives the same value every time. Bounded: a few entries, small encodings only.
#pragma once

#include <cstring>
#include <list>
#include <mutex>
#include <utility>

#include "util/blob.h"

namespace Trovane {

template <class T, size_t Capacity = 16>
class CDecodedOnce {
public:
    // The value read from exactly these bytes before, if one is kept.
    bool find(const Trovane::CBlob& encoded, T& out) {
        return find(encoded.pbData(), encoded.cbData(), out);
    }
    // The same for bytes not held in a blob: nothing is copied to look them up.
    bool find(const unsigned char* data, size_t size, T& out) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
            if (it->first.cbData() == size &&
                (size == 0 || std::memcmp(it->first.pbData(), data, size) == 0)) {
                m_entries.splice(m_entries.begin(), m_entries, it);
                out = it->second;
                return true;
            }
        }
        return false;
    }

    void put(const Trovane::CBlob& encoded, const T& value) {
        if (encoded.cbData() <= kMaxBytes) {
            put(Trovane::CBlob(encoded), value);
        }
    }
    // The same, taking the bytes over rather than copying them.
    void put(Trovane::CBlob&& encoded, const T& value) {
        if (encoded.cbData() > kMaxBytes) {
            return;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_entries.emplace_front(std::move(encoded), value);
        if (m_entries.size() > Capacity) {
            m_entries.pop_back();
        }
    }

private:
    static constexpr size_t kMaxBytes = 64 * 1024;
    std::mutex m_mutex;
    std::list<std::pair<Trovane::CBlob, T>> m_entries;  // latest first
};

// out.decode(encoded) done once per encoding: a value read before is copied; a failure raises as
// decode does and keeps nothing.
template <class T>
void DecodeOnce(const Trovane::CBlob& encoded, T& out) {
    static auto* kept = new CDecodedOnce<T>;  // outlives static destructors
    if (kept->find(encoded, out)) {           // a hit assigns out only
        return;
    }
    T value;
    value.decode(encoded);
    kept->put(encoded, value);
    out = value;
}

}  // namespace Trovane
