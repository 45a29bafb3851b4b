#include "net/http.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/dl_symbol.h"
#include "base/openssl_init.h"
#include "net/client_identity.h"
#include "support/process_state.h"
#include "support/support.h"
#include "support/work.h"
#include "util/owner.h"
#include "win32/fail.h"
#include "win32/utf8.h"

namespace trv {
namespace net {

namespace {

using Easy = std::unique_ptr<CURL, Trovane::free_deleter<curl_easy_cleanup>>;
using Slist = std::unique_ptr<curl_slist, Trovane::free_deleter<curl_slist_free_all>>;

TSupportDbContext_* trace_ctx() {
    static TSupportDbContext_* ctx = support_print_init(nullptr, "net", 0, 0x7F);
    return ctx;
}

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            // A missing or unusable libcurl is no peer that is down: its own code, and the reason.
            const std::string reason = curl_load_error();
            if (!reason.empty()) {
                support_cprint_print_(trace_ctx(), "libcurl cannot be loaded: %s\n", "", __LINE__,
                                      __func__, reason.c_str());
                fail_win32(ERROR_MOD_NOT_FOUND);
            }
            fail_win32(ERROR_INTERNET_CANNOT_CONNECT);
        }
    });
}

bool allowed_scheme(const std::string& scheme) {
    return scheme == "http" || scheme == "https";
}

struct Sink {
    std::vector<unsigned char>* body;
    size_t max;
    bool over = false;
};

size_t write_body(char* data, size_t size, size_t n, void* user) {
    auto* sink = static_cast<Sink*>(user);
    size_t bytes = size * n;
    if (bytes > sink->max - sink->body->size()) {
        sink->over = true;
        return 0;  // libcurl stops the transfer with CURLE_WRITE_ERROR
    }
    sink->body->insert(sink->body->end(), data, data + bytes);
    return bytes;
}

DWORD error_of(CURL* curl, CURLcode rc) {
    switch (rc) {
        case CURLE_OPERATION_TIMEDOUT:
            return ERROR_INTERNET_TIMEOUT;
        case CURLE_FILESIZE_EXCEEDED:
            return ERROR_FILE_TOO_LARGE;
        case CURLE_UNSUPPORTED_PROTOCOL: {
            // Without an HTTP status the peer's reply had no status line (libcurl refuses
            // HTTP/0.9 this way); with one, a redirect led to a scheme that is not allowed.
            long status = 0;
            if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
                status == 0) {
                return ERROR_INTERNET_INVALID_SERVER_RESPONSE;
            }
            return ERROR_INTERNET_UNRECOGNIZED_SCHEME;
        }
        case CURLE_WEIRD_SERVER_REPLY:
            return ERROR_INTERNET_INVALID_SERVER_RESPONSE;
        case CURLE_TOO_MANY_REDIRECTS:
            return ERROR_INTERNET_REDIRECT_FAILED;
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_URL_MALFORMAT:
            return ERROR_INTERNET_CANNOT_CONNECT;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
            return ERROR_INTERNET_SECURE_FAILURE;
        case CURLE_SSL_CLIENTCERT:
            return ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED;
        default:
            return ERROR_INTERNET_CONNECTION_RESET;
    }
}

// The libssl calls below run inside a TLS transfer only, where libcurl has loaded libssl; they are
// resolved from it then, so that libssl is no start-up dependency of every program that links the
// platform (most never make a TLS connection).
struct SslFunctions {
    int (*use_certificate)(SSL_CTX*, X509*) = nullptr;
    int (*use_private_key)(SSL_CTX*, EVP_PKEY*) = nullptr;
    int (*check_private_key)(const SSL_CTX*) = nullptr;
    long (*ctrl)(SSL_CTX*, int, long, void*) = nullptr;
    bool loaded = false;
};

const SslFunctions& ssl() {
    static SslFunctions functions;
    static std::once_flag once;
    std::call_once(once, [] {
        // The soname of the OpenSSL 3 libssl that libcurl uses; never closed.
        void* library = dlopen("libssl.so.3", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            return;
        }
        SslFunctions f;
        f.loaded = trv::dl_symbol(library, "SSL_CTX_use_certificate", f.use_certificate) &&
                   trv::dl_symbol(library, "SSL_CTX_use_PrivateKey", f.use_private_key) &&
                   trv::dl_symbol(library, "SSL_CTX_check_private_key", f.check_private_key) &&
                   trv::dl_symbol(library, "SSL_CTX_ctrl", f.ctrl);
        if (f.loaded) {
            functions = f;
        }
    });
    return functions;
}

// Puts the client's certificate, its issuers and its key into the TLS context of the transfer.
CURLcode use_client_identity(CURL*, void* ssl_ctx, void* user) {
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    const auto* id = static_cast<const ClientIdentity*>(user);
    const SslFunctions& f = ssl();
    bool ok = f.loaded && f.use_certificate(ctx, id->cert.get()) == 1 &&
              f.use_private_key(ctx, id->key.get()) == 1 && f.check_private_key(ctx) == 1;
    for (size_t i = 0; ok && i < id->chain.size(); ++i) {
        // SSL_CTX_add1_chain_cert, which is this control.
        ok = f.ctrl(ctx, SSL_CTRL_CHAIN_CERT, 1, id->chain[i].get()) == 1;
    }
    if (!ok) {
        ERR_clear_error();
        return CURLE_SSL_CERTPROBLEM;
    }
    return CURLE_OK;
}

// Origins that could not be reached lately (no connection, no address). A responder or
// authority that is down is tried once per back-off period instead of once per request: every
// verification of a signature whose certificates name it would otherwise pay a connection
// attempt, or the whole time-out when its address swallows packets.
class OfflineOrigins {
public:
    using Clock = std::chrono::steady_clock;

    // The error of the origin's last failure while its back-off lasts, else 0; *left is the
    // time it still lasts, *cause the failure in words.
    // *until and *generation (may be null) get the end of the back-off and the generation the
    // answer holds for.
    DWORD skipped(const std::string& key, long long* left, const char** cause,
                  Clock::time_point* until = nullptr, uint64_t* generation = nullptr) {
        trv::work::Count(trv::work::Event::kBackoffLookups);
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_entries.find(key);
        if (it == m_entries.end()) {
            return 0;
        }
        Clock::time_point now = Clock::now();
        if (it->second.until <= now) {
            m_entries.erase(it);
            changed();
            return 0;
        }
        *left =
            std::chrono::duration_cast<std::chrono::milliseconds>(it->second.until - now).count();
        *cause = it->second.cause;
        if (until != nullptr) {
            *until = it->second.until;
        }
        if (generation != nullptr) {
            *generation = m_generation.load(std::memory_order_relaxed);
        }
        return it->second.error;
    }

    // Moves on whenever an entry is added, changed or removed: an answer of skipped() taken at
    // one generation holds, until its back-off ends, while the generation is the same.
    uint64_t generation() const { return m_generation.load(std::memory_order_acquire); }

    // The back-off counts from the failure and lasts at least as long as the failed request
    // took (from its start): a peer that swallows requests for longer than the back-off would
    // otherwise hold a verifier in a loop for most of its time.
    void failed(const std::string& key, DWORD error, const char* cause, long backoff_ms,
                Clock::time_point started) {
        std::lock_guard<std::mutex> lock(m_mutex);
        Clock::time_point now = Clock::now();
        const Clock::duration took = now - started;
        const Clock::duration backoff = std::chrono::milliseconds(backoff_ms);
        if (m_entries.size() >= kMaxEntries && m_entries.find(key) == m_entries.end()) {
            for (auto it = m_entries.begin(); it != m_entries.end();) {
                it = it->second.until <= now ? m_entries.erase(it) : std::next(it);
            }
            if (m_entries.size() >= kMaxEntries) {
                auto first = std::min_element(
                    m_entries.begin(), m_entries.end(),
                    [](const auto& a, const auto& b) { return a.second.until < b.second.until; });
                m_entries.erase(first);
            }
        }
        m_entries[key] = Entry{now + std::max(backoff, took), error, cause};
        changed();
    }

    void reached(const std::string& key) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_entries.erase(key) != 0) {
            changed();
        }
    }

    void clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_entries.clear();
        changed();
    }

    // Whether no origin is backed off: then a request's origin need not even be worked out.
    bool none() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_entries.empty();
    }

private:
    static constexpr size_t kMaxEntries = 256;
    struct Entry {
        Clock::time_point until;
        DWORD error;
        const char* cause;  // a literal
    };
    void changed() { m_generation.fetch_add(1, std::memory_order_release); }
    std::mutex m_mutex;
    std::map<std::string, Entry> m_entries;
    std::atomic<uint64_t> m_generation{0};
};

OfflineOrigins& offline_origins() {
    // Used until the process ends; a process that forgets its state ends every back-off.
    static OfflineOrigins* origins = [] {
        support_on_forget_process_state([] { offline_origins().clear(); });
        return new OfflineOrigins;
    }();
    return *origins;
}

// The network of the call running on this thread (begin_call): its deadline, whether the
// network is off for it, and the origins that failed to answer in it.
struct Call {
    int depth = 0;
    std::chrono::steady_clock::time_point deadline;
    DWORD timeout_ms = 0;
    long backoff_ms = 0;
    bool offline = false;
    struct Failure {
        DWORD error;
        const char* cause;
    };
    std::map<std::string, Failure> failed;
    // The answers already given for URLs (with their proxy) that were refused in the call:
    // asked again, they cost a look, not the origin's work. A few per call; wiped at its end,
    // since a URL may carry credentials.
    std::vector<std::pair<std::string, Failure>> refused_urls;
};

thread_local Call t_call;

// The back-off answers this thread was given lately, by URL and proxy: a verifier whose
// responders are down asks about the same few addresses at every verification, and their answer
// holds until its back-off ends or the set of backed-off origins changes. Asked again, they cost
// a comparison, not the origin's parse and the shared set's lock.
class BackedOffUrls {
public:
    using Clock = std::chrono::steady_clock;
    struct Answer {
        std::string url;
        std::string proxy;
        uint64_t generation = 0;
        Clock::time_point until;
        DWORD error = 0;
        const char* cause = "";
    };

    const Answer* find(const HttpRequest& request, uint64_t generation, Clock::time_point now) {
        for (const Answer& a : m_answers) {
            if (a.error != 0 && a.generation == generation && now < a.until &&
                a.url == request.url && a.proxy == request.proxy) {
                return &a;
            }
        }
        return nullptr;
    }

    void keep(const HttpRequest& request, uint64_t generation, Clock::time_point until, DWORD error,
              const char* cause) {
        Answer& a = m_answers[m_next];
        m_next = (m_next + 1) % kSize;
        wipe(a.url);
        wipe(a.proxy);
        a = Answer{request.url, request.proxy, generation, until, error, cause};
    }

    // The URLs may carry credentials.
    ~BackedOffUrls() {
        for (Answer& a : m_answers) {
            wipe(a.url);
            wipe(a.proxy);
        }
    }

private:
    static constexpr size_t kSize = 8;
    Answer m_answers[kSize];
    size_t m_next = 0;
};

thread_local BackedOffUrls t_backed_off_urls;

// libcurl ends a transfer up to a couple of milliseconds before the time it was given: what is
// left of a call after such an end is no time to ask anyone.
constexpr long long kCallSlackMs = 2;

// A failure without an HTTP status in a word or two, for the trace.
const char* cause_of(CURLcode rc, bool over) {
    if (over) {
        return "reply too large";
    }
    switch (rc) {
        case CURLE_OPERATION_TIMEDOUT:
            return "time-out";
        case CURLE_COULDNT_CONNECT:
            return "connection refused or unreachable";
        case CURLE_COULDNT_RESOLVE_HOST:
            return "name not found";
        case CURLE_COULDNT_RESOLVE_PROXY:
            return "proxy name not found";
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_CLIENTCERT:
            return "TLS failure";
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_WEIRD_SERVER_REPLY:
            return "not an HTTP reply";
        case CURLE_TOO_MANY_REDIRECTS:
            return "redirect refused";
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
            return "connection closed";
        default:
            return "transfer failed";
    }
}

// Scheme, host and port of a URL as libcurl reads them ("http://host:80"); false when it cannot.
bool curl_origin(const std::string& text, std::string& key) {
    std::unique_ptr<CURLU, Trovane::free_deleter<curl_url_cleanup>> url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
        return false;
    }
    key.clear();
    for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
        char* part_text = nullptr;
        if (curl_url_get(url.get(), part, &part_text, CURLU_DEFAULT_PORT) != CURLUE_OK) {
            return false;
        }
        key += part_text;
        key += part == CURLUPART_SCHEME ? "://" : part == CURLUPART_HOST ? ":" : "";
        curl_free(part_text);
    }
    return true;
}

// The same for a URL written plainly ("scheme://host[:port]" then a path, query, fragment or
// nothing; a host of lower-case letters, digits, dots and hyphens; a port without leading zeros),
// which libcurl reads to these very parts, without the cost of asking it; false for another URL.
bool plain_origin(const std::string& url, std::string& key) {
    const std::string scheme = url_scheme(url);
    if (!allowed_scheme(scheme) || url.compare(scheme.size(), 3, "://") != 0) {
        return false;
    }
    const size_t start = scheme.size() + 3;
    size_t i = start;
    auto host_char = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    };
    while (i < url.size() && host_char(url[i])) {
        ++i;
    }
    const size_t host_end = i;
    std::string port = scheme == "http" ? "80" : "443";
    if (i < url.size() && url[i] == ':') {
        const size_t first = ++i;
        while (i < url.size() && url[i] >= '0' && url[i] <= '9') {
            ++i;
        }
        if (i == first || i - first > 5 || url[first] == '0' ||
            std::stol(url.substr(first, i - first)) > 65535) {
            return false;
        }
        port = url.substr(first, i - first);
    }
    if (host_end == start || (i < url.size() && url[i] != '/' && url[i] != '?' && url[i] != '#')) {
        return false;
    }
    key = scheme + "://" + url.substr(start, host_end - start) + ":" + port;
    return true;
}

// Scheme, host and port the request connects to, and the proxy in between; empty when libcurl
// cannot parse the URL (the exchange then fails by itself).
std::string origin_key(const HttpRequest& request) {
    std::string key;
    if (!plain_origin(request.url, key) && !curl_origin(request.url, key)) {
        return std::string();
    }
    if (!request.proxy.empty()) {
        key += " via " + url_for_trace(request.proxy);
    }
    return key;
}

// The error the exchange refuses the request with before it looks at the back-off, else 0: a
// scheme other than http/https (request or proxy), a client identity over plain http.
DWORD refusal(const HttpRequest& request, const std::string& scheme) {
    if (!allowed_scheme(scheme)) {
        return ERROR_INTERNET_UNRECOGNIZED_SCHEME;
    }
    // A bare "host:port" proxy has no scheme (its host reads as one only when followed by "//").
    if (!request.proxy.empty() && request.proxy.find("://") != std::string::npos &&
        !allowed_scheme(url_scheme(request.proxy))) {
        return ERROR_INTERNET_UNRECOGNIZED_SCHEME;
    }
    if (request.client != nullptr && scheme != "https") {
        // Only TLS can present it; the request never goes out without it.
        return ERROR_NOT_SUPPORTED;
    }
    return 0;
}

// A failure that says nothing was reached: the origin (or its proxy) refused or swallowed the
// connection, took it and sent no status line for the whole time-out, or its name has no
// address. A peer that stalls after accepting costs each caller the time-out as surely as one
// that swallows packets. Failures after a redirect belong to another origin.
bool unreachable(CURL* curl, CURLcode rc) {
    long redirects = 0;
    if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_COUNT, &redirects) != CURLE_OK ||
        redirects != 0) {
        return false;
    }
    switch (rc) {
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return true;
        case CURLE_OPERATION_TIMEDOUT: {
            long status = 0;
            return curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
                   status == 0;
        }
        default:
            return false;
    }
}

// libcurl's reason for a failure as it may be traced: libcurl quotes a proxy (or URL) it cannot
// use as given, so the user information of both is cut out of it.
std::string reason_for_trace(std::string reason, const HttpRequest& request) {
    for (const std::string* url : {&request.url, &request.proxy}) {
        size_t start = url->find("://");
        start = start == std::string::npos ? 0 : start + 3;
        size_t end = url->find_first_of("/?#", start);
        size_t at = url->rfind('@', end == std::string::npos ? url->size() : end);
        if (at == std::string::npos || at < start) {
            continue;
        }
        const std::string user_info = url->substr(start, at + 1 - start);
        for (size_t p = reason.find(user_info); p != std::string::npos;
             p = reason.find(user_info)) {
            reason.erase(p, user_info.size());
        }
    }
    return reason;
}

void set(CURL* curl, CURLoption option, long value) {
    if (curl_easy_setopt(curl, option, value) != CURLE_OK) {
        fail_win32(ERROR_INTERNET_CANNOT_CONNECT);
    }
}

template <class T>
void set(CURL* curl, CURLoption option, T* value) {
    if (curl_easy_setopt(curl, option, value) != CURLE_OK) {
        fail_win32(ERROR_INTERNET_CANNOT_CONNECT);
    }
}

bool traced() {
    return support_print_is(trace_ctx(), ~0u) != 0;
}

// The error a request fails with before anything is made for it (the network off, the call's
// time spent, its origin failed in this call or backed off), traced with the address and why;
// else 0. *origin gets the request's origin when it was worked out (the exchange records a
// failure under it). Cheap while no origin is backed off and the call has none failed, and for
// an address this thread was told lately is backed off.
DWORD not_sent(const HttpRequest& request, long backoff, std::string* origin, const char* fn,
               bool sending = true) {
    // Asked about the address alone, the caller's method is not known here: none is named.
    const char* method = !sending ? "" : request.post ? "POST " : "GET ";
    const bool in_call = t_call.depth > 0;
    if (configured_offline()) {
        if (traced()) {
            support_cprint_print_(trace_ctx(), "%s%s: not sent, the network is off (Offline)\n", "",
                                  __LINE__, fn, method, url_for_trace(request.url).c_str());
        }
        return ERROR_INTERNET_CANNOT_CONNECT;
    }
    if (in_call) {
        const long long left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   t_call.deadline - std::chrono::steady_clock::now())
                                   .count();
        if (left <= kCallSlackMs) {
            if (traced()) {
                support_cprint_print_(trace_ctx(),
                                      "%s%s: not sent, the call's network time (%lu ms) is "
                                      "spent\n",
                                      "", __LINE__, fn, method, url_for_trace(request.url).c_str(),
                                      static_cast<unsigned long>(t_call.timeout_ms));
            }
            return ERROR_INTERNET_TIMEOUT;
        }
    }
    const bool call_failures = in_call && !t_call.failed.empty();
    const bool backed_off = backoff > 0 && !offline_origins().none();
    if (!call_failures && !backed_off) {
        return 0;
    }
    auto not_again = [&](const Call::Failure& f) {
        if (traced()) {
            support_cprint_print_(trace_ctx(), "%s%s: not asked again in this call: %s\n", "",
                                  __LINE__, fn, method, url_for_trace(request.url).c_str(),
                                  f.cause);
        }
        return f.error;
    };
    struct WipedText {
        std::string text;
        ~WipedText() { wipe(text); }
    } url_key;
    if (in_call && !t_call.refused_urls.empty()) {
        // Compared in its parts: no key is made for a URL the call has not refused.
        const size_t n = request.url.size();
        for (const auto& entry : t_call.refused_urls) {
            const std::string& k = entry.first;
            if (k.size() == n + 1 + request.proxy.size() && k.compare(0, n, request.url) == 0 &&
                k[n] == '\n' && k.compare(n + 1, std::string::npos, request.proxy) == 0) {
                return not_again(entry.second);
            }
        }
    }
    auto remember = [&](const Call::Failure& f) {
        if (in_call) {
            if (url_key.text.empty()) {
                url_key.text = request.url + '\n' + request.proxy;
            }
            t_call.refused_urls.emplace_back(url_key.text, f);
        }
    };
    auto trace_skipped = [&](const char* cause, long long left) {
        if (traced()) {
            support_cprint_print_(
                trace_ctx(), "%s%s: not tried, unreachable lately: %s (%lld ms more)\n", "",
                __LINE__, fn, method, url_for_trace(request.url).c_str(), cause, left);
        }
    };
    if (backed_off && !call_failures) {
        // Asked about before and still backed off: answered as the origin's entry would answer.
        const auto now = BackedOffUrls::Clock::now();
        if (const BackedOffUrls::Answer* a =
                t_backed_off_urls.find(request, offline_origins().generation(), now)) {
            const Call::Failure f{a->error, a->cause};
            remember(f);
            trace_skipped(
                f.cause,
                std::chrono::duration_cast<std::chrono::milliseconds>(a->until - now).count());
            return f.error;
        }
    }
    std::string key = origin_key(request);
    if (key.empty()) {
        return 0;
    }
    if (call_failures) {
        auto it = t_call.failed.find(key);
        if (it != t_call.failed.end()) {
            remember(it->second);
            return not_again(it->second);
        }
    }
    long long left = 0;
    const char* cause = "";
    BackedOffUrls::Clock::time_point until;
    uint64_t generation = 0;
    const DWORD error =
        backed_off ? offline_origins().skipped(key, &left, &cause, &until, &generation) : 0;
    if (error != 0) {
        remember(Call::Failure{error, cause});
        t_backed_off_urls.keep(request, generation, until, error, cause);
    }
    // The common answer of an offline peer: its trace text is made only when traced.
    if (error != 0) {
        trace_skipped(cause, left);
    }
    if (origin != nullptr) {
        *origin = std::move(key);
    }
    return error;
}

}  // namespace

void begin_call() {
    if (t_call.depth++ > 0) {
        return;
    }
    t_call.timeout_ms = configured_timeout_ms();
    t_call.deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(t_call.timeout_ms);
    t_call.failed.clear();
    t_call.refused_urls.clear();
    t_call.backoff_ms = -1;  // read afresh just below
    t_call.backoff_ms = configured_offline_backoff_ms();
    long value = 0;
    t_call.offline = support_registry_get_long("\\config\\net\\Offline", &value) == 0 && value != 0;
}

void end_call() {
    if (t_call.depth > 0 && --t_call.depth == 0) {
        t_call.failed.clear();
        for (auto& entry : t_call.refused_urls) {
            wipe(entry.first);
        }
        t_call.refused_urls.clear();
    }
}

bool configured_offline() {
    if (t_call.depth > 0) {
        return t_call.offline;
    }
    long value = 0;
    return support_registry_get_long("\\config\\net\\Offline", &value) == 0 && value != 0;
}

DWORD offline_error(const HttpRequest& request, bool sending) {
    if (refusal(request, url_scheme(request.url)) != 0) {
        return 0;
    }
    return not_sent(request, configured_offline_backoff_ms(), nullptr, __func__, sending);
}

HttpRequest::~HttpRequest() {
    wipe(url);
    wipe(proxy_credentials);
    wipe(user);
    wipe(password);
}

std::string narrow(const wchar_t* text) {
    if (text == nullptr) {
        return std::string();
    }
    size_t n = std::wcslen(text);
    // Addresses are ASCII nearly always: their UTF-8 is their characters as they are.
    std::string ascii(n, '\0');
    size_t i = 0;
    while (i < n && text[i] >= 0 && text[i] < 0x80) {
        ascii[i] = static_cast<char>(text[i]);
        ++i;
    }
    if (i == n) {
        return ascii;
    }
    size_t needed = 0;
    if (utf8::encode(text, n, nullptr, 0, &needed) != utf8::Status::ok) {
        fail_win32(ERROR_NO_UNICODE_TRANSLATION);
    }
    std::string out(needed, '\0');
    if (needed != 0 && utf8::encode(text, n, &out[0], needed, &needed) != utf8::Status::ok) {
        fail_win32(ERROR_NO_UNICODE_TRANSLATION);
    }
    return out;
}

std::string url_scheme(const std::string& url) {
    size_t colon = url.find(':');
    if (colon == std::string::npos || colon == 0) {
        return std::string();
    }
    std::string scheme = url.substr(0, colon);
    for (char& c : scheme) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
            return std::string();
        }
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return scheme;
}

std::string url_for_trace(const std::string& url) {
    size_t start = url.find("://");
    if (start == std::string::npos) {
        return url;
    }
    start += 3;
    size_t end = url.find_first_of("/?#", start);
    size_t at = url.rfind('@', end == std::string::npos ? url.size() : end);
    std::string shown =
        at == std::string::npos || at < start ? url : url.substr(0, start) + url.substr(at + 1);
    // A query may carry a token, a fragment anything: the line keeps only that there was a query.
    size_t tail = shown.find_first_of("?#", start);
    if (tail != std::string::npos) {
        const bool query = shown[tail] == '?';
        shown.erase(tail);
        if (query) {
            shown += "?...";
        }
    }
    return shown;
}

DWORD configured_timeout_ms() {
    long value = 0;
    if (support_registry_get_long("\\config\\net\\TimeoutMs", &value) == 0 && value > 0) {
        return static_cast<DWORD>(std::min<long>(value, 0x7FFFFFFF));
    }
    return kDefaultTimeoutMs;
}

long configured_offline_backoff_ms() {
    if (t_call.depth > 0 && t_call.backoff_ms >= 0) {
        return t_call.backoff_ms;  // read once per call
    }
    long value = 0;
    if (support_registry_get_long("\\config\\net\\OfflineBackoffMs", &value) == 0 && value >= 0) {
        return std::min<long>(value, 24L * 3600 * 1000);
    }
    return kDefaultOfflineBackoffMs;
}

size_t configured_max_body() {
    long value = 0;
    if (support_registry_get_long("\\config\\net\\MaxBodyBytes", &value) == 0 && value > 0) {
        return static_cast<size_t>(value);
    }
    return kDefaultMaxBody;
}

std::string configured_ca_file() {
    size_t len = 0;
    if (support_registry_get_string("\\config\\net\\CAFile", &len, nullptr) != 0 || len == 0) {
        return std::string();
    }
    std::string path(len + 1, '\0');
    len = path.size();  // the capacity, terminator included
    if (support_registry_get_string("\\config\\net\\CAFile", &len, &path[0]) != 0) {
        return std::string();
    }
    path.resize(len);
    return path;
}

HttpReply http_exchange(const HttpRequest& request) {
    const std::string scheme = url_scheme(request.url);
    if (DWORD error = refusal(request, scheme)) {
        fail_win32(error);
    }
    const long backoff = configured_offline_backoff_ms();
    std::string origin;
    if (DWORD error = not_sent(request, backoff, &origin, __func__)) {
        fail_win32(error);
    }
    const bool in_call = t_call.depth > 0;
    if (origin.empty() && (backoff > 0 || in_call)) {
        origin = origin_key(request);
    }
    // libcurl only now: a request refused above never loads it.
    global_init();
    if (scheme == "https") {
        trv::openssl_init();  // a server's GOST certificate and cipher suites need the gost engine
    }
    const auto started = std::chrono::steady_clock::now();
    DWORD timeout = request.timeout_ms == 0 ? kDefaultTimeoutMs : request.timeout_ms;
    if (in_call) {
        const long long left =
            std::chrono::duration_cast<std::chrono::milliseconds>(t_call.deadline - started)
                .count();
        timeout = static_cast<DWORD>(std::min<long long>(timeout, std::max(left, 1LL)));
    }
    // libcurl's own words for a failure; declared first, so it outlives the handle writing it.
    char reason[CURL_ERROR_SIZE] = {0};
    Easy curl(curl_easy_init());
    if (!curl) {
        fail_win32(ERROR_NOT_ENOUGH_MEMORY);
    }
    CURL* c = curl.get();
    HttpReply reply;
    Sink sink{&reply.body, request.max_body};
    set(c, CURLOPT_ERRORBUFFER, reason);
    set(c, CURLOPT_URL, request.url.c_str());
    set(c, CURLOPT_PROTOCOLS_STR, "http,https");
    set(c, CURLOPT_REDIR_PROTOCOLS_STR, scheme.c_str());
    set(c, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    set(c, CURLOPT_MAXREDIRS, 3L);
    set(c, CURLOPT_NOSIGNAL, 1L);
    set(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout));
    set(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout));
    set(c, CURLOPT_SSL_VERIFYPEER, 1L);
    set(c, CURLOPT_SSL_VERIFYHOST, 2L);
    const std::string ca_file = configured_ca_file();
    if (!ca_file.empty()) {
        set(c, CURLOPT_CAINFO, ca_file.c_str());
    }
    if (request.client != nullptr) {
        set(c, CURLOPT_SSL_CTX_FUNCTION, use_client_identity);
        set(c, CURLOPT_SSL_CTX_DATA, const_cast<ClientIdentity*>(request.client));
    }
    set(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<long>(request.max_body));
    set(c, CURLOPT_WRITEFUNCTION, write_body);
    set(c, CURLOPT_WRITEDATA, static_cast<void*>(&sink));
    // An empty proxy turns off the proxies of the environment as well.
    set(c, CURLOPT_PROXY, request.proxy.c_str());
    if (!request.proxy.empty() && !request.proxy_credentials.empty()) {
        set(c, CURLOPT_PROXYUSERPWD, request.proxy_credentials.c_str());
        if (request.proxy_auth != 0) {
            set(c, CURLOPT_PROXYAUTH, request.proxy_auth);
        }
    }
    if (!request.user.empty()) {
        // Apart, so that a colon in the user name cannot move text into the password.
        set(c, CURLOPT_USERNAME, request.user.c_str());
        set(c, CURLOPT_PASSWORD, request.password.c_str());
        set(c, CURLOPT_HTTPAUTH,
            request.server_auth != 0 ? request.server_auth : static_cast<long>(CURLAUTH_ANY));
    }
    if (!request.agent.empty()) {
        set(c, CURLOPT_USERAGENT, request.agent.c_str());
    }
    Slist headers;
    for (const std::string& line : request.headers) {
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (next == nullptr) {
            fail_win32(ERROR_NOT_ENOUGH_MEMORY);
        }
        headers.release();  // owned by next now
        headers.reset(next);
    }
    if (request.post) {
        // libcurl would otherwise add "Expect: 100-continue" and wait for it on larger bodies.
        curl_slist* next = curl_slist_append(headers.get(), "Expect:");
        if (next == nullptr) {
            fail_win32(ERROR_NOT_ENOUGH_MEMORY);
        }
        headers.release();
        headers.reset(next);
        set(c, CURLOPT_POST, 1L);
        set(c, CURLOPT_POSTFIELDS, request.body_size ? request.body : (const unsigned char*)"");
        set(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<long>(request.body_size));
    }
    if (headers) {
        set(c, CURLOPT_HTTPHEADER, headers.get());
    }
    CURLcode rc = curl_easy_perform(c);
    if (rc == CURLE_OK) {
        support_cprint_print_(trace_ctx(), "%s %s: curl %d\n", "", __LINE__, __func__,
                              request.post ? "POST" : "GET", url_for_trace(request.url).c_str(),
                              static_cast<int>(rc));
    } else {
        const std::string words =
            reason_for_trace(reason[0] != 0 ? reason : "no reason given", request);
        // libcurl's words, then the cause in the words the other lines of a failed call use.
        support_cprint_print_(trace_ctx(), "%s %s: curl %d: %s (%s)\n", "", __LINE__, __func__,
                              request.post ? "POST" : "GET", url_for_trace(request.url).c_str(),
                              static_cast<int>(rc), words.c_str(), cause_of(rc, sink.over));
    }
    if (rc != CURLE_OK) {
        DWORD error = sink.over ? ERROR_FILE_TOO_LARGE : error_of(c, rc);
        if (!origin.empty() && unreachable(c, rc)) {
            const char* cause = cause_of(rc, false);
            if (backoff > 0) {
                offline_origins().failed(origin, error, cause, backoff, started);
            }
            if (in_call) {
                t_call.failed[origin] = Call::Failure{error, cause};
            }
        }
        fail_win32(error);
    }
    if (!origin.empty() && backoff > 0) {
        offline_origins().reached(origin);
    }
    if (curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status) != CURLE_OK ||
        reply.status <= 0) {
        fail_win32(ERROR_INTERNET_CONNECTION_RESET);
    }
    return reply;
}

}  // namespace net
}  // namespace trv
