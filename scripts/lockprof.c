// Lock contention profiler for a run of a benchmark, where perf is not available: preloaded into
// the process, it counts the pthread mutex and rwlock acquisitions that found the lock taken, by
// call stack, with the time spent waiting, and writes the stacks at exit (most waiting first).
//
//   gcc -O2 -shared -fPIC -o /tmp/lockprof.so scripts/lockprof.c -ldl
//   export LOCKPROF_OUT=/tmp/locks.txt
//   LD_PRELOAD=/tmp/lockprof.so taskset -c 4-7 build-rel/bench/bench_sign_scale
//   python3 scripts/lockprof_report.py build-rel/bench/bench_sign_scale /tmp/locks.txt
//
// LOCKPROF_ALL=1 records every acquisition, taken or not (how many locks a call takes).
// Frames inside a stripped shared library (libcrypto) resolve to the nearest exported symbol
// only; the first frame of the program itself tells which call took the lock.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define DEPTH 10
#define SLOTS 8192
struct slot {
    _Atomic uint64_t key;
    void* frames[DEPTH];
    int n;
    _Atomic long count;
    _Atomic long ns;
    char kind;
};
static struct slot table[SLOTS];
static int (*real_mutex_lock)(pthread_mutex_t*);
static int (*real_rd)(pthread_rwlock_t*);
static int (*real_wr)(pthread_rwlock_t*);
static _Atomic long total_mutex, total_rd, total_wr, cont_mutex, cont_rd, cont_wr;
static __thread int inside;
static int ready;
static int record_all;

static uint64_t now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000ull + t.tv_nsec;
}

static void record(char kind, uint64_t ns) {
    if (!ready || inside)
        return;
    inside = 1;
    void* f[DEPTH + 2];
    int n = backtrace(f, DEPTH + 2);
    n -= 2;
    if (n < 0)
        n = 0;
    uint64_t h = 1469598103934665603ull ^ (uint64_t)kind;
    for (int i = 0; i < n; i++) {
        h ^= (uint64_t)f[i + 2];
        h *= 1099511628211ull;
    }
    if (h == 0)
        h = 1;
    for (int i = 0; i < SLOTS; i++) {
        struct slot* s = &table[(h + i) % SLOTS];
        uint64_t k = atomic_load(&s->key);
        if (k == 0) {
            uint64_t zero = 0;
            if (atomic_compare_exchange_strong(&s->key, &zero, h)) {
                memcpy(s->frames, f + 2, n * sizeof(void*));
                s->n = n;
                s->kind = kind;
                k = h;
            } else
                k = atomic_load(&s->key);
        }
        if (k == h) {
            atomic_fetch_add(&s->count, 1);
            atomic_fetch_add(&s->ns, (long)ns);
            break;
        }
    }
    inside = 0;
}

int pthread_mutex_lock(pthread_mutex_t* m) {
    if (!real_mutex_lock)
        real_mutex_lock = dlsym(RTLD_NEXT, "pthread_mutex_lock");
    atomic_fetch_add_explicit(&total_mutex, 1, memory_order_relaxed);
    if (pthread_mutex_trylock(m) == 0) {
        if (record_all)
            record('m', 0);
        return 0;
    }
    uint64_t t = now_ns();
    int r = real_mutex_lock(m);
    atomic_fetch_add(&cont_mutex, 1);
    record('M', now_ns() - t);
    return r;
}
int pthread_rwlock_rdlock(pthread_rwlock_t* l) {
    if (!real_rd)
        real_rd = dlsym(RTLD_NEXT, "pthread_rwlock_rdlock");
    atomic_fetch_add_explicit(&total_rd, 1, memory_order_relaxed);
    if (pthread_rwlock_tryrdlock(l) == 0) {
        if (record_all)
            record('r', 0);
        return 0;
    }
    uint64_t t = now_ns();
    int r = real_rd(l);
    atomic_fetch_add(&cont_rd, 1);
    record('R', now_ns() - t);
    return r;
}
int pthread_rwlock_wrlock(pthread_rwlock_t* l) {
    if (!real_wr)
        real_wr = dlsym(RTLD_NEXT, "pthread_rwlock_wrlock");
    atomic_fetch_add_explicit(&total_wr, 1, memory_order_relaxed);
    if (pthread_rwlock_trywrlock(l) == 0) {
        if (record_all)
            record('w', 0);
        return 0;
    }
    uint64_t t = now_ns();
    int r = real_wr(l);
    atomic_fetch_add(&cont_wr, 1);
    record('W', now_ns() - t);
    return r;
}

static int cmp(const void* a, const void* b) {
    const struct slot* x = a;
    const struct slot* y = b;
    long d = atomic_load(&y->ns) - atomic_load(&x->ns);
    if (d == 0)
        d = atomic_load(&y->count) - atomic_load(&x->count);
    return d > 0 ? 1 : d < 0 ? -1 : 0;
}

__attribute__((constructor)) static void init(void) {
    void* f[4];
    backtrace(f, 4);  // loads libgcc_s before any lock is counted
    real_mutex_lock = dlsym(RTLD_NEXT, "pthread_mutex_lock");
    real_rd = dlsym(RTLD_NEXT, "pthread_rwlock_rdlock");
    real_wr = dlsym(RTLD_NEXT, "pthread_rwlock_wrlock");
    ready = getenv("LOCKPROF_OFF") == NULL;
    record_all = getenv("LOCKPROF_ALL") != NULL;
}

__attribute__((destructor)) static void fini(void) {
    ready = 0;
    const char* out = getenv("LOCKPROF_OUT");
    FILE* fp = out ? fopen(out, "w") : stderr;
    if (!fp)
        return;
    fprintf(fp, "mutex %ld/%ld contended, rdlock %ld/%ld, wrlock %ld/%ld\n", (long)cont_mutex,
            (long)total_mutex, (long)cont_rd, (long)total_rd, (long)cont_wr, (long)total_wr);
    static struct slot copy[SLOTS];
    memcpy(copy, table, sizeof table);
    qsort(copy, SLOTS, sizeof copy[0], cmp);
    for (int i = 0; i < SLOTS && copy[i].key; i++) {
        fprintf(fp, "== %c count=%ld wait_ms=%.1f\n", copy[i].kind, (long)copy[i].count,
                copy[i].ns / 1e6);
        fflush(fp);
        backtrace_symbols_fd(copy[i].frames, copy[i].n, fileno(fp));
    }
    if (out)
        fclose(fp);
}
