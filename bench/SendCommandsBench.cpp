// A button press through the local API: POST /api/v1/sendcommands on a keep-alive connection to
// the first byte of the command at a device on loopback (p50, p99 in microseconds), beside the
// floor in the same run: a minimal single-threaded HTTP relay that writes each request's body to an
// already open socket. Presses alternate between the two, so that both see the same machine.
// "p50_ratio" and "p99_ratio" are ours divided by the floor (goal: 1.5 and 2 at most).
//   BM_SendCommandsOnSession   the handset's steady state: presses name their session
//   BM_SendCommandsNewSession  every press makes a session (the first press of a handset); the
//                              sessions pile up until their 5 s clean-up, and each costs the
//                              next press more, so this one runs fewer presses
// The hub's side runs on this thread's (the main) run loop, as in the agent; the device and the
// relay are plain sockets served by helper threads. Every peer is on 127.0.0.1.
#include <benchmark/benchmark.h>

#include <vector>

#include "HubPresses.h"

namespace {

using namespace press;

void runSendCommands(benchmark::State& state, bool onSession) {
    HubPresses presses(onSession);
    if (!presses.ok()) {
        state.SkipWithError(presses.whyNot());
        return;
    }
    Floor floorPeers;

    std::vector<double> ours, floor;
    for (auto _ : state) {
        ours.push_back(presses.press());
        floor.push_back(floorPeers.press(presses.request()));
    }
    if (presses.refused()) state.SkipWithError("a press was refused");
    report(state, ours, floor);
}

void BM_SendCommandsOnSession(benchmark::State& state) { runSendCommands(state, true); }
BENCHMARK(BM_SendCommandsOnSession)->Iterations(3000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SendCommandsNewSession(benchmark::State& state) { runSendCommands(state, false); }
BENCHMARK(BM_SendCommandsNewSession)->Iterations(200)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
