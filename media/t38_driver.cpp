#include "engine/channel.h"
#include "engine/tk_log.h"

// The T.38 driver is not part of this build yet: opening a channel with it fails (405).

namespace tarvik {
namespace {

void *stubOpen(TkChannel *channel, const char *, const char *driverName, const char *, int, int,
               const MediaSettings *, TkPushRxFn, TkPullTxFn, TkSeekTxFn, TkLogFn) {
    tkLogInternal(channel, 0, "(%s) media driver %s is not available in this build", __func__, driverName);
    return nullptr;
}
int stubCtrl(void *, int, DrvCtlParam *) { return -1; }
int64_t stubTick(void *, int64_t) { return 0; }
void stubClose(void *) {}

}  // namespace

const TkMediaDriver t38Driver = {{nullptr, nullptr}, "T.38", stubOpen, stubCtrl, stubTick, stubClose};

}  // namespace tarvik
