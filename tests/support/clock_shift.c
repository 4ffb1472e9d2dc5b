/* Preloaded (LD_PRELOAD) into a program that a test or a benchmark starts: its wall clock reads
 * VELK_CLOCK_SHIFT seconds later (negative: earlier) than the machine's, as the clock of another
 * machine would; the steady clock stays. So two real processes on one machine run with clocks
 * apart, and the programs need no hook of their own for it.
 *
 * Under AddressSanitizer the child needs verify_asan_link_order=0 in ASAN_OPTIONS (or libasan
 * preloaded ahead of this library): the calls then pass through ASan's interceptors behind
 * these. Built without sanitizers, so that it brings no runtime of its own. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

static long long Shift(void) {
    static long long shift;
    static int read;
    if (!__atomic_load_n(&read, __ATOMIC_ACQUIRE)) {
        const char* text = getenv("VELK_CLOCK_SHIFT");
        __atomic_store_n(&shift, text ? atoll(text) : 0, __ATOMIC_RELAXED);
        __atomic_store_n(&read, 1, __ATOMIC_RELEASE);
    }
    return __atomic_load_n(&shift, __ATOMIC_RELAXED);
}

/* The next definition of `name` in the search order (the C library's, or a sanitizer's). Looked
 * up at the first call: a program may read the clock before this library's constructors ran. */
static void* Next(void** slot, const char* name) {
    void* f = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
    if (!f) {
        f = dlsym(RTLD_NEXT, name);
        __atomic_store_n(slot, f, __ATOMIC_RELEASE);
    }
    return f;
}

int clock_gettime(clockid_t id, struct timespec* ts) {
    static void* next;
    const int rc = ((int (*)(clockid_t, struct timespec*))Next(&next, "clock_gettime"))(id, ts);
    if (rc == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) ts->tv_sec += Shift();
    return rc;
}

int gettimeofday(struct timeval* restrict tv, void* restrict tz) {
    static void* next;
    const int rc = ((int (*)(struct timeval*, void*))Next(&next, "gettimeofday"))(tv, tz);
    if (rc == 0) tv->tv_sec += Shift();
    return rc;
}

time_t time(time_t* t) {
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) return (time_t)-1;
    if (t) *t = now.tv_sec;
    return now.tv_sec;
}

int timespec_get(struct timespec* ts, int base) {
    if (base != TIME_UTC || clock_gettime(CLOCK_REALTIME, ts) != 0) return 0;
    return base;
}
