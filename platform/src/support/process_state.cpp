// support_forget_process_state: what the platform keeps in memory between calls, dropped at once.
#include "support/process_state.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "base/guarded.h"
#include "support/support.h"

namespace {

struct ForgetHooks {
    std::mutex mutex;
    std::vector<void (*)(void)> hooks;
};

ForgetHooks& forget_hooks() {
    static ForgetHooks* hooks = new ForgetHooks;  // used until the process ends
    return *hooks;
}

}  // namespace

extern "C" void support_on_forget_process_state(void (*forget)(void)) {
    if (forget == nullptr) {
        return;
    }
    ForgetHooks& h = forget_hooks();
    std::lock_guard<std::mutex> lock(h.mutex);
    if (std::find(h.hooks.begin(), h.hooks.end(), forget) == h.hooks.end()) {
        h.hooks.push_back(forget);
    }
}

extern "C" int support_forget_process_state(void) {
    // Called outside the lock: a hook may keep something anew, and hand itself over again.
    std::vector<void (*)(void)> hooks;
    {
        ForgetHooks& h = forget_hooks();
        std::lock_guard<std::mutex> lock(h.mutex);
        hooks = h.hooks;
    }
    trv::guarded([&hooks] {
        for (void (*forget)(void) : hooks) {
            forget();
        }
    });
    return support_registry_reload();
}
