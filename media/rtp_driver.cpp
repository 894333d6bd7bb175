#include "media/g711_driver.h"

// The RTP driver is not part of this build yet: a "g.711-rtp" channel fails to open (405).

namespace tarvik {
namespace {

void *rtpOpen(void *, const char *, const char *, int, int, const MediaSettings *, G711PushRxFn, G711PullTxFn,
              G711PushEventFn, TkLogFn log, TkChannel *logContext) {
    if (log != nullptr) log(logContext, 1, 0, "(%s) the RTP driver is not available in this build", __func__);
    return nullptr;
}
int rtpCtrl(void *, int, DrvCtlParam *) { return -1; }
int64_t rtpTick(void *, int64_t) { return -1; }
int rtpClose(void *) { return 0; }

}  // namespace

const TkG711Driver rtpDriver = {{nullptr, nullptr}, "g.711-rtp", rtpOpen, rtpCtrl, rtpTick, nullptr, rtpClose};

}  // namespace tarvik
