// kestrin_bench_window: the window's launch to mapped, against a minimal Qt 6 app with the same
// controls, each started as a process on an Xvfb of its own and timed from the spawn to the map
// of its top-level window (the X server's MapNotify; there is no window manager). The two
// alternate within each round; the figure is the median of the rounds' ratios, in wall time (the
// verdict) and in CPU time of the program's process tree from its spawn to its end right after
// the map (its own and its waited-for children's, from wait4). Exits non-zero when it misses its
// target.

#include <X11/Xlib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "figures.h"
#include "run_quietly.h"

namespace {

constexpr int kRounds = 15;
constexpr double kTarget = 1.15;

using Clock = std::chrono::steady_clock;

// Ends the process; the CPU time of its tree.
double End(pid_t pid) {
  kill(pid, SIGTERM);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  return kestrin::bench::CpuSeconds(usage);
}

// Seconds from the spawn of the program to the map of its top-level window, negative when it
// did not map within ten seconds; and the CPU time of its tree until its end.
kestrin::bench::Cost LaunchToMapped(Display* display, const std::string& program) {
  const auto start = Clock::now();
  const pid_t pid = kestrin::bench::SpawnQuietly({program});
  if (pid < 0) return {-1, 0};
  double seconds = -1;
  const int connection = ConnectionNumber(display);
  while (seconds < 0 && Clock::now() - start < std::chrono::seconds(10)) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == MapNotify && !event.xmap.override_redirect) {
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
      }
    }
    if (seconds >= 0) break;
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(connection, &ready);
    timeval wait{0, 10'000};
    select(connection + 1, &ready, nullptr, nullptr, &wait);
  }
  const double cpu = End(pid);
  XSync(display, True);  // the unmap and anything else of this program's
  return {seconds, cpu};
}

}  // namespace

int main() {
  kestrin::bench::Figures figures;
  std::string display_name = std::to_string(90 + getpid() % 400);
  display_name.insert(0, 1, ':');
  const pid_t xvfb = kestrin::bench::SpawnQuietly(
      {"Xvfb", display_name, "-nolisten", "tcp", "-screen", "0", "1280x1024x24"});
  Display* display = nullptr;
  for (int wait = 0; wait < 100 && display == nullptr; ++wait) {
    usleep(50'000);
    display = XOpenDisplay(display_name.c_str());
  }
  if (display == nullptr) {
    figures.Failed("window launch to mapped", "Xvfb did not start");
    if (xvfb > 0) End(xvfb);
    return figures.ExitStatus();
  }
  setenv("DISPLAY", display_name.c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  XSync(display, True);

  LaunchToMapped(display, KESTRIN_HOST_PATH);  // files into the page cache
  LaunchToMapped(display, KESTRIN_MINIMAL_WINDOW_PATH);
  kestrin::bench::PairedRounds rounds;
  bool failed = false;
  for (int round = 0; round < kRounds && !failed; ++round) {
    const kestrin::bench::Cost ours = LaunchToMapped(display, KESTRIN_HOST_PATH);
    const kestrin::bench::Cost theirs = LaunchToMapped(display, KESTRIN_MINIMAL_WINDOW_PATH);
    failed = ours.wall < 0 || theirs.wall < 0;
    rounds.Add(ours, theirs);
  }
  XCloseDisplay(display);
  End(xvfb);
  if (failed) {
    figures.Failed("window launch to mapped", "a window did not map");
    return figures.ExitStatus();
  }
  using kestrin::bench::Median;
  std::printf(
      "window launch to mapped, wall (CPU to its end): kestrin_host %.1f ms (%.1f ms), a minimal "
      "Qt 6 app %.1f ms (%.1f ms)\n",
      rounds.First().wall * 1e3, rounds.First().cpu * 1e3, rounds.Second().wall * 1e3,
      rounds.Second().cpu * 1e3);
  figures.AtMost("window launch to mapped: kestrin_host against a minimal Qt 6 app (x)",
                 kestrin::bench::Figures::On::kWall, rounds.CpuRatio(), rounds.WallRatio(),
                 kTarget);
  return figures.ExitStatus();
}
