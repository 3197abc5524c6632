#pragma once
// A program started by a long-running test keeps its time on a clock the test
// moves: with CAMVALE_TEST_CLOCK=PATH set, the program runs on a manual clock
// (starting at the system's present time) and listens on a Unix socket at
// PATH, one client at a time, one line answered with one line:
//   advance MS      moves the clock on by MS (at most 60000) -> "ok TICK"
//   now             -> "ok TICK"
//   network up|down the network's state as the detector's poll reads it from
//                   now on (down, then up, reads as a change) -> "ok"
// Anything else answers "err". Without the variable nothing is started.
#include <string>

namespace testclock {

// Installs the clock and starts the listener when the environment asks for
// it; true when it did. Once per process, before the engine starts.
bool StartFromEnvironment();

}  // namespace testclock
