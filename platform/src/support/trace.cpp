// Trace contexts. Whether a context prints, and where, comes from the configuration store and is
// read again whenever the store changes; contexts are checked against a set of live ones, so a
// stale pointer prints nothing instead of crashing.
#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "base/thread_memo.h"
#include "support/config.h"
#include "support/home.h"
#include "support/io.h"
#include "support/support.h"
#include "win32/fail.h"
#include "win32/utf8.h"

struct TSupportDbContext_ {
    std::string name;
    std::mutex mutex;  // guards file, and the refresh of all three
    // What the mask was read for: a trace call whose store has not changed reads the mask alone,
    // without the lock.
    std::atomic<uint64_t> generation{UINT64_MAX};
    std::atomic<long> mask{0};
    std::string file;  // empty: stderr
};

namespace trv {
namespace trace {
namespace {

struct Registry {
    std::shared_mutex mutex;
    // Shared, so that a context closed on one thread stays alive for a line printing on another.
    std::unordered_map<TSupportDbContext_*, std::shared_ptr<TSupportDbContext_>> live;
    // Bumped under the lock at every open and close: a thread's cached answers hold while it
    // stays the same.
    std::atomic<uint64_t> changes{0};
};

// Never destroyed: contexts are closed by static objects at exit, in any order.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

// The contexts a thread traced through lately, found live while the registry's changes were
// changes; each kept alive by its entry. Every trace call of every thread asks whether its
// context is live: asking the shared lock each time makes the threads pass its cache line
// around, so a thread asks its own entries first, and the registry only once a context opened
// or closed.
struct LiveCache {
    static constexpr size_t kEntries = 16;  // more than the contexts the library opens
    uint64_t changes = UINT64_MAX;
    std::shared_ptr<TSupportDbContext_> entries[kEntries];
    size_t next = 0;
};

std::shared_ptr<TSupportDbContext_> live_locked(TSupportDbContext_* ctx, uint64_t* changes) {
    std::shared_lock<std::shared_mutex> lock(registry().mutex);
    *changes = registry().changes.load(std::memory_order_relaxed);
    auto it = registry().live.find(ctx);
    return it != registry().live.end() ? it->second : nullptr;
}

// The context behind a pointer, or null for a pointer that is not an open context; the context
// stays alive until the calling thread's next call here, or while keep holds it.
TSupportDbContext_* live(TSupportDbContext_* ctx, std::shared_ptr<TSupportDbContext_>& keep) {
    if (ctx == nullptr) {
        return nullptr;
    }
    // No cache once the thread's objects are gone (a line printed by a static destructor at exit).
    LiveCache* cache = ThreadMemo<LiveCache>::get();
    uint64_t changes = 0;
    if (cache == nullptr) {
        keep = live_locked(ctx, &changes);
        return keep.get();
    }
    if (cache->changes == registry().changes.load(std::memory_order_acquire)) {
        for (const auto& e : cache->entries) {
            if (e.get() == ctx) {
                return ctx;
            }
        }
    }
    std::shared_ptr<TSupportDbContext_> held = live_locked(ctx, &changes);
    if (changes != cache->changes) {
        for (auto& e : cache->entries) {
            e.reset();
        }
        cache->changes = changes;
    }
    if (!held) {
        return nullptr;
    }
    cache->entries[cache->next] = std::move(held);
    cache->next = (cache->next + 1) % LiveCache::kEntries;
    return ctx;
}

bool valid_name(const char* name) {
    if (name == nullptr) {
        return false;
    }
    size_t n = std::strlen(name);
    if (n == 0 || n > 64) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        char c = name[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-' || c == '.';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// The context's mask and file as the store gives them now.
long refresh(TSupportDbContext_* ctx, std::string* file) {
    uint64_t g = config::generation();
    if (ctx->generation.load(std::memory_order_acquire) == g) {
        // A context that prints nothing needs no file: a line not printed takes no lock.
        long mask = ctx->mask.load(std::memory_order_relaxed);
        if (file == nullptr || mask == 0) {
            return mask;
        }
    }
    std::lock_guard<std::mutex> lock(ctx->mutex);
    g = config::generation();
    if (g != ctx->generation.load(std::memory_order_relaxed)) {
        const std::string own = "\\config\\trace\\" + ctx->name + "\\";
        long mask = 0;
        if (!config::get_number(own + "Level", &mask)) {
            mask = 0;
            config::get_number("\\config\\trace\\Level", &mask);
        }
        std::string f;
        if (!config::get_text(own + "File", &f)) {
            f.clear();
            config::get_text("\\config\\trace\\File", &f);
        }
        ctx->mask.store(mask, std::memory_order_relaxed);
        ctx->file = safe_name(f) ? f : std::string();
        ctx->generation.store(g, std::memory_order_release);
    }
    if (file != nullptr) {
        *file = ctx->file;
    }
    return ctx->mask.load(std::memory_order_relaxed);
}

// ---- printf with the wide-string conversions of the platform the callers were written for ----

template <class T>
void append_one(std::string* out, const std::string& spec, T value) {
    char small[128];
    int n = std::snprintf(small, sizeof small, spec.c_str(), value);
    if (n < 0) {
        return;
    }
    if (static_cast<size_t>(n) < sizeof small) {
        out->append(small, static_cast<size_t>(n));
        return;
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(&big[0], big.size(), spec.c_str(), value);
    out->append(big.data(), static_cast<size_t>(n));
}

// At most max_bytes of UTF-8 (a negative max: no bound), whole characters only. A bounded string
// is read no further than it is printed, so it need not end with a NUL.
std::string narrow(const wchar_t* w, long max_bytes) {
    if (w == nullptr) {
        return "(null)";
    }
    std::string s;
    char buf[4];
    for (; max_bytes < 0 || s.size() < static_cast<size_t>(max_bytes); ++w) {
        if (*w == L'\0') {
            break;
        }
        size_t n = utf8::encode_one(static_cast<char32_t>(*w), buf);
        if (max_bytes >= 0 && s.size() + n > static_cast<size_t>(max_bytes)) {
            break;
        }
        s.append(buf, n);
    }
    return s;
}

// saved_errno is the caller's errno, for %m.
std::string format(const char* fmt, va_list ap, int saved_errno) {
    std::string out;
    for (const char* p = fmt; *p != '\0';) {
        if (*p != '%') {
            out += *p++;
            continue;
        }
        const char* start = p++;
        std::string spec = "%";
        while (*p != '\0' && std::strchr("-+ #0'", *p) != nullptr) {
            spec += *p++;
        }
        // Width and precision: digits, or '*' taking an int argument. precision stays -1 when
        // none is given.
        long precision = -1;
        auto number = [&](bool is_precision) {
            if (*p == '*') {
                int v = va_arg(ap, int);
                if (is_precision && v < 0) {
                    spec.pop_back();  // a negative precision counts as none
                } else {
                    spec += std::to_string(v);
                    precision = is_precision ? v : precision;
                }
                ++p;
                return;
            }
            long v = 0;
            while (*p >= '0' && *p <= '9') {
                v = v < 100000000 ? v * 10 + (*p - '0') : v;
                spec += *p++;
            }
            precision = is_precision ? v : precision;
        };
        number(false);
        if (*p == '.') {
            spec += *p++;
            number(true);
        }
        // Length: the C ones, plus "w" (wide) and "I64"/"I32"/"I" of the other platform.
        std::string len;
        if (std::strncmp(p, "I64", 3) == 0) {
            len = "ll";
            p += 3;
        } else if (std::strncmp(p, "I32", 3) == 0) {
            p += 3;
        } else if (*p == 'I') {
            len = "z";
            ++p;
        } else {
            while (*p != '\0' && std::strchr("hlLqjztw", *p) != nullptr) {
                len += *p++;
            }
        }
        char conv = *p;
        if (conv == '\0') {
            out.append(start);
            break;
        }
        ++p;
        bool wide = len == "l" || len == "w";
        // Integers: the C library sees exactly the length the argument was read with ("L" and
        // "q" are long long, as glibc reads them); an unknown length reads an int.
        const bool is_long_long = len == "ll" || len == "q" || len == "L";
        const bool is_short = len == "h" || len == "hh";
        switch (conv) {
            case '%':
                out += '%';
                break;
            case 'd':
            case 'i':
                if (is_long_long) {
                    append_one(&out, spec + "lld", va_arg(ap, long long));
                } else if (len == "l") {
                    append_one(&out, spec + "ld", va_arg(ap, long));
                } else if (len == "j") {
                    append_one(&out, spec + "jd", va_arg(ap, intmax_t));
                } else if (len == "z" || len == "t") {
                    append_one(&out, spec + "td", va_arg(ap, ptrdiff_t));
                } else {
                    append_one(&out, spec + (is_short ? len : "") + "d", va_arg(ap, int));
                }
                break;
            case 'o':
            case 'u':
            case 'x':
            case 'X':
                if (is_long_long) {
                    append_one(&out, spec + "ll" + conv, va_arg(ap, unsigned long long));
                } else if (len == "l") {
                    append_one(&out, spec + "l" + conv, va_arg(ap, unsigned long));
                } else if (len == "j") {
                    append_one(&out, spec + "j" + conv, va_arg(ap, uintmax_t));
                } else if (len == "z" || len == "t") {
                    append_one(&out, spec + "z" + conv, va_arg(ap, size_t));
                } else {
                    append_one(&out, spec + (is_short ? len : "") + conv, va_arg(ap, unsigned int));
                }
                break;
            case 'c':
            case 'C':
                if (wide || (conv == 'C' && len != "h")) {
                    wchar_t w[2] = {static_cast<wchar_t>(va_arg(ap, wint_t)), L'\0'};
                    append_one(&out, spec + "s", narrow(w, -1).c_str());
                } else {
                    append_one(&out, spec + "c", va_arg(ap, int));
                }
                break;
            case 's':
            case 'S':
                if (wide || (conv == 'S' && len != "h")) {
                    append_one(&out, spec + "s",
                               narrow(va_arg(ap, const wchar_t*), precision).c_str());
                } else {
                    const char* s = va_arg(ap, const char*);
                    append_one(&out, spec + "s", s != nullptr ? s : "(null)");
                }
                break;
            case 'p':
                append_one(&out, spec + "p", va_arg(ap, void*));
                break;
            case 'f':
            case 'F':
            case 'e':
            case 'E':
            case 'g':
            case 'G':
            case 'a':
            case 'A':
                if (len == "L") {
                    append_one(&out, spec + "L" + conv, va_arg(ap, long double));
                } else {
                    append_one(&out, spec + conv, va_arg(ap, double));
                }
                break;
            case 'n':
                (void)va_arg(ap, void*);  // never written through
                break;
            case 'm':
                out += std::strerror(saved_errno);
                break;
            default:
                out.append(start, static_cast<size_t>(p - start));  // unknown: printed as written
                break;
        }
    }
    return out;
}

void emit(const std::string& file, const std::string& line) {
    int fd = -1;
    if (!file.empty()) {
        try {
            std::string path = make_home_dir({}) + "/" + file;
            // O_NONBLOCK: a named pipe without a reader fails at once (the line goes to stderr).
            fd = open(path.c_str(),
                      O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
        } catch (...) {
            fd = -1;
        }
    }
    int target = fd >= 0 ? fd : STDERR_FILENO;
    // One write per line, so lines of several threads do not interleave.
    write_all(target, line.data(), line.size());
    if (fd >= 0) {
        close(fd);
    }
}

std::string prefix(const TSupportDbContext_* ctx, const char* file_or_prefix, int line,
                   const char* func) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm utc{};
    gmtime_r(&ts.tv_sec, &utc);
    char when[64];
    std::snprintf(when, sizeof when, "%04d-%02d-%02d %02d:%02d:%02d.%03ld", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  ts.tv_nsec / 1000000);
    std::string s = ctx->name + " " + when + " " + std::to_string(syscall(SYS_gettid)) + " ";
    if (file_or_prefix != nullptr && *file_or_prefix != '\0') {
        s += file_or_prefix;
        s += " ";
    }
    s += func != nullptr ? func : "?";
    s += ":" + std::to_string(line) + ": ";
    return s;
}

}  // namespace
}  // namespace trace
}  // namespace trv

extern "C" TSupportDbContext_* support_print_init(void* reserved, const char* name, unsigned a,
                                                  unsigned b) {
    (void)reserved;
    (void)a;
    (void)b;
    TSupportDbContext_* result = nullptr;
    trv::guarded([&] {
        if (!trv::trace::valid_name(name)) {
            trv::fail_win32(ERROR_INVALID_PARAMETER);
        }
        auto ctx = std::make_shared<TSupportDbContext_>();
        ctx->name = name;
        std::lock_guard<std::shared_mutex> lock(trv::trace::registry().mutex);
        trv::trace::registry().live.emplace(ctx.get(), ctx);
        trv::trace::registry().changes.fetch_add(1, std::memory_order_release);
        result = ctx.get();  // owned by the registry until support_print_done
        return true;
    });
    return result;
}

extern "C" void support_print_done(TSupportDbContext_* ctx) {
    if (ctx == nullptr) {
        return;
    }
    std::shared_ptr<TSupportDbContext_> closing;
    std::lock_guard<std::shared_mutex> lock(trv::trace::registry().mutex);
    auto it = trv::trace::registry().live.find(ctx);
    if (it == trv::trace::registry().live.end()) {
        CSP_SetLastError(ERROR_INVALID_HANDLE);
        return;
    }
    closing = std::move(it->second);
    trv::trace::registry().live.erase(it);
    trv::trace::registry().changes.fetch_add(1, std::memory_order_release);
}

extern "C" int support_print_is(TSupportDbContext_* ctx, unsigned level) {
    int on = 0;
    trv::guarded([&] {
        std::shared_ptr<TSupportDbContext_> keep;
        if (TSupportDbContext_* held = trv::trace::live(ctx, keep)) {
            on = (static_cast<unsigned long>(trv::trace::refresh(held, nullptr)) & level) != 0;
        }
        return true;
    });
    return on;
}

extern "C" void support_cprint_print_(TSupportDbContext_* ctx, const char* fmt,
                                      const char* file_or_prefix, int line, const char* func, ...) {
    int saved_errno = errno;
    va_list ap;
    va_start(ap, func);
    trv::guarded([&] {
        std::shared_ptr<TSupportDbContext_> keep;
        TSupportDbContext_* held = trv::trace::live(ctx, keep);
        if (fmt == nullptr || held == nullptr) {
            return true;
        }
        std::string file;
        if (trv::trace::refresh(held, &file) == 0) {
            return true;
        }
        std::string text = trv::trace::prefix(held, file_or_prefix, line, func);
        text += trv::trace::format(fmt, ap, saved_errno);
        if (text.empty() || text.back() != '\n') {
            text += '\n';
        }
        trv::trace::emit(file, text);
        return true;
    });
    va_end(ap);
    errno = saved_errno;
}

TSupportDbContext_* pkivalidator_db_ctx = nullptr;  // C linkage from support.h

namespace {

// Opens pkivalidator_db_ctx during static initialisation and closes it at exit.
struct PkiValidatorContext {
    PkiValidatorContext() {
        pkivalidator_db_ctx = support_print_init(nullptr, "pkivalidator", 0, 127);
    }
    ~PkiValidatorContext() {
        support_print_done(pkivalidator_db_ctx);
        pkivalidator_db_ctx = nullptr;
    }
} g_pkivalidator_context;

}  // namespace
