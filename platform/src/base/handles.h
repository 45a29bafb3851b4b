// Registry of live handles. Handles given to callers are checked here before they are used, so a
// stale or forged handle is an error (ERROR_INVALID_HANDLE), never a dereference.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <type_traits>

#include "base/guarded.h"
#include "base/private.h"

namespace trv {

namespace handle_detail {

// A handle is (serial << kSlotBits) | slot: the slot finds the entry without a search, the serial
// tells the live handle from a stale or forged one that names the same slot.
constexpr unsigned kSlotBits = 20;  // a million live handles per table
constexpr uint32_t kMaxSlots = 1u << kSlotBits;
// Slots come in chunks that double: chunk c holds kFirstChunkSlots << c slots, from index
// kFirstChunkSlots * (2^c - 1) on, so a table of a few handles costs a few kilobytes (a slot is a
// cache line) and a large one grows as a vector does. The last chunk ends at kMaxSlots.
constexpr unsigned kFirstChunkBits = 6;
constexpr uint32_t kFirstChunkSlots = 1u << kFirstChunkBits;
constexpr unsigned kMaxChunks = kSlotBits - kFirstChunkBits + 1;

constexpr unsigned chunk_of(uint32_t index) {
    uint32_t q = (index >> kFirstChunkBits) + 1;
    return 31u - static_cast<unsigned>(__builtin_clz(q));
}
constexpr uint32_t chunk_start(unsigned chunk) {
    return kFirstChunkSlots * ((1u << chunk) - 1);
}
constexpr uint32_t chunk_slots(unsigned chunk) {
    uint32_t start = chunk_start(chunk);
    uint32_t slots = kFirstChunkSlots << chunk;
    return slots < kMaxSlots - start ? slots : kMaxSlots - start;
}
static_assert(chunk_of(kMaxSlots - 1) == kMaxChunks - 1, "the chunks cover every slot");
static_assert(chunk_start(kMaxChunks - 1) + chunk_slots(kMaxChunks - 1) == kMaxSlots,
              "the last chunk ends at the last slot");
constexpr uint64_t kSerialBlock = 1024;
// Serials start where the handle value lies above 32 bits, where no small forged value lands,
// and end before the shift would drop bits.
constexpr uint64_t kFirstSerial = uint64_t(1) << (32 - kSlotBits);
constexpr uint64_t kSerialLimit = uint64_t(1) << (64 - kSlotBits);
constexpr unsigned kShards = 16;  // free-slot stacks; a thread keeps to one

// One sequence of serials for every table, so that a handle of one kind is never valid as another
// kind, and no serial is given twice. Each thread takes a block at a time: adding handles on many
// threads does not contend on one counter.
inline uint64_t next_serial() {
    static std::atomic<uint64_t> next{kFirstSerial};
    thread_local uint64_t current = 0;
    thread_local uint64_t end = 0;
    if (current == end) {
        uint64_t first = next.fetch_add(kSerialBlock, std::memory_order_relaxed);
        if (first + kSerialBlock > kSerialLimit) {
            throw std::bad_alloc();  // handle values would repeat
        }
        current = first;
        end = first + kSerialBlock;
    }
    return current++;
}

// The free-slot stack of the calling thread: threads are dealt round the shards, so that a
// thread mostly reuses the slots it freed (their cache lines stay with it) and adding handles on
// many threads does not contend on one stack.
inline unsigned my_shard() {
    static std::atomic<unsigned> next{0};
    thread_local unsigned shard = next.fetch_add(1, std::memory_order_relaxed) % kShards;
    return shard;
}

}  // namespace handle_detail

// One table per object kind. Handle is the type callers hold: an integer (HCRYPTPROV, HCRYPTKEY,
// ...) or an opaque pointer type (HCERTSTORE, HCRYPTMSG, chain engines), whose values are table
// keys and never addresses. Every add gives a new handle value, never reused: the same object
// registered twice (a key pair handed out by two CryptGetUserKey calls) gets two handles that
// are destroyed apart, and a stale handle never reaches an object added later in the same slot.
//
// Look-ups take no lock. Each slot has one state word: the serial of its live handle, a removed
// mark, and the count of holders (threads copying the object's pointer or working with the
// object). A holder is admitted only while the serial matches and the mark is clear, in one
// exchange, so it never reaches an object after its handle is gone; removing the handle never
// waits for holders: whoever brings the count to zero after the mark lets the slot go.
template <class T, class Handle = uintptr_t>
class HandleTable {
    static_assert(std::is_integral_v<Handle> || std::is_pointer_v<Handle>,
                  "handles are integers or opaque pointers");

public:
    HandleTable() = default;
    HandleTable(const HandleTable&) = delete;
    HandleTable& operator=(const HandleTable&) = delete;
    ~HandleTable() {
        for (auto& c : m_chunks) {
            delete[] c.load(std::memory_order_relaxed);
        }
    }

    Handle add(std::shared_ptr<T> obj) {
        return add(std::move(obj), [](Handle) {});
    }

    // As add(obj); bind(handle) runs before the handle can be looked up, for an object that
    // keeps its own handle.
    template <class Bind>
    Handle add(std::shared_ptr<T> obj, Bind&& bind) {
        uint32_t index = take_slot();
        Slot& s = *slot_at(index);
        uint64_t serial = 0;
        try {
            serial = handle_detail::next_serial();
        } catch (...) {
            give_back(index);
            throw;
        }
        Handle h = to_handle(static_cast<uintptr_t>((serial << handle_detail::kSlotBits) | index));
        bind(h);
        s.index = index;
        s.obj = std::move(obj);
        s.state.store(serial << kSerialShift, std::memory_order_release);
        return h;
    }

    // The object for a live handle, or null for anything else.
    std::shared_ptr<T> find(Handle h) const noexcept {
        std::shared_ptr<T> obj;
        use(h, [&obj](T&, const std::shared_ptr<T>& held) { obj = held; });
        return obj;
    }

    // The object for a live handle; throws ERROR_INVALID_HANDLE for anything else.
    std::shared_ptr<T> get(Handle h) const {
        std::shared_ptr<T> obj = find(h);
        if (obj == nullptr) {
            fail(HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE));
        }
        return obj;
    }

    // Runs f(object) for a live handle and returns true, or returns false. The object stays alive
    // until f returns even if the handle is removed meanwhile, as with a copy of its pointer but
    // without the shared count's traffic. f may take the pointer as a second argument.
    template <class F>
    bool use(Handle h, F&& f) const {
        return run(key(h), 0, std::forward<F>(f));
    }

    // As use, and f is the only one working with the object through use_alone: an object whose
    // state changes (a hash's running context) is used this way, and needs no lock of its own.
    // A second caller waits until the first is done.
    template <class F>
    bool use_alone(Handle h, F&& f) const {
        return run(key(h), kAlone, std::forward<F>(f));
    }

    bool contains(Handle handle) const noexcept {
        uintptr_t h = key(handle);
        Slot* s = slot_of(h);
        return s != nullptr && live(s->state.load(std::memory_order_acquire), serial_of(h));
    }

    // Removes the handle and returns the object (still alive while the caller holds it); throws
    // ERROR_INVALID_HANDLE when the handle is not live.
    std::shared_ptr<T> remove(Handle h) {
        std::shared_ptr<T> obj;
        if (!take(key(h), &obj)) {
            fail(HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE));
        }
        return obj;
    }

    // Removes the handle; false when it is not live. Of two threads removing one handle, one
    // succeeds. The object goes when its last holder or owner lets it go.
    bool erase(Handle h) noexcept { return take(key(h), nullptr); }

private:
    static uintptr_t key(Handle h) noexcept {
        if constexpr (std::is_pointer_v<Handle>) {
            return reinterpret_cast<uintptr_t>(h);
        } else {
            return static_cast<uintptr_t>(h);
        }
    }
    static Handle to_handle(uintptr_t h) noexcept {
        if constexpr (std::is_pointer_v<Handle>) {
            return reinterpret_cast<Handle>(h);
        } else {
            return static_cast<Handle>(h);
        }
    }

    static constexpr uintptr_t kSlotMask = (uintptr_t(1) << handle_detail::kSlotBits) - 1;
    static constexpr uint32_t kNoSlot = 0;  // free-list links hold index + 1
    // The state word: holders in the low bits, then the marks, then the serial.
    static constexpr uint64_t kHolders = (uint64_t(1) << 18) - 1;
    static constexpr uint64_t kAlone = uint64_t(1) << 18;  // a use_alone holder is at work
    static constexpr uint64_t kRemoved = uint64_t(1) << 19;
    static constexpr unsigned kSerialShift = 20;
    static_assert(kSerialShift + (64 - handle_detail::kSlotBits) <= 64, "serial fits the state");

    // A cache line each: threads working on their own handles do not share lines.
    struct alignas(64) Slot {
        std::atomic<uint64_t> state{0};  // 0 when free
        std::atomic<uint32_t> next_free{kNoSlot};
        uint32_t index = 0;  // its own
        std::shared_ptr<T> obj;
    };

    static uint64_t serial_of(uintptr_t h) {
        return static_cast<uint64_t>(h) >> handle_detail::kSlotBits;
    }
    static bool live(uint64_t state, uint64_t serial) {
        return (state >> kSerialShift) == serial && (state & kRemoved) == 0;
    }

    template <class F>
    bool run(uintptr_t h, uint64_t alone, F&& f) const {
        Slot* s = slot_of(h);
        if (s == nullptr || !hold(*s, serial_of(h), alone)) {
            return false;
        }
        struct Release {
            const HandleTable& table;
            Slot& slot;
            uint64_t amount;
            ~Release() { table.release(slot, amount); }
        } release{*this, *s, 1 + alone};
        if constexpr (std::is_invocable_v<F, T&, const std::shared_ptr<T>&>) {
            f(*s->obj, s->obj);
        } else {
            f(*s->obj);
        }
        return true;
    }

    bool hold(Slot& s, uint64_t serial, uint64_t alone) const noexcept {
        uint64_t state = s.state.load(std::memory_order_acquire);
        for (;;) {
            if (!live(state, serial) || (state & kHolders) == kHolders) {
                return false;
            }
            if ((state & alone) != 0) {
                std::this_thread::yield();  // another use_alone is at work
                state = s.state.load(std::memory_order_acquire);
                continue;
            }
            if (s.state.compare_exchange_weak(state, state + 1 + alone, std::memory_order_acquire,
                                              std::memory_order_acquire)) {
                return true;
            }
        }
    }

    void release(Slot& s, uint64_t amount) const noexcept {
        uint64_t state = s.state.fetch_sub(amount, std::memory_order_acq_rel) - amount;
        if ((state & (kRemoved | kAlone | kHolders)) == kRemoved) {
            const_cast<HandleTable*>(this)->let_go(s);
        }
    }

    bool take(uintptr_t h, std::shared_ptr<T>* out) noexcept {
        Slot* s = slot_of(h);
        uint64_t serial = serial_of(h);
        if (s == nullptr) {
            return false;
        }
        if (out != nullptr) {
            // The pointer is copied while held: the last holder may drop it as soon as the mark
            // is set.
            if (!hold(*s, serial, 0)) {
                return false;
            }
            *out = s->obj;
            bool marked = mark_removed(*s, serial);
            release(*s, 1);
            if (!marked) {
                out->reset();
            }
            return marked;
        }
        uint64_t state = 0;
        if (!mark_removed(*s, serial, &state)) {
            return false;
        }
        if ((state & kHolders) == 0) {
            let_go(*s);
        }
        return true;
    }

    // Sets the removed mark if the handle is live; the state before it goes to *before.
    bool mark_removed(Slot& s, uint64_t serial, uint64_t* before = nullptr) noexcept {
        uint64_t state = s.state.load(std::memory_order_acquire);
        do {
            if (!live(state, serial)) {
                return false;
            }
        } while (!s.state.compare_exchange_weak(state, state | kRemoved, std::memory_order_acq_rel,
                                                std::memory_order_acquire));
        if (before != nullptr) {
            *before = state;
        }
        return true;
    }

    // The handle is gone and nobody holds the slot: drop the table's reference, free the slot.
    void let_go(Slot& s) noexcept {
        s.obj.reset();
        s.state.store(0, std::memory_order_relaxed);
        give_back(s.index);
    }

    Slot* slot_at(uint32_t index) const noexcept {
        const unsigned c = handle_detail::chunk_of(index);
        Slot* chunk = m_chunks[c].load(std::memory_order_acquire);
        return chunk == nullptr ? nullptr : &chunk[index - handle_detail::chunk_start(c)];
    }

    // Never dereferences anything but the table's own slots; serial 0 (h == 0) is never live.
    Slot* slot_of(uintptr_t h) const noexcept {
        if (serial_of(h) == 0) {
            return nullptr;
        }
        return slot_at(static_cast<uint32_t>(h & kSlotMask));
    }

    // Free slots form stacks whose heads carry a change count, so that a pop that read a stale
    // link fails its exchange instead of corrupting the stack.
    bool pop(std::atomic<uint64_t>& top, uint32_t* index) noexcept {
        uint64_t head = top.load(std::memory_order_acquire);
        while (static_cast<uint32_t>(head) != kNoSlot) {
            uint32_t i = static_cast<uint32_t>(head) - 1;
            uint32_t next = slot_at(i)->next_free.load(std::memory_order_relaxed);
            uint64_t want = (((head >> 32) + 1) << 32) | next;
            if (top.compare_exchange_weak(head, want, std::memory_order_acquire,
                                          std::memory_order_acquire)) {
                *index = i;
                return true;
            }
        }
        return false;
    }

    // The slot this thread freed last, kept out of the stacks: a thread that makes and destroys
    // one handle after another (a hash per message) reuses it without an exchange. A thread that
    // ends gives it back.
    struct LastFreed {
        HandleTable* table = nullptr;
        uint32_t index = 0;
        ~LastFreed() {
            if (table != nullptr) {
                table->push(index);
            }
        }
    };
    static LastFreed& last_freed() {
        thread_local LastFreed last;
        return last;
    }

    // The thread's last freed slot, its own stack, then any other before a slot never used.
    uint32_t take_slot() {
        LastFreed& last = last_freed();
        if (last.table == this) {
            last.table = nullptr;
            return last.index;
        }
        unsigned mine = handle_detail::my_shard();
        uint32_t index = 0;
        for (unsigned k = 0; k < handle_detail::kShards; ++k) {
            if (pop(m_free[(mine + k) % handle_detail::kShards].top, &index)) {
                return index;
            }
        }
        index = m_fresh.fetch_add(1, std::memory_order_relaxed);
        if (index >= handle_detail::kMaxSlots) {
            m_fresh.fetch_sub(1, std::memory_order_relaxed);
            throw std::bad_alloc();
        }
        const unsigned c = handle_detail::chunk_of(index);
        auto& chunk = m_chunks[c];
        if (chunk.load(std::memory_order_acquire) == nullptr) {
            std::lock_guard<std::mutex> lock(m_grow);  // once per chunk
            if (chunk.load(std::memory_order_relaxed) == nullptr) {
                chunk.store(new Slot[handle_detail::chunk_slots(c)], std::memory_order_release);
            }
        }
        return index;
    }

    void give_back(uint32_t index) noexcept {
        LastFreed& last = last_freed();
        if (last.table == nullptr) {
            last.table = this;
            last.index = index;
            return;
        }
        push(index);
    }

    void push(uint32_t index) noexcept {
        Slot* s = slot_at(index);
        std::atomic<uint64_t>& top = m_free[handle_detail::my_shard()].top;
        uint64_t head = top.load(std::memory_order_relaxed);
        uint64_t want = 0;
        do {
            s->next_free.store(static_cast<uint32_t>(head), std::memory_order_relaxed);
            want = (((head >> 32) + 1) << 32) | (index + 1);
        } while (!top.compare_exchange_weak(head, want, std::memory_order_release,
                                            std::memory_order_relaxed));
    }

    struct alignas(64) FreeStack {
        std::atomic<uint64_t> top{0};  // change count << 32 | (index + 1) of the top free slot
    };

    std::atomic<Slot*> m_chunks[handle_detail::kMaxChunks] = {};
    FreeStack m_free[handle_detail::kShards];
    std::atomic<uint32_t> m_fresh{0};  // slots below this were handed out at least once
    std::mutex m_grow;
};

}  // namespace trv
