// How the nonce of an answer stands to the nonce of the request it answers, sorted in one place
// in the manner of OpenSSL's OCSP_check_nonce. Each protocol says what "carries a nonce" and
// "the same nonce" mean for its messages; each caller maps the class to its own verdict.
#pragma once

namespace Trovane {

enum class NonceMatch {
    Equal,         // both carry a nonce and the two are the same
    BothAbsent,    // neither carries one: only the answer's time can tell it is fresh
    ResponseOnly,  // only the answer carries one: it answers some other request
    RequestOnly,   // only the request carries one: the responder did not echo it
    Differ,        // both carry one and the two differ: an answer to another request
};

// The class for a request and an answer; same() is asked only when both carry a nonce.
template <class Same>
NonceMatch ClassifyNonce(bool inRequest, bool inResponse, Same same) {
    if (!inRequest) {
        return inResponse ? NonceMatch::ResponseOnly : NonceMatch::BothAbsent;
    }
    if (!inResponse) {
        return NonceMatch::RequestOnly;
    }
    return same() ? NonceMatch::Equal : NonceMatch::Differ;
}

}  // namespace Trovane
