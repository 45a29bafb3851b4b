// support_forget_process_state: what the platform keeps in memory between calls, dropped at once.
#include "support/process_state.h"

#include "base/guarded.h"
#include "support/support.h"

// Each is defined beside the state it drops.
namespace trv {
namespace capi {
// The contents of closed system stores kept for their next open (store_system.cpp).
void forget_kept_system_stores();
}  // namespace capi
namespace chain {
// Every OID function address installed at run time (oid_func.cpp).
void forget_installed_functions();
}  // namespace chain
namespace net {
// The back-off of every origin found unreachable so far (http.cpp).
void forget_offline_origins();
}  // namespace net
}  // namespace trv

extern "C" int support_forget_process_state(void) {
    trv::guarded([] {
        trv::capi::forget_kept_system_stores();
        trv::chain::forget_installed_functions();
        trv::net::forget_offline_origins();
    });
    return support_registry_reload();
}
