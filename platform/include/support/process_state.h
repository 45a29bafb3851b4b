// What the platform keeps in memory between calls, for a host (or a test program) that moves to
// another platform home while it runs.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Forgets what the process keeps of its platform home and of the network: the configuration is
// read again from the home named now, closed system stores are no longer kept, the back-off of
// unreachable origins ends, and every OID function address installed at run time is removed (the
// system's chain policies included; the platform's built-in policies stay). Returns what
// support_registry_reload returns.
int support_forget_process_state(void);

// Hands support_forget_process_state the function that drops what one platform area keeps: each
// area hands over its own when it first keeps something (the areas stand above support, which
// calls none of them by name). A function handed over again is kept once.
void support_on_forget_process_state(void (*forget)(void));

#ifdef __cplusplus
}
#endif
