#pragma once
// Data buffers, the transmit queue and the callbacks through which drivers pull transmit data
// and push received data.

#include "engine/tk_types.h"

namespace tarvik {

constexpr uint32_t TK_DATA_BUFFER_GUARD = 0xdeadbeef;

// A zeroed buffer with room for `size` payload bytes, or NULL.
TkDataBuffer *tkDataBufferAlloc(int size);
void tkDataBufferFree(TkDataBuffer *buffer);
TkDataBuffer *tkDataBufferSetMode(TkDataBuffer *buffer, int mode);
int tkDataBufferGetMode(const TkDataBuffer *buffer);
TkDataBuffer *tkDataBufferSetFlags(TkDataBuffer *buffer, int flags);
int tkDataBufferGetFlags(const TkDataBuffer *buffer);
TkDataBuffer *tkDataBufferSetSpeedUp(TkDataBuffer *buffer, int value);
int tkDataBufferGetSpeedUp(const TkDataBuffer *buffer);
TkDataBuffer *tkDataBufferAddBufferFill(TkDataBuffer *buffer, int n);
int tkDataBufferGetBufferFill(const TkDataBuffer *buffer);
uint8_t *tkDataBufferGetWrAddress(TkDataBuffer *buffer, int *freeOut);
uint8_t *tkDataBufferGetRdAddress(TkDataBuffer *buffer, int *fillOut);

// 0, or 1 when channel is NULL. The framework owns the buffer from here on.
int tkEnqueueTxData(TkChannel *channel, TkDataBuffer *buffer);
void tkFlushTxData(TkChannel *channel);
// 0 taken, 1 refused by the driver, 3 no open driver.
int tkSetRxMode(TkChannel *channel, int mode, int flags);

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
