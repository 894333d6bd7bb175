#pragma once
// Private to the socket layer (sktcompat*.cpp): helpers its files share.

#include "runtime/log.h"
#include "runtime/sktcompat.h"

namespace tarvik {
namespace sc {

// The "quiet" diagnostics are written only at compatibility level 2 or more.
inline bool quiet() { return libCompatLogContext.level < 2; }

inline bool isOpen(const ScSocket *s) { return s != nullptr && s->fd >= 0; }

// Releases the TLS session and context of a socket and clears them; the descriptor stays.
void releaseTls(ScSocket *s);

}  // namespace sc
}  // namespace tarvik
