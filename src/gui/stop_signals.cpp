#include "stop_signals.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <QWidget>
#include <cerrno>

#include "stop_request.h"

namespace kestrin {

namespace {

// The handler only does what is async-signal-safe: it asks the script to end and wakes the
// event loop through a socket pair, which turns the signal into a close of the window.
int wake_fds[2] = {-1, -1};
struct sigaction previous[2];
constexpr int kStopSignals[2] = {SIGTERM, SIGINT};

extern "C" void OnStopSignal(int signal_number) {
  if (!TakeStopSignal(signal_number)) return;
  const int saved_errno = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = write(wake_fds[1], &byte, 1);
  errno = saved_errno;
}

}  // namespace

StopSignals::StopSignals(QWidget& window) : window_(window) {
  ForgetStopSignal();
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, wake_fds) != 0) return;
  notifier_ = new QSocketNotifier(wake_fds[0], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, &StopSignals::OnSignalled);
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int i = 0; i < 2; ++i) sigaction(kStopSignals[i], &action, &previous[i]);
}

StopSignals::~StopSignals() {
  if (notifier_ == nullptr) return;
  for (int i = 0; i < 2; ++i) sigaction(kStopSignals[i], &previous[i], nullptr);
  close(wake_fds[0]);
  close(wake_fds[1]);
  wake_fds[0] = wake_fds[1] = -1;
}

void StopSignals::OnSignalled() {
  char bytes[16];
  while (read(wake_fds[0], bytes, sizeof bytes) > 0) {
  }
  // A close asked while a run is on the stack waits for it; the run was asked to end.
  window_.close();
}

}  // namespace kestrin
