#pragma once
// Internal interface of the SRTP module. Known-answer tests check the transforms against
// published vectors that give session keys rather than master keys; the engine itself keys
// contexts only through srtp_alloc.

#include "media/srtp.h"

namespace tarvik {

// srtpAllocSessionKeys makes a context whose RTP and RTCP directions both use these session
// keys: encKey (the suite's key length), authKey (20 octets; NULL for GCM) and salt (14 octets,
// 12 for GCM). Results as srtp_alloc.
int srtpAllocSessionKeys(SrtpContext **out, int suite, const uint8_t *encKey, const uint8_t *authKey,
                         const uint8_t *salt, int flags);

}  // namespace tarvik
