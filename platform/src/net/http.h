// The platform's one HTTP client, on libcurl: http and https only, a time-out on every transfer,
// TLS peers verified, redirects only within the scheme of the request, a cap on the reply body,
// proxies only when named (never from the environment), credentials never traced.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/private.h"
#include "util/secure.h"
#include "win32/win32.h"

namespace trv {
namespace net {

// Limits used when the caller and the configuration name none.
constexpr DWORD kDefaultTimeoutMs = 30000;
constexpr size_t kDefaultMaxBody = 16u << 20;
constexpr long kDefaultOfflineBackoffMs = 5000;

struct ClientIdentity;

struct HttpRequest {
    HttpRequest() = default;
    HttpRequest(const HttpRequest&) = delete;
    HttpRequest& operator=(const HttpRequest&) = delete;
    // The URL may carry the server's credentials: it, the credentials and the proxy's are wiped.
    ~HttpRequest();

    std::string url;    // http:// or https:// only
    bool post = false;  // POST the body, else GET
    const unsigned char* body = nullptr;
    size_t body_size = 0;
    std::vector<std::string> headers;  // whole header lines ("Content-Type: ...")
    std::string agent;
    std::string proxy;              // empty: no proxy at all
    std::string proxy_credentials;  // "user:password", or empty
    long proxy_auth = 0;            // libcurl CURLAUTH_* mask for the proxy; 0: libcurl's default
    std::string user;               // server credentials, sent when the user is not empty
    std::string password;
    long server_auth = 0;           // libcurl CURLAUTH_* mask for them; 0: any scheme offered
    bool follow_redirects = false;  // GET retrievals follow up to three, same scheme only
    const ClientIdentity* client = nullptr;  // TLS client certificate and key (https only)
    DWORD timeout_ms = kDefaultTimeoutMs;
    size_t max_body = kDefaultMaxBody;
};

struct HttpReply {
    long status = 0;
    std::vector<unsigned char> body;
};

// The scheme of a URL in lower case ("http", "https", "file", ...), or empty when it has none.
std::string url_scheme(const std::string& url);

// Performs the exchange. An origin (scheme, host, port, proxy) that could not be reached (no
// address, connection refused, or no status line within the time-out, connected or not) is not
// tried again for "\config\net\OfflineBackoffMs" (default 5000, 0: always tried), or for as
// long as the failed request took when that was longer: requests to it meanwhile fail at once
// with the error of that failure. Within a call (begin_call) the exchange also waits no longer
// than what is left of the call's time-out, fails at once with ERROR_INTERNET_TIMEOUT once that
// is spent, and an origin that could not be reached earlier in the call is not tried again in
// it, whatever the back-off. With "\config\net\Offline" set nothing is sent:
// ERROR_INTERNET_CANNOT_CONNECT, as for a peer that refuses. libcurl is loaded only for a
// request that goes out. Any reply with an HTTP status is returned
// (the caller judges the status); failures without one throw as HRESULTs of Win32 codes:
// ERROR_INTERNET_UNRECOGNIZED_SCHEME for a scheme other than http/https (request or proxy),
// ERROR_INTERNET_TIMEOUT, ERROR_FILE_TOO_LARGE for a body over max_body,
// ERROR_INTERNET_CANNOT_CONNECT, ERROR_INTERNET_SECURE_FAILURE, ERROR_INTERNET_REDIRECT_FAILED,
// ERROR_INTERNET_CONNECTION_RESET, ERROR_INTERNET_INVALID_SERVER_RESPONSE for a reply without
// an HTTP status line; ERROR_NOT_SUPPORTED for a client identity over plain http
// (nothing is sent), ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED when the server's alert says that it
// requires a client certificate.
HttpReply http_exchange(const HttpRequest& request);

// The error http_exchange would fail the request with at once, sending nothing, because its
// origin is backed off; else 0 (also when the exchange would refuse the request for another
// reason first). Cheap while no origin is backed off: callers ask it before they build anything
// to send, and refuse with the error instead of raising it. sending: the request is about to be
// sent as it is (its trace line names its method), not only its address asked about.
DWORD offline_error(const HttpRequest& request, bool sending = true);

// One call's network on this thread (a verification with all its chains, nested validations and
// stamps): from begin_call to the matching end_call every exchange of the thread shares one
// time-out, the configured one, and an origin that failed to answer in it is not asked again in
// it. Calls nest: the outermost one counts, the inner ones join it.
void begin_call();
void end_call();

// Whether the configuration turns the network off ("\config\net\Offline", default 0): then no
// request is sent and retrievals take what the URL cache holds. Read once per call.
bool configured_offline();

// UTF-8 of a wide text (null reads as empty); ERROR_NO_UNICODE_TRANSLATION for invalid text.
std::string narrow(const wchar_t* text);

using Trovane::wipe;  // overwrites the text's bytes before it goes

// The URL without user information and with its query shown as "?...", for traces.
std::string url_for_trace(const std::string& url);

// Time-out and body cap from the configuration ("\config\net\TimeoutMs",
// "\config\net\MaxBodyBytes"), else the defaults above.
DWORD configured_timeout_ms();
size_t configured_max_body();

// The back-off of unreachable origins ("\config\net\OfflineBackoffMs", 0 to one day); read
// once per call (begin_call).
long configured_offline_backoff_ms();

// The trust anchors of TLS peers: the PEM file "\config\net\CAFile" names, else (empty) the
// system's.
std::string configured_ca_file();

// Why libcurl could not be loaded on first use (the loader's message); empty when it was, or when
// the host links libcurl itself.
std::string curl_load_error();

}  // namespace net
}  // namespace trv
