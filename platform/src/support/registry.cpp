// The process-wide configuration store: loaded lazily from the platform home, changed in memory by
// the setters, guarded by one mutex that is never held while the file is read or written.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/thread_memo.h"
#include "support/config.h"
#include "support/home.h"
#include "support/io.h"
#include "support/support.h"
#include "win32/fail.h"
#include "win32/utf8.h"

namespace trv {
namespace config {
namespace {

constexpr const char* kFileName = "trovane.conf";
constexpr size_t kMaxFileSize = 4 << 20;

struct Store {
    std::mutex mutex;
    std::atomic<bool> loaded{false};  // set once, with the lock held
    // Replaced whole under the lock, never changed in place: a reader holding one reads it
    // without the lock.
    std::shared_ptr<const Values> values = std::make_shared<const Values>();
    // Bumped with every replacement. On a line of its own: readers that find it unchanged take
    // no lock and write nothing shared, so threads reading settings do not pass lines around.
    alignas(64) std::atomic<uint64_t> generation{0};
};

// The values a thread read last, with the generation they belong to, and what it found at each
// path it asked for since: callers ask for the same few paths at every call, and checking and
// folding a path again costs more than the look-up itself. Paths are kept as given (letter case
// included), so that a hit needs no folding; an entry names a value of values, or none.
struct Snapshot {
    struct Found {
        std::string path;
        const Value* value;
    };
    static constexpr size_t kMaxFound = 32;  // then it starts again empty
    uint64_t generation = UINT64_MAX;
    std::shared_ptr<const Values> values;
    std::vector<Found> found;
};

// Never destroyed: trace contexts still read it while static objects are torn down at exit.
Store& store() {
    static Store* s = new Store;
    return *s;
}

void complain(const std::string& file, size_t line, const char* message) {
    std::string text = "trovane: configuration " + file;
    if (line != 0) {
        text += ":" + std::to_string(line);
    }
    text += ": " + std::string(message) + "; no value of the file is used\n";
    ssize_t ignored = write(STDERR_FILENO, text.data(), text.size());
    (void)ignored;
}

// What the file gave: its values, and 0, the first bad line, or -1 for a file that cannot be read.
struct Loaded {
    int status = 0;
    Values values;
};

// Reads and parses the file. It takes no lock: reading waits for the disk, and the store stays
// usable meanwhile.
Loaded read_file() {
    Loaded loaded;
    std::string file;
    try {
        file = home_path({kFileName});
    } catch (...) {
        return loaded;  // no home, no file
    }
    std::string text;
    switch (read_file_bounded(file, kMaxFileSize, text)) {
        case ReadResult::ok:
            break;
        case ReadResult::missing:
            return loaded;
        case ReadResult::failed:
            complain(file, 0, std::strerror(errno));
            loaded.status = -1;
            return loaded;
        default:
            complain(file, 0, "not a regular file (or a link) of at most 4 MiB");
            loaded.status = -1;
            return loaded;
    }
    ParseError error;
    if (!parse(text, &loaded.values, &error)) {
        complain(file, error.line, error.message);
        loaded.status = static_cast<int>(error.line);
    }
    return loaded;
}

// Replaces the store's values with what was read. Called with the lock held.
void install_locked(Store& s, Loaded&& loaded) {
    s.loaded = true;
    s.values = std::make_shared<const Values>(std::move(loaded.values));
    ++s.generation;
}

// The store, locked and loaded: the first use reads the file, outside the lock; when another
// thread loaded (or cleared) the store meanwhile, its values stand.
std::unique_lock<std::mutex> locked(Store& s) {
    std::unique_lock<std::mutex> lock(s.mutex);
    while (!s.loaded) {
        lock.unlock();
        Loaded loaded = read_file();
        lock.lock();
        if (!s.loaded) {
            install_locked(s, std::move(loaded));
        }
    }
    return lock;
}

std::string key_of(const char* path) {
    std::string key;
    if (path == nullptr || !normalise(path, &key)) {
        fail_win32(ERROR_INVALID_PARAMETER);
    }
    return key;
}

// Runs f, which returns a Win32 code (0 for success), behind the barrier; the code is also the
// last error on failure.
template <class F>
int api(F&& f) {
    DWORD code = 0;
    BOOL ok = guarded([&] {
        code = f();
        if (code != 0) {
            CSP_SetLastError(code);
        }
        return code == 0;
    });
    if (!ok && code == 0) {
        code = CSP_GetLastError();
    }
    return static_cast<int>(code);
}

// The store's values now, loaded; they stay valid until the thread's next call here, and keep
// holds them beyond (a thread without its memo at exit reads through keep alone).
const Values& current(std::shared_ptr<const Values>& keep) {
    Store& s = store();
    Snapshot* memo = ThreadMemo<Snapshot>::get();
    if (memo != nullptr && s.loaded.load(std::memory_order_acquire) &&
        memo->generation == s.generation.load(std::memory_order_acquire)) {
        return *memo->values;
    }
    uint64_t generation = 0;
    {
        auto lock = locked(s);
        keep = s.values;
        generation = s.generation.load(std::memory_order_relaxed);
    }
    if (memo != nullptr) {
        memo->values = keep;
        memo->generation = generation;
        memo->found.clear();  // of the values before
    }
    return *keep;
}

// The value at path (any type), or null when there is none; false in *valid for a path the store
// refuses. A path this thread asked for under the present generation is answered from its memo;
// the value stays valid until the thread's next call here, and keep holds it beyond.
const Value* value_at(std::string_view path, std::shared_ptr<const Values>& keep, bool* valid) {
    Store& s = store();
    Snapshot* memo = ThreadMemo<Snapshot>::get();
    if (memo != nullptr && s.loaded.load(std::memory_order_acquire) &&
        memo->generation == s.generation.load(std::memory_order_acquire)) {
        for (const Snapshot::Found& f : memo->found) {
            if (f.path == path) {
                *valid = true;
                return f.value;
            }
        }
    }
    std::string key;
    if (!normalise(path, &key)) {
        *valid = false;
        return nullptr;
    }
    *valid = true;
    const Values& values = current(keep);
    auto it = values.find(key);
    const Value* v = it != values.end() ? &it->second : nullptr;
    // Kept only while the memo holds the values v lies in.
    if (memo != nullptr && memo->values.get() == &values) {
        if (memo->found.size() >= Snapshot::kMaxFound) {
            memo->found.clear();
        }
        memo->found.push_back({std::string(path), v});
    }
    return v;
}

// Runs read on the value at path when it has the given type, behind the barrier; out is the
// caller's output argument, which must not be null.
template <class F>
int read_value(const char* path, const void* out, Type type, F&& read) {
    return api([&]() -> DWORD {
        if (path == nullptr) {
            fail_win32(ERROR_INVALID_PARAMETER);
        }
        if (out == nullptr) {
            key_of(path);  // a bad path is named first, and neither loads the store
            return ERROR_INVALID_PARAMETER;
        }
        std::shared_ptr<const Values> keep;
        bool valid = false;
        const Value* v = value_at(path, keep, &valid);
        if (!valid) {
            fail_win32(ERROR_INVALID_PARAMETER);
        }
        return v == nullptr || v->type != type ? static_cast<DWORD>(ERROR_FILE_NOT_FOUND)
                                               : read(*v);
    });
}

// Copies bytes out under the string protocol: *len is capacity in, length without NUL out.
DWORD copy_out(const std::string& bytes, size_t* len, char* buf) {
    // bytes includes the final NUL the caller gets.
    size_t length = bytes.size() - 1;
    if (buf == nullptr) {
        *len = length;
        return 0;
    }
    if (*len < bytes.size()) {
        *len = length;
        return ERROR_MORE_DATA;
    }
    std::memcpy(buf, bytes.data(), bytes.size());
    *len = length;
    return 0;
}

DWORD set_value(const char* path, Value v) {
    std::string key = key_of(path);
    v.spelling = path;
    Store& s = store();
    auto lock = locked(s);
    auto next = std::make_shared<Values>(*s.values);
    (*next)[key] = std::move(v);
    s.values = std::move(next);
    ++s.generation;
    return 0;
}

}  // namespace

uint64_t generation() {
    Store& s = store();
    // Every trace call asks this: once the file is read it takes no lock, so threads that
    // trace do not queue on the store.
    if (s.loaded.load(std::memory_order_acquire)) {
        return s.generation.load(std::memory_order_acquire);
    }
    auto lock = locked(s);
    return s.generation;
}

namespace {

// The member of the value at path when it has the given type; false when missing or of another
// type (or the path is refused).
template <class T>
bool get_member(std::string_view path, Type type, T Value::*member, T* value) {
    std::shared_ptr<const Values> keep;
    bool valid = false;
    const Value* v = value_at(path, keep, &valid);
    if (v == nullptr || v->type != type) {
        return false;
    }
    *value = v->*member;
    return true;
}

}  // namespace

bool get_number(std::string_view path, long* value) {
    return get_member(path, Type::number, &Value::number, value);
}

bool get_text(std::string_view path, std::string* value) {
    return get_member(path, Type::text, &Value::text, value);
}

}  // namespace config
}  // namespace trv

using trv::config::Type;
using trv::config::Value;

extern "C" int support_registry_get_long(const char* path, long* value) {
    return trv::config::read_value(path, value, Type::number, [&](const Value& v) -> DWORD {
        *value = v.number;
        return 0;
    });
}

extern "C" int support_registry_get_bool(const char* path, int* value) {
    return trv::config::read_value(path, value, Type::flag, [&](const Value& v) -> DWORD {
        *value = v.number != 0 ? 1 : 0;
        return 0;
    });
}

extern "C" int support_registry_get_string(const char* path, size_t* len, char* buf) {
    return trv::config::read_value(path, len, Type::text, [&](const Value& v) -> DWORD {
        return trv::config::copy_out(v.text + '\0', len, buf);
    });
}

extern "C" int support_registry_get_multi_string(const char* path, size_t* len, char* buf) {
    return trv::config::read_value(path, len, Type::list, [&](const Value& v) -> DWORD {
        std::string bytes;
        for (const std::string& item : v.items) {
            bytes += item + '\0';
        }
        return trv::config::copy_out(bytes + '\0', len, buf);
    });
}

extern "C" int support_registry_set_long(const char* path, long value) {
    return trv::config::api([&]() -> DWORD {
        Value v;
        v.type = Type::number;
        v.number = value;
        return trv::config::set_value(path, std::move(v));
    });
}

extern "C" int support_registry_set_bool(const char* path, int value) {
    return trv::config::api([&]() -> DWORD {
        Value v;
        v.type = Type::flag;
        v.number = value != 0 ? 1 : 0;
        return trv::config::set_value(path, std::move(v));
    });
}

extern "C" int support_registry_set_string(const char* path, const char* value) {
    return trv::config::api([&]() -> DWORD {
        if (value == nullptr || !trv::utf8::valid(value, std::strlen(value))) {
            return ERROR_INVALID_PARAMETER;
        }
        Value v;
        v.type = Type::text;
        v.text = value;
        return trv::config::set_value(path, std::move(v));
    });
}

extern "C" int support_registry_set_multi_string(const char* path, const char* value) {
    return trv::config::api([&]() -> DWORD {
        if (value == nullptr) {
            return ERROR_INVALID_PARAMETER;
        }
        Value v;
        v.type = Type::list;
        for (const char* p = value; *p != '\0'; p += std::strlen(p) + 1) {
            if (!trv::utf8::valid(p, std::strlen(p))) {
                return ERROR_INVALID_PARAMETER;
            }
            v.items.emplace_back(p);
        }
        return trv::config::set_value(path, std::move(v));
    });
}

extern "C" int support_registry_delete_value(const char* path) {
    return trv::config::api([&]() -> DWORD {
        std::string key = trv::config::key_of(path);
        auto& s = trv::config::store();
        auto lock = trv::config::locked(s);
        if (s.values->count(key) == 0) {
            return ERROR_FILE_NOT_FOUND;
        }
        auto next = std::make_shared<trv::config::Values>(*s.values);
        next->erase(key);
        s.values = std::move(next);
        ++s.generation;
        return 0;
    });
}

extern "C" int support_registry_clear(void) {
    return trv::config::api([&]() -> DWORD {
        auto& s = trv::config::store();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.values = std::make_shared<const trv::config::Values>();
        s.loaded = true;  // a cleared store stays empty until reloaded
        ++s.generation;
        return 0;
    });
}

extern "C" int support_registry_reload(void) {
    int result = -1;
    trv::guarded([&] {
        trv::config::Loaded loaded = trv::config::read_file();
        result = loaded.status;
        auto& s = trv::config::store();
        std::lock_guard<std::mutex> lock(s.mutex);
        trv::config::install_locked(s, std::move(loaded));
        return true;
    });
    if (result != 0) {
        CSP_SetLastError(result > 0 ? ERROR_BAD_FORMAT : ERROR_INVALID_DATA);
    }
    return result;
}

extern "C" int support_registry_save(void) {
    // One save at a time, so that the file written last holds the store as it was last taken.
    static std::mutex* saving = new std::mutex;  // never destroyed, like the store
    return trv::config::api([&]() -> DWORD {
        std::lock_guard<std::mutex> one(*saving);
        std::string text;
        {
            auto& s = trv::config::store();
            auto lock = trv::config::locked(s);
            text = trv::config::serialise(*s.values);
        }
        std::string dir = trv::make_home_dir({});
        std::string file = dir + "/" + trv::config::kFileName;
        if (!trv::write_file_atomic(file, text.data(), text.size())) {
            return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_FUNCTION_FAILED;
        }
        return 0;
    });
}
