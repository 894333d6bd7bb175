#pragma once
// Both ends of a fax call in this process: the engine's own framework with two channels, "a"
// (the job of sendJob) and "b" (the job of receiveJob), each with the fax layer, its T.4
// workers and our modem (G.711) or T.38 driver, joined in memory instead of by sockets, and the
// engine's timers and ticks run by hand on a clock that jumps to the next one due. The call so
// takes only the processor time its two ends need (no real-time waits): what the fax call
// bench measures beside spandsp's two ends, and what the pair test checks page for page.
//
// The two channels speak through the interfaces the engine uses: requests go in as control
// lines (processJsonMsg), status lines come out through the send callback. G.711: each tick of a
// channel (20 ms of A-law) hands its transmitted octets to the other end, which receives them
// at its next tick. T.38: each datagram a channel sends is received by the other end before the
// clock moves on. The clock moves on only once the worker pool has no work left, as a real call
// whose workers keep pace with the line.
//
// One call at a time per process; it uses the engine's global state (framework root, loop).

#include <cstdint>
#include <string>
#include <vector>

namespace tarvik::faxpair {

struct PairSetup {
    bool t38 = false;
    // The jobs' requests without their closing brace and without "channelName" (added: "a" for
    // the sender, "b" for the receiver); "imagePath" is the caller's.
    std::string sendJob;
    std::string receiveJob;
    int maxSeconds = 600;  // of the call's own clock
};

struct PairResult {
    std::string failure;                // why the call did not end, or ""
    std::vector<std::string> sender;    // the sender's status lines, as sent
    std::vector<std::string> receiver;  // the receiver's status lines, as sent
    double seconds = 0;                 // the call's length on its own clock
    // Packets each way ([0]: from "a", [1]: from "b"): G.711 ticks of audio, or T.38 datagrams,
    // and their octets.
    int64_t packets[2] = {0, 0};
    int64_t octets[2] = {0, 0};
};

// Runs one call to its end (both jobs' "105 OPERATION FINISHED") or to maxSeconds.
[[nodiscard]] PairResult runPairCall(const PairSetup &setup);

// The "status" texts of status lines, in order.
std::vector<std::string> statusTexts(const std::vector<std::string> &lines);

}  // namespace tarvik::faxpair
