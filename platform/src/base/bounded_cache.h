// A small in-process cache keyed by content: at most a fixed number of entries and, when the caller
// gives each entry its size, a number of bytes; the least recently used one dropped first, every
// call under one lock. Callers key it by the bytes the value is derived from (or their SHA-256),
// so an entry can never answer for other content.
#pragma once

#include <openssl/evp.h>

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/openssl_init.h"
#include "base/private.h"

namespace trv {

template <class Value, class Key = std::string, class Hash = std::hash<Key>>
class BoundedCache {
public:
    explicit BoundedCache(size_t capacity) : m_capacity(capacity) {}
    BoundedCache(const BoundedCache&) = delete;
    BoundedCache& operator=(const BoundedCache&) = delete;

    std::optional<Value> find(const Key& key) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_index.find(key);
        if (it == m_index.end()) {
            return std::nullopt;
        }
        m_order.splice(m_order.begin(), m_order, it->second);
        return it->second->value;
    }

    // An entry larger than the byte bound by itself is not kept.
    void put(const Key& key, Value value, size_t bytes = 0) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_index.find(key);
        if (it != m_index.end()) {
            m_bytes -= it->second->bytes;
            it->second->value = std::move(value);
            it->second->bytes = bytes;
            m_bytes += bytes;
            m_order.splice(m_order.begin(), m_order, it->second);
        } else {
            m_order.push_front({key, std::move(value), bytes});
            m_index.emplace(key, m_order.begin());
            m_bytes += bytes;
        }
        trim();
    }

    void erase(const Key& key) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_index.find(key);
        if (it != m_index.end()) {
            m_bytes -= it->second->bytes;
            m_order.erase(it->second);
            m_index.erase(it);
        }
    }

    void clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_index.clear();
        m_order.clear();
        m_bytes = 0;
    }

    // The bound on the bytes of the entries kept; 0 for none.
    void set_max_bytes(size_t maxBytes) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_maxBytes = maxBytes;
        trim();
    }

    // The bytes of the entries kept, as their putters gave them.
    size_t bytes() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bytes;
    }

private:
    struct Entry {
        Key key;
        Value value;
        size_t bytes;
    };

    void trim() {
        while (!m_order.empty() &&
               (m_order.size() > m_capacity || (m_maxBytes != 0 && m_bytes > m_maxBytes))) {
            m_bytes -= m_order.back().bytes;
            m_index.erase(m_order.back().key);
            m_order.pop_back();
        }
    }

    std::mutex m_mutex;
    size_t m_capacity;
    size_t m_maxBytes = 0;
    size_t m_bytes = 0;
    std::list<Entry> m_order;  // most recently used first
    std::unordered_map<Key, typename std::list<Entry>::iterator, Hash> m_index;
};

// A BoundedCache split by key into shards, each under its own lock with an even part of the
// capacity, for caches that many threads reach at once: the least recently used entry of a shard
// goes first.
template <class Value, size_t Shards = 16, class Key = std::string, class Hash = std::hash<Key>>
class ShardedBoundedCache {
public:
    explicit ShardedBoundedCache(size_t capacity) {
        for (auto& shard : m_shards) {
            shard =
                std::make_unique<BoundedCache<Value, Key, Hash>>((capacity + Shards - 1) / Shards);
        }
    }

    std::optional<Value> find(const Key& key) { return shard(key).find(key); }
    void put(const Key& key, Value value, size_t bytes = 0) {
        shard(key).put(key, std::move(value), bytes);
    }
    void erase(const Key& key) { shard(key).erase(key); }
    void clear() {
        for (auto& shard : m_shards) {
            shard->clear();
        }
    }
    // Each shard keeps an even part of the bound.
    void set_max_bytes(size_t maxBytes) {
        for (auto& shard : m_shards) {
            shard->set_max_bytes(maxBytes == 0 ? 0 : std::max<size_t>(1, maxBytes / Shards));
        }
    }
    size_t bytes() {
        size_t n = 0;
        for (auto& shard : m_shards) {
            n += shard->bytes();
        }
        return n;
    }

private:
    BoundedCache<Value, Key, Hash>& shard(const Key& key) {
        return *m_shards[Hash()(key) % Shards];
    }
    std::unique_ptr<BoundedCache<Value, Key, Hash>> m_shards[Shards];
};

// The SHA-256 of several byte ranges, each preceded by its length, as a cache key: ranges that
// differ only in where one ends and the next begins give different keys. Empty on failure.
inline std::string content_key(std::initializer_list<std::pair<const void*, size_t>> parts) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    bool ok = ctx != nullptr && digest_begin(ctx, sha256_start(), sha256_digest());
    for (const auto& part : parts) {
        unsigned long long n = part.second;
        ok = ok && EVP_DigestUpdate(ctx, &n, sizeof n) == 1 &&
             (n == 0 || EVP_DigestUpdate(ctx, part.first, part.second) == 1);
    }
    ok = ok && EVP_DigestFinal_ex(ctx, out, &len) == 1;
    EVP_MD_CTX_free(ctx);
    return ok ? std::string(reinterpret_cast<const char*>(out), len) : std::string();
}

}  // namespace trv
