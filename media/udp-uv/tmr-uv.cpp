// The RTP stack's timers as one-shot libuv timers on the default loop. A running timer keeps its
// libuv timer in the data pointer of its list element; every start makes a new one, and firing
// or cancelling closes it (its memory goes in the close callback).
#include <uv.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "media/udp-uv/udp-uv.h"

extern "C" {
#define DEBUG_MODULE "tmr"
#define DEBUG_LEVEL 5
#include <re_dbg.h>
}

#include "runtime/my_malloc.h"

namespace tarvik {
namespace {

void timerClosed(uv_handle_t *h) noexcept { my_free(h, "tmr_start", __LINE__); }

void closeTimer(uv_timer_t *t) {
    t->data = nullptr;
    auto *h = reinterpret_cast<uv_handle_t *>(t);
    if (!uv_is_closing(h)) uv_close(h, timerClosed);
}

void timerFired(uv_timer_t *t) noexcept {
    auto *tmr = static_cast<struct tmr *>(t->data);
    closeTimer(t);
    if (tmr == nullptr) return;
    // Idle before the handler runs, so the handler sees tmr_isrunning false and may restart it.
    tmr->le.data = nullptr;
    tmr_h *th = tmr->th;
    void *arg = tmr->arg;
    tmr->th = nullptr;
    if (th != nullptr) th(arg);
}

}  // namespace
}  // namespace tarvik

using namespace tarvik;

extern "C" void tmr_init(struct tmr *tmr) {
    if (tmr != nullptr) memset(tmr, 0, sizeof(*tmr));
}

extern "C" void tmr_start(struct tmr *tmr, uint64_t delay, tmr_h *th, void *arg) {
    if (tmr == nullptr) return;
    tmr_cancel(tmr);
    // No handler: the stack's way of stopping a timer.
    if (th == nullptr) return;
    auto *t = static_cast<uv_timer_t *>(my_calloc(1, sizeof(uv_timer_t), "tmr_start", __LINE__));
    if (t == nullptr) return;
    uv_timer_init(uv_default_loop(), t);
    t->data = tmr;
    tmr->th = th;
    tmr->arg = arg;
    tmr->jfs = tmr_jiffies() + delay;
    tmr->le.data = t;
    uv_timer_start(t, timerFired, delay, 0);
}

extern "C" void tmr_cancel(struct tmr *tmr) {
    if (tmr == nullptr) return;
    auto *t = static_cast<uv_timer_t *>(tmr->le.data);
    if (t != nullptr) {
        uv_timer_stop(t);
        closeTimer(t);
    }
    tmr->le.data = nullptr;
    tmr->th = nullptr;
    tmr->arg = nullptr;
    tmr->jfs = 0;
}

extern "C" uint64_t tmr_get_expire(const struct tmr *tmr) {
    if (tmr == nullptr || tmr->le.data == nullptr) return 0;
    return uv_timer_get_due_in(static_cast<const uv_timer_t *>(tmr->le.data));
}

extern "C" uint64_t tmr_jiffies(void) {
    struct timespec ts;
    // Monotonic: stepping the system clock must not stall or burst the RTCP schedule.
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
        dbg_printf(DBG_WARNING, "tmr: jiffies: clock_gettime() failed (%m)\n", errno);
        return 0;
    }
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}
