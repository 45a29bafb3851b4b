#include "common/chain_policies.h"

#include <atomic>

namespace {

// Set before main: constant-initialised, so no start-up order can find it unset by a later one.
std::atomic<BOOL(WINAPI*)(void)> g_install{nullptr};

}  // namespace

void Trovane::HandOverChainPolicies(BOOL(WINAPI* install)(void)) {
    g_install.store(install, std::memory_order_release);
}

BOOL Trovane::InstallChainPolicies() {
    BOOL(WINAPI * install)(void) = g_install.load(std::memory_order_acquire);
    if (install == nullptr) {
        CSP_SetLastError(ERROR_INVALID_STATE);
        return FALSE;
    }
    return install();
}
