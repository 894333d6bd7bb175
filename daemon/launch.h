#pragma once
// The child-process launcher. Scripts reach it only through the bus: a command line
// sent to "launch:0" starts, kills or signals programs; a started child is addressed as
// "launch:<pid>" (the command address's own letter case), and what is sent there goes
// to its standard input. The requester of a command receives "100 <pid> (process
// created)", every line of the child's standard output as a message from the child's
// address, and "101 <pid> <flag> (has died) <label>" when the child has been reaped.

#include <cstddef>

namespace dorvel {

constexpr int LAUNCH_TEXT_MAX = 272;         // label, tag, requester, addresses, command line
constexpr int LAUNCH_KEY_MAX = 271;          // a child's address, "launch:<pid>"
constexpr size_t LAUNCH_LINE_MAX = 65536;    // characters of one output line before its line feed
// Bytes waiting for a child's standard input; a message that would go beyond is dropped
// whole, so a child never reads half a line.
constexpr size_t LAUNCH_STDIN_QUEUE_MAX = 4 * 1024 * 1024;

// Results of starting a child (nothing is reported to the requester for them).
constexpr int LAUNCH_ERR_PIPE_STDIN = -389;
constexpr int LAUNCH_ERR_PIPE_STDOUT = -398;
constexpr int LAUNCH_ERR_PIPE_STDERR = -408;
constexpr int LAUNCH_ERR_FORK = -425;

// handleDorvelMessageLaunch takes every bus message whose "to" begins with "launch"
// (any letter case): a command for "launch:0" (any case), else data for a child's
// standard input. The first call sets up the SIGCHLD and SIGPIPE events.
void handleDorvelMessageLaunch(const char *from, const char *to, const char *data);

// launcherCleanup frees every child record and the signal events at shutdown; the
// children are neither signalled nor waited for, and nothing is reported.
void launcherCleanup();

// launchCount returns the number of children whose end has not been reported yet.
int launchCount();

}  // namespace dorvel
