/*
 * One flag, of the type a signal handler may write, decides between asking the script to end and
 * ending the process.
 */
#include "stop_request.h"

#include <csignal>

#include "function_host.h"

namespace kestrin {

namespace {

volatile std::sig_atomic_t taken_signal = 0;

}  // namespace

bool TakeStopSignal(int signal_number) noexcept {
  if (taken_signal != 0) {
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
    return false;
  }
  taken_signal = signal_number;
  FunctionHost::InterruptRun(signal_number);
  return true;
}

int StopSignalTaken() noexcept {
  return taken_signal;
}

// After this, the next signal counts as a first one again.
void ForgetStopSignal() noexcept {
  taken_signal = 0;
}

}  // namespace kestrin
