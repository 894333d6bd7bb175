// The child-process launcher. Starting programs is not part of the daemon yet: a
// message to the launcher is logged and dropped, and there is nothing to clean up.

#include "daemon/launch.h"

#include "daemon/dorvel.h"

namespace dorvel {

namespace {
constexpr char kLogSource[] = "launch";
}  // namespace

void handleDorvelMessageLaunch(const char *from, const char *to, const char *data) {
    DVLOG(0, "no launcher for '%s' (from '%s' data '%s'); message dropped", to, from, data);
}

void launcherCleanup() {}

}  // namespace dorvel
