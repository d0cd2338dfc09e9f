#pragma once

// The host's answer to SIGTERM and SIGINT, for the window and the headless runner alike: the
// first one asks the running script to end and is remembered; a second one ends the process
// at once by the signal's default action. The script is asked through FunctionHost, the core's
// way into the engine. Both calls are async-signal-safe.

namespace kestrin {

// For a SIGTERM or SIGINT handler. Returns true for the first signal; a later one does not
// return.
bool TakeStopSignal(int signal_number) noexcept;

// The first signal taken, 0 if none; ForgetStopSignal clears it.
int StopSignalTaken() noexcept;
void ForgetStopSignal() noexcept;

}  // namespace kestrin
