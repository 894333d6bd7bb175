#pragma once
// The child-process launcher's entry points used by the bus and shutdown.

namespace dorvel {

// handleDorvelMessageLaunch takes every bus message whose "to" begins with "launch"
// (any letter case).
void handleDorvelMessageLaunch(const char *from, const char *to, const char *data);

// launcherCleanup frees the launcher's records at shutdown; children are not signalled.
void launcherCleanup();

}  // namespace dorvel
