// The one span of time that every network retrieval of one check shares.
#pragma once

#include <chrono>
#include <optional>

#include "win32/types.h"

namespace Trovane {

// URLs come from certificates and responses that anyone may hand in: a time-out per retrieval
// would let each of them hold the caller for another one, so a check's retrievals share one span
// and none starts once it is spent (caches may still answer).
class CRetrievalSpan {
public:
    explicit CRetrievalSpan(DWORD timeoutMs)
        : m_deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs)) {}

    // The time-out for the next retrieval: what is left of the span; nothing once it is spent.
    // libcurl counts a time-out in whole milliseconds and can end a transfer up to two of them
    // before the span it was given: what is left after such an end is no time to ask anyone.
    std::optional<DWORD> left() const {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            m_deadline - std::chrono::steady_clock::now())
                            .count();
        if (ms <= kSlackMs) {
            return std::nullopt;
        }
        return static_cast<DWORD>(ms);
    }

private:
    static constexpr long long kSlackMs = 2;
    std::chrono::steady_clock::time_point m_deadline;
};

}  // namespace Trovane
