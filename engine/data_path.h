#pragma once
// Data buffers, the transmit queue and the callbacks through which drivers pull transmit data
// and push received data.

#include "engine/tk_layer.h"
#include "engine/tk_types.h"

namespace tarvik {

constexpr uint32_t TK_DATA_BUFFER_GUARD = 0xdeadbeef;

// True when the head of the transmit queue is the block whose payload this is: a driver checks
// that the block it reads from was not flushed meanwhile.
bool tkTxHeadIs(TkChannel *channel, const uint8_t *payload);

TkPullResult tkMdmPullTx(TkChannel *channel, TkPullData *out);
void tkMdmSeekTx(TkChannel *channel, int consumed);
void tkMdmPushRx(TkChannel *channel, const uint8_t *data, int length, uint64_t event);

// Names for log lines.
const char *tkModeName(int mode);
// The flags text: "tep|end|break|hdlc|long-train|attenuate/retrain" as set, or "-".
char *tkFlagsText(int flags, char *buffer, size_t size);

}  // namespace tarvik
