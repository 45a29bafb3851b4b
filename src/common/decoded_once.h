// Values read from encodings, kept by their exact bytes: a verification meets the same evidence
// values again and again (the signer's, each time-stamp's, in every pass), and reading the same
// bytes gives the same value every time. Bounded: a few entries, small encodings only.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/blob.h"

namespace Trovane {

// Bytes is how an entry holds its key: a copy (CBlob), or the owner's own bytes shared
// (std::shared_ptr<const CBlob>), put by keep.
template <class T, size_t Capacity = 16, class Bytes = Trovane::CBlob>
class CDecodedOnce {
public:
    // The value read from exactly these bytes before, if one is kept.
    bool find(const Trovane::CBlob& encoded, T& out) {
        return find(encoded.pbData(), encoded.cbData(), out);
    }
    // The same for bytes not held in a blob: nothing is copied to look them up.
    bool find(const unsigned char* data, size_t size, T& out) {
        const uint64_t tail = Tail(data, size);
        std::lock_guard<std::mutex> lock(m_mutex);
        for (size_t i = 0; i < m_keys.size(); ++i) {
            const Key& k = m_keys[i];
            if (k.size == size && k.tail == tail &&
                (size == 0 || std::memcmp(BlobOf(m_entries[i].bytes).pbData(), data, size) == 0)) {
                m_keys[i].used = ++m_clock;
                out = m_entries[i].value;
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
        const Key key{encoded.cbData(), Tail(encoded.pbData(), encoded.cbData()), 0};
        if constexpr (std::is_same<Bytes, Trovane::CBlob>::value) {
            store(key, std::move(encoded), value);
        } else {
            store(key, std::make_shared<const Trovane::CBlob>(std::move(encoded)), value);
        }
    }
    // The same, sharing the bytes with whoever else holds them: nothing is copied.
    void keep(const std::shared_ptr<const Trovane::CBlob>& encoded, const T& value) {
        static_assert(!std::is_same<Bytes, Trovane::CBlob>::value, "keep shares its bytes");
        if (encoded == nullptr || encoded->cbData() > kMaxBytes) {
            return;
        }
        store(Key{encoded->cbData(), Tail(encoded->pbData(), encoded->cbData()), 0}, Bytes(encoded),
              value);
    }

    // Whether these bytes were met by an earlier call: the first call notes them (their size and
    // last octets, no copy) and answers false. A caller that keeps a value only for bytes met
    // before keeps nothing for a stream of encodings each read once, and later frees nothing it
    // read long ago; the same bytes read again are kept from their second reading on. Bytes of
    // another encoding that share the size and last octets answer true: harmless, the value kept
    // is still found by every octet.
    bool metBefore(const unsigned char* data, size_t size) {
        const Key key{size, Tail(data, size), 0};
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const Key& k : m_met) {
            if (k.used != 0 && k.size == key.size && k.tail == key.tail) {
                return true;
            }
        }
        Key& slot = m_met[m_nextMet];
        m_nextMet = (m_nextMet + 1) % kMet;
        slot = key;
        slot.used = 1;  // a noted slot
        return false;
    }

private:
    static constexpr size_t kMaxBytes = 64 * 1024;
    // Encodings noted by metBefore: twice as many as are kept, so that bytes read again after
    // as many others as the store holds are still known.
    static constexpr size_t kMet = 2 * Capacity;

    static const Trovane::CBlob& BlobOf(const Trovane::CBlob& bytes) { return bytes; }
    static const Trovane::CBlob& BlobOf(const std::shared_ptr<const Trovane::CBlob>& bytes) {
        return *bytes;
    }

    // The last octets of an encoding: a signed value ends in its signature, a list of references
    // in hashes, so encodings of one size that differ mostly differ there. A miss (every lookup of
    // a value not seen before) is then told apart without reading the bytes kept.
    static uint64_t Tail(const unsigned char* data, size_t size) {
        uint64_t tail = 0;
        const size_t n = size < sizeof tail ? size : sizeof tail;
        if (n != 0) {
            std::memcpy(&tail, data + size - n, n);
        }
        return tail;
    }

    // What a lookup compares, side by side so that a miss reads one short array.
    struct Key {
        size_t size;
        uint64_t tail;
        uint64_t used;  // when last found or kept
    };
    struct Entry {
        Bytes bytes;
        T value;
    };

    void store(const Key& key, Bytes&& encoded, const T& value) {
        Entry entry{std::move(encoded), value};
        std::lock_guard<std::mutex> lock(m_mutex);
        size_t slot = m_keys.size();
        if (slot == Capacity) {
            // The least recently used one makes room.
            slot = 0;
            for (size_t i = 1; i < m_keys.size(); ++i) {
                if (m_keys[i].used < m_keys[slot].used) {
                    slot = i;
                }
            }
        } else {
            m_keys.reserve(Capacity);
            m_entries.reserve(Capacity);
            m_keys.emplace_back();
            m_entries.emplace_back();
        }
        m_keys[slot] = key;
        m_keys[slot].used = ++m_clock;
        std::swap(m_entries[slot], entry);  // the one replaced goes with entry, after the lock
    }
    std::mutex m_mutex;
    uint64_t m_clock = 0;
    Key m_met[kMet] = {};
    size_t m_nextMet = 0;
    std::vector<Key> m_keys;
    std::vector<Entry> m_entries;  // m_entries[i] is what m_keys[i] names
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
