#include "engine_process.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>

#include "scope_guard.h"

extern char** environ;

namespace kestrin {

namespace {

// The control socket's descriptor in the engine process, and the host's own stderr there, which
// becomes its stdout and stderr once its start has succeeded (until then they write into a
// file of the host's, whose last line says why a start failed that PHP ended itself).
constexpr int kControlDescriptor = 3;
constexpr int kStderrDescriptor = 4;

// What a turn of Pump reads of the run's socket at most, and in steps of how much.
constexpr std::size_t kRunTurn = std::size_t{4} << 20;
constexpr std::size_t kRunStep = std::size_t{512} << 10;

// A process's pidfd is readable once the process has ended; -1 (no pidfd) tells nothing.
bool HasEnded(int pidfd) {
  if (pidfd < 0) return false;
  pollfd ended{pidfd, POLLIN, 0};
  return poll(&ended, 1, 0) == 1;
}

// The last line of what the file holds that is not blank, without a timestamp of OPcache's
// "Sat Dec 19 05:19:46 2026 (20821): " in front; "" when there is none.
std::string LastLine(int file) {
  const off_t size = lseek(file, 0, SEEK_END);
  if (size <= 0) return {};
  const off_t from = size > 4096 ? size - 4096 : 0;
  std::string text(static_cast<std::size_t>(size - from), '\0');
  const ssize_t got = pread(file, text.data(), text.size(), from);
  text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  std::string line = text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
  const std::size_t stamp = line.find("): ");
  if (stamp != std::string::npos && stamp < 40 && line.find(" (") < stamp &&
      line.find_first_of("0123456789") < stamp) {
    line.erase(0, stamp + 3);
  }
  return line;
}

// Copies what the file holds to the host's stderr, where the engine process wrote before.
void CopyToStderr(int file) {
  char buffer[4096];
  for (off_t at = 0;;) {
    const ssize_t got = pread(file, buffer, sizeof buffer, at);
    if (got <= 0) return;
    if (write(STDERR_FILENO, buffer, static_cast<std::size_t>(got)) != got) return;
    at += got;
  }
}
// How long the engine process may take to hand over a spare child or to shut down.
constexpr auto kSpareTimeout = std::chrono::seconds(10);
constexpr int kShutdownTimeoutMs = 10'000;
constexpr auto kExitGrace = std::chrono::seconds(2);

std::string SystemError(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

// Waits up to kExitGrace for the process to end, then kills it; reaps it either way.
int Reap(pid_t pid, bool kill_at_once) {
  int status = 0;
  if (kill_at_once) kill(pid, SIGKILL);
  const auto deadline = std::chrono::steady_clock::now() + kExitGrace;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return status;
}

}  // namespace

std::string DescribeWaitStatus(int wait_status) {
  if (WIFEXITED(wait_status)) return "exit status " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    const int signal_number = WTERMSIG(wait_status);
    std::string text = "killed by signal " + std::to_string(signal_number);
    if (const char* name = sigabbrev_np(signal_number); name != nullptr) {
      text += std::string(" (SIG") + name + ")";
    }
    if (WCOREDUMP(wait_status)) text += ", core dumped";
    return text;
  }
  return "wait status " + std::to_string(wait_status);
}

std::string EngineProcess::DefaultPath() {
  std::unique_ptr<char, decltype(&std::free)> real(realpath("/proc/self/exe", nullptr), &std::free);
  const std::string file = real ? real.get() : "";
  return file.substr(0, file.rfind('/') + 1) + KESTRIN_PHP_ENGINE_NAME;
}

EngineProcess::EngineProcess(std::string path)
    : path_(std::move(path)), events_(epoll_create1(EPOLL_CLOEXEC)) {
  deadline_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (deadline_ >= 0 && !Watch(deadline_)) {
    close(deadline_);
    deadline_ = -1;
  }
}

EngineProcess::~EngineProcess() {
  // The engine process ends its children when its control socket closes.
  control_.Close();
  if (pid_ > 0) Reap(pid_, false);
  CloseExitDescriptor();
  if (deadline_ >= 0) close(deadline_);
  if (events_ >= 0) close(events_);
}

bool EngineProcess::Unanswering(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char text[512];
  const ssize_t length = read(fd, text, sizeof text - 1);
  close(fd);
  if (length <= 0) return true;
  // "pid (command) state ...": the command may hold blanks and parentheses.
  const char* close_paren =
      static_cast<const char*>(memrchr(text, ')', static_cast<std::size_t>(length)));
  if (close_paren == nullptr || close_paren + 2 >= text + length) return true;
  const char state = close_paren[2];
  return state == 'T' || state == 't' || state == 'Z' || state == 'X';
}

void EngineProcess::SetDeadline(std::chrono::milliseconds from_now) {
  deadline_at_ = std::chrono::steady_clock::now() + from_now;
  if (deadline_ < 0) return;
  itimerspec when{};
  when.it_value.tv_sec = static_cast<time_t>(from_now.count() / 1000);
  when.it_value.tv_nsec = static_cast<long>(from_now.count() % 1000) * 1'000'000L + 1;
  timerfd_settime(deadline_, 0, &when, nullptr);
}

void EngineProcess::OnDeadline() {
  if (deadline_ >= 0) {
    std::uint64_t expirations = 0;
    [[maybe_unused]] const ssize_t got = read(deadline_, &expirations, sizeof expirations);
  }
  if (!deadline_at_ || std::chrono::steady_clock::now() < *deadline_at_) return;
  deadline_at_.reset();
  if (!run_) return;
  if (run_->pending) {
    Finish({TPHPRunOutcome::roFailed, {}, "The PHP engine process gives no process for the run"});
    return;
  }
  if (run_->stop_asked) {
    // The engine process did not end the stopped run in its grace: it is not doing its part.
    // It is replaced (the next run starts it again), and the run ends with it as stopped.
    kill(run_->pid, SIGKILL);
    killpg(run_->pid, SIGKILL);
    if (state_ == State::kRunning) Lose();
  }
}

void EngineProcess::CloseExitDescriptor() {
  if (exit_descriptor_ < 0) return;
  epoll_ctl(events_, EPOLL_CTL_DEL, exit_descriptor_, nullptr);
  close(exit_descriptor_);
  exit_descriptor_ = -1;
}

bool EngineProcess::Exited() const {
  return HasEnded(exit_descriptor_);
}

bool EngineProcess::Watch(int descriptor) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = descriptor;
  return epoll_ctl(events_, EPOLL_CTL_ADD, descriptor, &event) == 0;
}

void EngineProcess::Unwatch(Channel& channel) {
  if (!channel.IsOpen()) return;
  epoll_ctl(events_, EPOLL_CTL_DEL, channel.Descriptor(), nullptr);
  channel.Close();
}

// --- Start and shut-down ---------------------------------------------------------------------

StartReport EngineProcess::Start(const EngineSettings& settings) {
  if (EngineActive()) return {{}, true, std::nullopt};
  settings_ = settings;
  return Spawn();
}

StartReport EngineProcess::Spawn() {
  StartReport report;
  state_ = State::kStopped;
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    report.failure = SystemError("Unable to start the PHP engine process", errno);
    return report;
  }
  // Above the standard descriptors and the ones it becomes, so that the dup2 below clears its
  // close-on-exec flag.
  const int child_end = fcntl(ends[1], F_DUPFD_CLOEXEC, kStderrDescriptor + 1);
  close(ends[1]);
  const int start_output_file = memfd_create("kestrin-engine-start", MFD_CLOEXEC);
  const int start_output =
      start_output_file < 0 ? -1 : fcntl(start_output_file, F_DUPFD_CLOEXEC, kStderrDescriptor + 1);
  if (start_output_file >= 0) close(start_output_file);
  const ScopeGuard close_start_output([&] {
    if (start_output >= 0) close(start_output);
  });

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, child_end, kControlDescriptor);
  posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, kStderrDescriptor);
  // Nothing of the runtime's lands in the host's output.
  const int start_stdout = start_output >= 0 ? start_output : STDERR_FILENO;
  posix_spawn_file_actions_adddup2(&actions, start_stdout, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, start_stdout, STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  // A group of its own: the terminal's Ctrl-C is the host's to handle.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  std::string descriptor = std::to_string(kControlDescriptor);
  std::string stderr_descriptor = std::to_string(kStderrDescriptor);
  char* argv[] = {path_.data(), descriptor.data(), stderr_descriptor.data(), nullptr};
  pid_t pid = -1;
  const int spawned = child_end < 0
                          ? errno
                          : posix_spawn(&pid, path_.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (child_end >= 0) close(child_end);
  if (spawned != 0) {
    close(ends[0]);
    report.failure = SystemError("Unable to start the PHP engine process " + path_, spawned);
    return report;
  }
  pid_ = pid;
  control_ = Channel(ends[0]);
  spare_failed_ = false;
  if (!Watch(control_.Descriptor())) {
    report.failure = SystemError("Unable to start the PHP engine process: epoll_ctl", errno);
    control_.Close();
    Reap(pid_, true);
    pid_ = -1;
    return report;
  }
  // Its end is seen at once, even while a child it forked a moment before still holds its end
  // of the control socket open.
  exit_descriptor_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (exit_descriptor_ >= 0 && !Watch(exit_descriptor_)) {
    close(exit_descriptor_);  // then its end is seen when its control socket closes
    exit_descriptor_ = -1;
  }
  state_ = State::kRunning;

  start_result_.reset();
  lifecycle_lines_ = &report.log_lines;
  control_.SendMessage(wire::StartEngine{settings_});
  while (!start_result_ && control_.IsOpen()) ReadControl(-1);
  lifecycle_lines_ = nullptr;

  if (start_result_ && start_result_->outcome == wire::StartOutcome::kStarted) {
    report.started = true;
    if (start_output >= 0) CopyToStderr(start_output);
    return report;
  }
  if (!start_result_) {
    report.failure = "The PHP engine process ended: " + DescribeWaitStatus(lost_status_);
    report.engine_process_ended = true;
    const std::string why = start_output >= 0 ? LastLine(start_output) : std::string();
    if (!why.empty()) *report.failure += ": " + why;
  } else if (start_result_->outcome == wire::StartOutcome::kFailed) {
    report.failure = start_result_->message;
  }
  // It ends by itself after a failed start.
  Unwatch(control_);
  if (pid_ > 0) Reap(pid_, false);
  CloseExitDescriptor();
  pid_ = -1;
  state_ = State::kStopped;
  return report;
}

ShutdownReport EngineProcess::Shutdown() {
  ShutdownReport report;
  if (state_ == State::kStopped) return report;
  report.stopped = true;
  // One held stopped would be waited for in vain.
  if (state_ == State::kRunning && Unanswering(pid_)) Lose();
  if (state_ == State::kRunning) {
    shutdown_result_.reset();
    lifecycle_lines_ = &report.log_lines;
    if (control_.SendMessage(wire::ShutdownEngine{})) {
      const auto deadline =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(kShutdownTimeoutMs);
      while (!shutdown_result_ && control_.IsOpen()) {
        if (std::chrono::steady_clock::now() >= deadline || Unanswering(pid_)) {
          Lose();
          break;
        }
        ReadControl(100);
      }
    }
    lifecycle_lines_ = nullptr;
    if (shutdown_result_ && shutdown_result_->failed) report.failure = shutdown_result_->message;
  }
  // A run still on was killed with the engine process's children: its end comes first.
  FinishIfEnded();
  if (run_) Finish({TPHPRunOutcome::roStopped, {}, {}});
  spares_.clear();
  Unwatch(control_);
  if (pid_ > 0) Reap(pid_, !shutdown_result_.has_value());
  CloseExitDescriptor();
  pid_ = -1;
  state_ = State::kStopped;
  return report;
}

void EngineProcess::Lose() {
  Unwatch(control_);
  spares_.clear();
  if (pid_ > 0) lost_status_ = Reap(pid_, true);
  CloseExitDescriptor();
  pid_ = -1;
  if (state_ == State::kRunning) state_ = State::kLost;
  // The child dies with the engine process; what it started is killed here.
  if (run_ && run_->pid > 0) {
    kill(run_->pid, SIGKILL);
    killpg(run_->pid, SIGKILL);
  }
}

// --- The control socket ----------------------------------------------------------------------

void EngineProcess::ReadControl(int timeout_ms) {
  if (!control_.IsOpen()) return;
  // Asked before the read: when it has ended, everything it sent is in the socket already.
  const bool exited = Exited();
  control_.Receive(exited ? 0 : timeout_ms);
  wire::MessageType type{};
  std::string_view fields;
  while (control_.IsOpen()) {
    const auto status = control_.Frames().Next(type, fields);
    if (status == wire::FrameReader::Status::kNeedMore) break;
    if (status == wire::FrameReader::Status::kMalformed || !OnControlFrame(type, fields)) {
      Lose();  // an engine process that sends garbage is not to be trusted
      return;
    }
  }
  if (control_.IsOpen() && (control_.PeerClosed() || exited)) Lose();
}

bool EngineProcess::OnControlFrame(wire::MessageType type, std::string_view fields) {
  using wire::MessageType;
  switch (type) {
    case MessageType::kLogLine: {
      wire::LogLine line;
      if (!wire::Decode(fields, line)) return false;
      if (lifecycle_lines_ != nullptr) {
        lifecycle_lines_->push_back(std::move(line.text));
      } else if (OnLogMessage) {
        OnLogMessage(line.text);
      }
      return true;
    }
    case MessageType::kStartResult:
      return wire::Decode(fields, start_result_.emplace());
    case MessageType::kShutdownResult:
      return wire::Decode(fields, shutdown_result_.emplace());
    case MessageType::kSpareReady: {
      wire::SpareReady ready;
      const int descriptor = control_.TakeDescriptor();
      if (descriptor < 0) return false;
      Channel channel(descriptor);
      if (!wire::Decode(fields, ready)) return false;
      // Only the child itself speaks for its run; what a copy it forks sends is kept apart.
      channel.SeparateOtherSpeakers(ready.pid);
      spares_.push_back(Spare{ready.pid, std::move(channel)});
      spare_failed_ = false;
      return true;
    }
    case MessageType::kEngineFailure: {
      wire::EngineFailure failure;
      if (!wire::Decode(fields, failure)) return false;
      const std::string text = "The PHP engine process failed: " + failure.message;
      if (lifecycle_lines_ != nullptr) {
        lifecycle_lines_->push_back(text);
      } else if (OnLogMessage) {
        OnLogMessage(text);
      }
      spare_failed_ = true;
      return true;
    }
    case MessageType::kChildEnded: {
      wire::ChildEnded ended;
      if (!wire::Decode(fields, ended)) return false;
      std::erase_if(spares_, [&](const Spare& spare) { return spare.pid == ended.pid; });
      if (run_ && run_->pid == ended.pid) run_->died = ended;
      return true;
    }
    default:
      return false;
  }
}

// --- Runs ------------------------------------------------------------------------------------

void EngineProcess::RestartIfLost() {
  ReadControl(0);  // an engine process that died is seen now
  // One that a script stopped would take the run and never answer: it is replaced, with its
  // start's lines, as one that died.
  if (state_ == State::kRunning && Unanswering(pid_)) Lose();
  if (state_ != State::kLost) return;
  const StartReport report = Spawn();
  if (OnRestart) OnRestart(report);
}

bool EngineProcess::BeginRun(const std::string& path, const TPHPVariables& variables,
                             int max_execution_time) {
  if (run_) throw std::logic_error("A run is already on");
  RestartIfLost();
  if (state_ != State::kRunning) return false;
  // A failure to make a spare told before this run: the engine process tries again.
  if (spares_.empty() && spare_failed_) {
    spare_failed_ = false;
    if (!control_.SendMessage(wire::SparesWanted{})) Lose();
  }

  Run& run = run_.emplace();
  wire::RunRequest& request = run.pending.emplace();
  request.path = path;
  request.max_execution_time = max_execution_time;
  for (const TPHPVariable& entry : variables)
    request.variables.emplace_back(entry.Name, entry.Value);
  if (!HandPendingRun()) SetDeadline(kSpareTimeout);
  return true;
}

bool EngineProcess::HandPendingRun() {
  if (!run_ || !run_->pending) return false;
  while (!spares_.empty() && Unanswering(spares_.front().pid)) {
    kill(spares_.front().pid, SIGKILL);  // the engine process reaps it and forks another
    spares_.pop_front();
  }
  if (spares_.empty()) {
    // Told that none can be made: the run fails now rather than at the deadline.
    if (spare_failed_) {
      Finish({TPHPRunOutcome::roFailed, {}, "The PHP engine process gives no process for the run"});
    }
    return false;
  }
  Spare spare = std::move(spares_.front());
  spares_.pop_front();
  if (!Watch(spare.channel.Descriptor())) {
    const int error = errno;
    kill(spare.pid, SIGKILL);  // the engine process forks another
    Finish({TPHPRunOutcome::roFailed,
            {},
            "The PHP engine process gives no process for the run: " +
                SystemError("epoll_ctl", error)});
    return false;
  }
  deadline_at_.reset();
  Run& run = *run_;
  run.pid = spare.pid;
  run.channel = std::move(spare.channel);
  // Where the engine process dies, this tells when the run's process has ended too.
  run.exit_descriptor = static_cast<int>(syscall(SYS_pidfd_open, run.pid, 0));
  // A child that died meanwhile refuses the request; its end comes from the engine process.
  run.channel.SendMessage(*run.pending);
  run.pending.reset();
  if (!control_.SendMessage(wire::RunBegan{run.pid})) Lose();
  return true;
}

void EngineProcess::Stop(int signal_number) {
  if (!run_ || run_->stop_asked) return;
  run_->stop_asked = true;
  // A run still waiting for its process has nothing to stop.
  if (run_->pending) {
    Finish({TPHPRunOutcome::roStopped, {}, {}});
    return;
  }
  if (!control_.SendMessage(wire::StopRun{run_->pid, signal_number})) Lose();
  // The engine process kills what its interrupt does not end within its grace; a second more,
  // and the host does it itself.
  SetDeadline(wire::kStopGrace + std::chrono::seconds(1));
}

void EngineProcess::Pump() {
  ReadControl(0);
  if (run_ && run_->pending) HandPendingRun();
  // Up to 4 MiB a turn, in steps whose frames are handed on before the next is read, so that
  // the frames' buffer stays near one step.
  for (std::size_t read = 0; read < kRunTurn && ReadRun(kRunStep); read += kRunStep) {
  }
  FinishIfEnded();
  if (deadline_at_ && std::chrono::steady_clock::now() >= *deadline_at_) {
    OnDeadline();
    FinishIfEnded();
  }
}

void EngineProcess::WaitRun() {
  while (run_) {
    pollfd ready{events_, POLLIN, 0};
    poll(&ready, 1, -1);
    Pump();
  }
}

bool EngineProcess::ReadRun(std::size_t limit) {
  if (!run_ || !run_->channel.IsOpen()) return false;
  const bool received = run_->channel.Receive(0, limit);
  wire::MessageType type{};
  std::string_view fields;
  // What forked copies sent before what has just been read was read with it or before: it
  // goes first, so that the output keeps the order in which the processes wrote it.
  auto& copies = run_->channel.OtherSpeakers();
  for (auto copy = copies.begin(); run_ && copy != copies.end();) {
    bool heard = true;
    while (run_ && heard) {
      const auto status = copy->second.Next(type, fields);
      if (status == wire::FrameReader::Status::kNeedMore) break;
      heard = status == wire::FrameReader::Status::kFrame && OnCopyFrame(type, fields);
    }
    if (!run_) return false;
    // A copy that sends what is not its to send is not heard again; the run goes on.
    copy = heard ? std::next(copy) : copies.erase(copy);
  }
  // A handler may stop the run, but the run stays until it has ended.
  while (run_ && !run_->end && run_->channel.IsOpen()) {
    const auto status = run_->channel.Frames().Next(type, fields);
    if (status == wire::FrameReader::Status::kNeedMore) break;
    if (status == wire::FrameReader::Status::kMalformed || !OnRunFrame(type, fields)) {
      // A child that sends garbage is broken: it is ended, and its end told as it comes.
      kill(run_->pid, SIGKILL);
      Unwatch(run_->channel);
      return false;
    }
  }
  if (run_ && run_->channel.PeerClosed()) Unwatch(run_->channel);
  return received && run_ && !run_->end;
}

bool EngineProcess::OnCopyFrame(wire::MessageType type, std::string_view fields) {
  switch (type) {
    case wire::MessageType::kLogLine:
    case wire::MessageType::kScriptError:
    case wire::MessageType::kOutput:
      return OnRunFrame(type, fields);
    default:
      return false;  // values and the run's end are the run's own process's to send
  }
}

bool EngineProcess::OnRunFrame(wire::MessageType type, std::string_view fields) {
  using wire::MessageType;
  switch (type) {
    case MessageType::kLogLine: {
      wire::LogLine line;
      if (!wire::Decode(fields, line)) return false;
      if (OnLogMessage) OnLogMessage(line.text);
      return true;
    }
    case MessageType::kScriptError: {
      wire::ScriptError error;
      if (!wire::Decode(fields, error)) return false;
      const bool known = error.type >= 0 && error.type < static_cast<int>(TPHPErrorType::etUnknown);
      const auto error_type =
          known ? static_cast<TPHPErrorType>(error.type) : TPHPErrorType::etUnknown;
      if (OnScriptError) OnScriptError(error.text, error_type, error.file, error.line);
      return true;
    }
    case MessageType::kOutput: {
      wire::Output output;
      if (!wire::Decode(fields, output)) return false;
      if (OnOutput) OnOutput(output.bytes);
      return true;
    }
    case MessageType::kReadBack: {
      wire::ReadBack read_back;
      if (!wire::Decode(fields, read_back)) return false;
      // A value comes in pieces, one after the other.
      if (run_->read_back_index && *run_->read_back_index != read_back.index) return false;
      run_->read_back.append(read_back.value);
      if (read_back.more) {
        run_->read_back_index = read_back.index;
        return true;
      }
      run_->read_back_index.reset();
      const std::string value = std::exchange(run_->read_back, {});
      if (OnReadBack) OnReadBack(static_cast<std::size_t>(read_back.index), value);
      return true;
    }
    case MessageType::kRunFailed: {
      wire::RunFailed failed;
      if (!wire::Decode(fields, failed)) return false;
      run_->end = TPHPRunEnd{TPHPRunOutcome::roFailed, {}, std::move(failed.message)};
      return true;
    }
    case MessageType::kRunCompleted: {
      wire::RunCompleted completed;
      if (!wire::Decode(fields, completed)) return false;
      run_->end = TPHPRunEnd{};
      run_->end->PeakMemory = static_cast<std::size_t>(completed.peak_memory);
      return true;
    }
    default:
      return false;
  }
}

void EngineProcess::ReadQueued() {
  if (!run_ || !run_->channel.IsOpen()) return;
  int queued = 0;
  if (ioctl(run_->channel.Descriptor(), SIOCINQ, &queued) != 0) queued = 0;
  // A step that reads less than a whole one has emptied the socket: these steps read at least
  // every byte queued now.
  for (std::size_t steps = static_cast<std::size_t>(queued) / kRunStep + 2;
       steps > 0 && ReadRun(kRunStep); --steps) {
  }
}

bool EngineProcess::RunProcessEnded() const {
  return run_ && HasEnded(run_->exit_descriptor);
}

void EngineProcess::FinishIfEnded() {
  if (!run_) return;
  // The child has gone: everything it sent is in its socket already, and is read. Forked
  // copies may write on there without end: what was queued when its end was seen is all.
  bool process_ended = false;
  if (!run_->end && (run_->died || !control_.IsOpen())) {
    // Asked before the read. With the engine process gone, its end is told by its pidfd.
    process_ended = run_->died || RunProcessEnded();
    ReadQueued();
  }
  if (!run_) return;
  if (run_->end) {
    Finish(*std::move(run_->end));
  } else if (run_->died) {
    if (run_->died->stopped) {
      Finish({TPHPRunOutcome::roStopped, {}, {}});
    } else {
      const std::string& why = run_->died->why;
      Finish({TPHPRunOutcome::roDied,
              {},
              why.empty() ? DescribeWaitStatus(run_->died->wait_status) : why});
    }
  } else if (!control_.IsOpen() && (process_ended || !run_->channel.IsOpen())) {
    // No word on it will come: the engine process died, and the child with it (copies that
    // left its group may still hold the socket).
    if (run_->stop_asked) {
      Finish({TPHPRunOutcome::roStopped, {}, {}});
    } else {
      Finish({TPHPRunOutcome::roDied, {}, "ended with the engine process"});
    }
  }
}

void EngineProcess::Finish(TPHPRunEnd end) {
  Unwatch(run_->channel);
  run_.reset();
  deadline_at_.reset();
  // The handler may begin the next run.
  if (OnRunEnded) OnRunEnded(std::move(end));
}

}  // namespace kestrin
