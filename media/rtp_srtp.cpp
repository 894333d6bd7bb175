// Where SRTP plugs into the RTP driver. The keying (media/srtp_keying.h) pairs the a=crypto lines
// of the local and the remote SDP and protects the RTP and RTCP sockets. When the SDPs ask for
// SRTP and it cannot be keyed, nothing goes out or comes in the clear: the open fails, a re-open
// fails and stops the channel's traffic (rtpSendFilter, rtpSourceFilter) until a later keying
// succeeds.

#include "media/rtp_int.h"
#include "media/srtp_keying.h"

namespace tarvik {

int updateSrtp(RtpInstance *r) {
    const int result = srtpUpdate(&r->srtp, r->rtp, r->localMap, r->remoteMap, r->log, r->logContext);
    r->srtpRefused = result != 0 ? 1 : 0;
    return result;
}

void rtpReleaseSrtp(RtpInstance *r) {
    srtpSessionFree(r->srtp);
    r->srtp = nullptr;
}

}  // namespace tarvik
