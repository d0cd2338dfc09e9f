// kestrin_php_engine: the engine process. The host spawns it (never forks it: the host has
// threads) with its control socket as the descriptor named by argv[1]. It starts the PHP
// runtime once, then forks one child per run from that started state; spare children wait in
// advance, so that no fork lies on a run's path. A child talks to the host directly over a
// socket of its own, whose other end the host is handed with SpareReady; the engine process
// only hears that a run began, stops it, reaps the child and says how it ended.
//
// The runtime runs through the in-process engine (in_process/), as in the host.
//
// Single-threaded: one poll loop over the control socket and a signalfd for SIGCHLD, with the
// deadline of a stop as its timeout. A system call whose failure leaves it without a spare, a
// child or that loop is told to the host at once (wire::EngineFailure); the loop's end is an
// error exit.

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channel.h"
#include "child_limits.h"
#include "in_process_engine.h"
#include "php_script.h"
#include "wire.h"

namespace kestrin {
namespace {

using Clock = std::chrono::steady_clock;

// Spare children kept forked in advance. One takes the fork off a run's path; a second one
// takes it off the path of the run after, when runs follow each other at once (the fork of a
// spare then overlaps the run before, instead of lying between two runs).
constexpr std::size_t kSpares = 2;

// How often the run in progress has its resident memory checked against its limit.
constexpr auto kMemoryCheckInterval = std::chrono::milliseconds(50);

extern "C" void OnInterruptSignal(int signal_number) {
  InProcessEngine::Interrupt(signal_number);
}

class EngineProcessServer;
// The one engine process object, for the fork handlers.
EngineProcessServer* the_engine_process = nullptr;
extern "C" void AfterScriptForkInCopy();

// A run's output, sent to the host as the script writes it. A write goes at once, unless it
// follows another within kGatherFor: a burst of short writes (a line each, as PHP writes every
// echo under implicit_flush) is gathered into one frame rather than sent a system call each.
// What is gathered goes when a frame fills, at the script's flush(), before any other message
// of the run, before the script forks, at the run's end, and at the latest kGatherFor after its
// first byte, from a thread that waits for that while the script runs on, sleeps or waits in
// system(). A large piece goes straight from the runtime's buffer. Nothing else is kept here,
// so what a process that dies at once (SIGKILL, a crash) can lose is what it wrote in a burst
// in its last kGatherFor. A host that went away ends the process, as nobody waits for the
// rest of the run.
class RunOutput final : public OutputSink {
 public:
  static constexpr auto kGatherFor = std::chrono::milliseconds(20);

  explicit RunOutput(Channel& channel) : channel_(channel) { the_run_output = this; }
  ~RunOutput() {
    Finish();
    the_run_output = nullptr;
  }
  RunOutput(const RunOutput&) = delete;
  RunOutput& operator=(const RunOutput&) = delete;

  void Write(std::string_view piece) override {
    if (piece.empty()) return;
    std::unique_lock lock(mutex_);
    if (gathered_.size() + piece.size() > wire::kOutputFrame) SendGathered();
    const Clock::time_point now = Clock::now();
    if (direct_ || piece.size() >= wire::kOutputFrame / 2 ||
        (gathered_.empty() && now - last_sent_ >= kGatherFor)) {
      Send(piece);
      return;
    }
    if (gathered_.empty()) {
      gathered_.reserve(wire::kOutputFrame);
      first_at_ = now;
      if (!sender_running_) StartSender();
      wake_.notify_one();
    }
    gathered_.append(piece);
  }
  void Flush() override {
    std::lock_guard lock(mutex_);
    SendGathered();
  }
  // Everything sent and the sender thread gone: the run's other messages may follow.
  void Finish() {
    std::unique_lock lock(mutex_);
    SendGathered();
    if (!sender_running_) return;
    quit_ = true;
    wake_.notify_one();
    lock.unlock();
    pthread_join(sender_, nullptr);
    sender_running_ = false;
  }

  // The run's output gathered so far goes before another message of the run.
  static void SendBeforeMessage() {
    if (the_run_output != nullptr) the_run_output->Flush();
  }

  // Fork handlers of a script's fork: what was gathered goes first, the copy starts with none and
  // no sender thread (only the forking thread lives on in it).
  static void BeforeFork() {
    if (the_run_output == nullptr) return;
    the_run_output->mutex_.lock();
    the_run_output->SendGathered();
  }
  static void AfterForkInParent() {
    if (the_run_output != nullptr) the_run_output->mutex_.unlock();
  }
  static void AfterForkInCopy() {
    if (the_run_output == nullptr) return;
    the_run_output->sender_running_ = false;
    the_run_output->mutex_.unlock();
  }

 private:
  using Clock = std::chrono::steady_clock;

  void Send(std::string_view bytes) {
    if (!channel_.SendOutput(bytes)) _exit(0);
    last_sent_ = Clock::now();
  }
  void SendGathered() {
    if (gathered_.empty()) return;
    Send(gathered_);
    gathered_.clear();
  }
  // With the lock held. No thread (at the user's task limit, say): every write goes at once.
  void StartSender() {
    sigset_t all, previous;
    sigfillset(&all);
    // The thread takes no signal: the script's signals are its own thread's.
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    sender_running_ = pthread_create(
                          &sender_, nullptr,
                          [](void* self) -> void* {
                            static_cast<RunOutput*>(self)->SendWhenDue();
                            return nullptr;
                          },
                          this) == 0;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (!sender_running_) direct_ = true;
  }
  void SendWhenDue() {
    std::unique_lock lock(mutex_);
    while (!quit_) {
      if (gathered_.empty()) {
        wake_.wait(lock);
      } else if (const Clock::time_point due = first_at_ + kGatherFor; Clock::now() < due) {
        wake_.wait_until(lock, due);
      } else {
        SendGathered();
      }
    }
  }

  static inline RunOutput* the_run_output = nullptr;
  Channel& channel_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::string gathered_;
  Clock::time_point first_at_;  // of what is gathered
  Clock::time_point last_sent_;
  pthread_t sender_{};
  bool sender_running_ = false;
  bool direct_ = false;
  bool quit_ = false;
};

extern "C" void BeforeScriptFork() {
  RunOutput::BeforeFork();
}
extern "C" void AfterScriptForkInParent() {
  RunOutput::AfterForkInParent();
}

class EngineProcessServer : private EngineEvents {
 public:
  EngineProcessServer(int control, int host_stderr)
      : control_(control), host_stderr_(host_stderr) {}
  int Main();

 private:
  // The engine's notifications: its log lines and diagnostics go to the host; in a child, a host
  // that went away ends the child, as nobody waits for the rest of the run.
  void EngineStartup() override {}
  void EngineShutdown() override {}
  void LogMessage(TPHPScript* sender, const std::string& text) override;
  void ScriptError(TPHPScript* sender, const std::string& text, TPHPErrorType type,
                   const std::string& file_name, int line_no) override;
  bool Start();
  void Serve();
  void OnControlFrame(wire::MessageType type, std::string_view fields);
  void OnChildSignals();
  void OnStopDeadline();
  void CheckRunMemory();
  void WarmUp();
  // False when no spare could be made; the host has been told why.
  bool ForkSpare();
  // Tells the host which system call failed and why.
  void ReportFailure(const char* call, int error);
  [[noreturn]] void ServeRun(Channel run);
  void Ended(pid_t pid, int wait_status);
  void KillChildrenAndReap();
  // Ends every child of this process that is neither a spare nor the run in progress: what a
  // run left behind, which comes here as its subreaper once its parent is gone.
  void KillLeftovers();
  std::vector<pid_t> Children() const;

  // A script that forks (pcntl_fork): only the run's own process ends the run; a copy's output
  // and lines still count.
  friend void AfterScriptForkInCopy();
  void AfterForkInCopy();
  [[noreturn]] void ShutdownAndExit();
  int PollTimeout() const;
  bool IsSpare(pid_t pid) const {
    return std::find(spares_.begin(), spares_.end(), pid) != spares_.end();
  }

  Channel control_;
  int host_stderr_ = -1;
  EngineSettings settings_;
  InProcessEngine engine_{settings_, *this};
  TPHPVariables variables_;      // of the request in progress
  int max_execution_time_ = -1;  // the run's time limit; -1: the runtime's own
  // Where the engine's notifications go: the control socket while the engine starts and stops,
  // a child's run socket in the child.
  Channel* notify_ = nullptr;
  int child_signals_ = -1;
  sigset_t original_mask_{};
  std::size_t memory_limit_ = 0;           // a run's resident memory at most (child_limits.h)
  std::optional<std::size_t> user_tasks_;  // the user's tasks when the engine started
  std::optional<Clock::time_point> next_memory_check_;
  std::string ended_why_;  // the running child was killed at a limit: which

  // In a run's process: its socket to the host, and whether this is a forked copy of the run's
  // own process, which sends output and lines alone.
  Channel* run_channel_ = nullptr;
  bool forked_copy_ = false;

  std::vector<pid_t> spares_;
  std::vector<pid_t> begun_;  // the runs' own processes, until they are reaped
  pid_t running_ = -1;
  std::optional<Clock::time_point> stop_deadline_;
  bool killed_by_stop_ = false;
};

int EngineProcessServer::Main() {
  // Children reaped through a signalfd; the mask goes back to the original in each child.
  sigset_t child_signal;
  sigemptyset(&child_signal);
  sigaddset(&child_signal, SIGCHLD);
  sigprocmask(SIG_BLOCK, &child_signal, &original_mask_);
  child_signals_ = signalfd(-1, &child_signal, SFD_CLOEXEC | SFD_NONBLOCK);
  if (child_signals_ < 0) {
    ReportFailure("signalfd", errno);
    return 1;
  }

  // What a run leaves behind when its child ends comes to this process, not to init: it is
  // reaped here, at once.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  if (!Start()) return 0;
  // Started: what it and its runs write goes to the host's stderr again.
  if (host_stderr_ >= 0) {
    std::fflush(nullptr);
    dup2(host_stderr_, STDOUT_FILENO);
    dup2(host_stderr_, STDERR_FILENO);
    close(host_stderr_);
  }
  the_engine_process = this;
  pthread_atfork(BeforeScriptFork, AfterScriptForkInParent, AfterScriptForkInCopy);
  memory_limit_ = RunMemoryLimit(MemoryLimitCeiling(settings_.MaxMemoryLimit));
  user_tasks_ = UserTasks();
  WarmUp();
  while (spares_.size() < kSpares && ForkSpare()) {
  }
  Serve();
  return 1;  // the loop ends only by a failure
}

bool EngineProcessServer::Start() {
  wire::MessageType type{};
  std::string_view fields;
  wire::StartEngine start;
  if (control_.NextFrame(-1, type, fields) != Channel::Wait::kFrame ||
      type != wire::MessageType::kStartEngine || !wire::Decode(fields, start)) {
    return false;
  }
  settings_ = std::move(start.settings);

  notify_ = &control_;
  wire::StartResult result;
  try {
    engine_.Start();
    if (!engine_.Active()) result.outcome = wire::StartOutcome::kStopped;
  } catch (const std::exception& failure) {
    result.outcome = wire::StartOutcome::kFailed;
    result.message = failure.what();
  }
  notify_ = nullptr;
  control_.SendMessage(result);
  return result.outcome == wire::StartOutcome::kStarted;
}

void EngineProcessServer::LogMessage(TPHPScript*, const std::string& text) {
  RunOutput::SendBeforeMessage();
  if (notify_ != nullptr && !notify_->SendMessage(wire::LogLine{text}) && notify_ != &control_) {
    _exit(0);
  }
}

void EngineProcessServer::ScriptError(TPHPScript*, const std::string& text,
                                      TPHPErrorType error_type, const std::string& file, int line) {
  RunOutput::SendBeforeMessage();
  const wire::ScriptError message{static_cast<std::int32_t>(error_type), text, file, line};
  if (notify_ != nullptr && !notify_->SendMessage(message) && notify_ != &control_) _exit(0);
}

int EngineProcessServer::PollTimeout() const {
  std::optional<Clock::time_point> next = stop_deadline_;
  if (next_memory_check_ && (!next || *next_memory_check_ < *next)) next = next_memory_check_;
  if (!next) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*next - Clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(left.count()) + 1;
}

// A run whose process outgrows its memory limit is ended, with the limit as the reason.
void EngineProcessServer::CheckRunMemory() {
  if (running_ <= 0) {
    next_memory_check_.reset();
    return;
  }
  next_memory_check_ = Clock::now() + kMemoryCheckInterval;
  const std::optional<std::size_t> resident = ResidentBytes(running_);
  if (!resident || *resident <= memory_limit_ || !ended_why_.empty()) return;
  ended_why_ = "killed at the memory limit of a run (" + std::to_string(memory_limit_ >> 20) +
               " MiB resident)";
  kill(running_, SIGKILL);
  killpg(running_, SIGKILL);
}

void EngineProcessServer::Serve() {
  for (;;) {
    pollfd watched[2] = {{control_.Descriptor(), POLLIN, 0}, {child_signals_, POLLIN, 0}};
    const int ready = poll(watched, 2, PollTimeout());
    if (ready < 0 && errno != EINTR) {
      ReportFailure("poll", errno);
      break;
    }
    if ((watched[1].revents & POLLIN) != 0) OnChildSignals();
    if (watched[0].revents != 0) {
      control_.Receive(0);
      wire::MessageType type{};
      std::string_view fields;
      for (;;) {
        const auto status = control_.Frames().Next(type, fields);
        if (status == wire::FrameReader::Status::kNeedMore) break;
        // A host that sends garbage is as good as gone.
        if (status == wire::FrameReader::Status::kMalformed) {
          KillChildrenAndReap();
          _exit(1);
        }
        OnControlFrame(type, fields);
      }
      // The host is gone: so are its runs.
      if (control_.PeerClosed()) {
        KillChildrenAndReap();
        _exit(0);
      }
    }
    if (stop_deadline_ && Clock::now() >= *stop_deadline_) OnStopDeadline();
    if (next_memory_check_ && Clock::now() >= *next_memory_check_) CheckRunMemory();
  }
}

void EngineProcessServer::OnControlFrame(wire::MessageType type, std::string_view fields) {
  switch (type) {
    case wire::MessageType::kRunBegan: {
      wire::RunBegan began;
      // A spare that died meanwhile was reported; the host ends that run when it hears so.
      if (wire::Decode(fields, began) && IsSpare(began.pid)) {
        running_ = began.pid;
        begun_.push_back(began.pid);
        std::erase(spares_, began.pid);
        killed_by_stop_ = false;
        stop_deadline_.reset();
        ended_why_.clear();
        next_memory_check_ = Clock::now() + kMemoryCheckInterval;
        ForkSpare();
      }
      break;
    }
    case wire::MessageType::kStopRun: {
      wire::StopRun stop;
      if (wire::Decode(fields, stop) && stop.pid == running_ && running_ > 0 && !stop_deadline_) {
        // The child's handler asks the script to end; sent to the child alone, so that a
        // command it waits for keeps waiting and the kill below ends both.
        kill(running_, stop.signal_number == SIGINT ? SIGINT : SIGTERM);
        stop_deadline_ = Clock::now() + wire::kStopGrace;
      }
      break;
    }
    case wire::MessageType::kSparesWanted:
      while (spares_.size() < kSpares && ForkSpare()) {
      }
      break;
    case wire::MessageType::kShutdownEngine:
      ShutdownAndExit();
    default:
      break;  // nothing else is the engine process's to hear
  }
}

void EngineProcessServer::OnStopDeadline() {
  stop_deadline_.reset();
  if (running_ <= 0) return;
  killed_by_stop_ = true;
  kill(running_, SIGKILL);
  killpg(running_, SIGKILL);
}

void EngineProcessServer::OnChildSignals() {
  signalfd_siginfo info[8];
  while (read(child_signals_, info, sizeof info) > 0) {
  }
  for (;;) {
    // Seen but not yet reaped: while the child is a zombie its process group id cannot be
    // reused, so the group's leftovers are killed safely before the reaping.
    siginfo_t child{};
    if (waitid(P_ALL, 0, &child, WEXITED | WNOHANG | WNOWAIT) != 0 || child.si_pid == 0) break;
    const pid_t pid = child.si_pid;
    killpg(pid, SIGKILL);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) break;
    // Its killed group, orphaned to this process now, as far as it has ended already.
    int ignored = 0;
    while (waitpid(-pid, &ignored, WNOHANG) > 0) {
    }
    const bool run_ended = std::erase(begun_, pid) > 0;
    // A "spare" that ends while no run is known may have run one whose RunBegan is still on
    // its way from the host (the host hands the run over first): its leftovers go too.
    const bool unknown_run = IsSpare(pid) && running_ <= 0;
    if (pid == running_ || IsSpare(pid)) Ended(pid, status);
    // What the run left behind is ended with it; orphans of a run still on are its own.
    if (run_ended || unknown_run) KillLeftovers();
  }
}

void EngineProcessServer::Ended(pid_t pid, int wait_status) {
  const bool stopped = pid == running_ && killed_by_stop_;
  const std::string why = pid == running_ ? std::exchange(ended_why_, {}) : std::string();
  control_.SendMessage(wire::ChildEnded{pid, wait_status, stopped, why});
  if (pid == running_) {
    running_ = -1;
    stop_deadline_.reset();
    next_memory_check_.reset();
    killed_by_stop_ = false;
  } else if (IsSpare(pid)) {
    std::erase(spares_, pid);
    ForkSpare();
  }
}

// The first request of a process costs several times a later one (the runtime sets up what
// it keeps from then on). One empty request here, and each child starts from a warm runtime.
void EngineProcessServer::WarmUp() {
  const int script = memfd_create("kestrin-warm-up", MFD_CLOEXEC);
  if (script < 0) return;
  constexpr std::string_view kEmpty = "<?php\n";
  if (write(script, kEmpty.data(), kEmpty.size()) == static_cast<ssize_t>(kEmpty.size())) {
    variables_.Clear();
    variables_.Add().Name = "result";
    try {
      std::size_t peak_memory = 0;
      OutputCapture nothing;
      engine_.Run("/proc/self/fd/" + std::to_string(script), variables_, max_execution_time_,
                  nullptr, peak_memory, nothing);
    } catch (const std::exception&) {
      // Only slower without it.
    }
  }
  close(script);
}

void EngineProcessServer::ReportFailure(const char* call, int error) {
  control_.SendMessage(wire::EngineFailure{std::string(call) + ": " + std::strerror(error)});
}

bool EngineProcessServer::ForkSpare() {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    ReportFailure("socketpair", errno);
    return false;
  }
  std::fflush(nullptr);  // nothing buffered is written twice
  // The host may stop a spare's run as soon as it hears of the spare: the child is born with
  // the stop signals blocked, so that none comes before its handler is in place.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigset_t serving_mask;
  sigprocmask(SIG_BLOCK, &stop_signals, &serving_mask);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  const int fork_error = errno;
  if (pid == 0) {
    close(ends[0]);
    // Room for the run's output to run ahead of the host's reading, as far as the system
    // allows: fewer turns of waking each other up.
    const int room = 4 << 20;
    setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    // Its own process group: a stop kills it and all it started, and the terminal's signals
    // are not its. It dies with the engine process.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(0);
    control_.Close();
    close(child_signals_);
    struct sigaction interrupt {};
    interrupt.sa_handler = OnInterruptSignal;
    sigemptyset(&interrupt.sa_mask);
    interrupt.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &interrupt, nullptr);
    sigaction(SIGINT, &interrupt, nullptr);
    ApplyRunLimits(user_tasks_);
    // The pages a request writes are copied now, while the spare waits, not in the run. A
    // stop that comes meanwhile stays blocked until the warm-up is over; its interrupt then
    // ends the run's own request at once.
    WarmUp();
    sigprocmask(SIG_SETMASK, &original_mask_, nullptr);
    ServeRun(Channel(ends[1]));
  }
  sigprocmask(SIG_SETMASK, &serving_mask, nullptr);
  close(ends[1]);
  if (pid < 0) {
    close(ends[0]);
    ReportFailure("fork", fork_error);
    return false;
  }
  setpgid(pid, pid);  // as the child does: whichever comes first
  spares_.push_back(pid);
  control_.SendMessage(wire::SpareReady{pid}, ends[0]);
  close(ends[0]);
  return true;
}

// In the child: waits for the run request, runs it, sends what it gave and ends.
void EngineProcessServer::ServeRun(Channel run) {
  wire::MessageType type{};
  std::string_view fields;
  wire::RunRequest request;
  if (run.NextFrame(-1, type, fields) != Channel::Wait::kFrame ||
      type != wire::MessageType::kRunRequest || !wire::Decode(fields, request)) {
    _exit(0);
  }
  max_execution_time_ = request.max_execution_time;
  variables_.Clear();
  for (const auto& [name, value] : request.variables) {
    TPHPVariable& entry = variables_.Add();
    entry.Name = name;
    entry.Value = value;
  }

  notify_ = &run;
  run_channel_ = &run;
  std::string frames;
  try {
    std::size_t peak_memory = 0;
    RunOutput output(run);
    // A runtime that failed itself reads nothing back: the values stay as sent.
    engine_.Run(request.path, variables_, max_execution_time_, nullptr, peak_memory, output);
    output.Finish();
    notify_ = nullptr;
    // A forked copy's script has ended too: its output was the run's, its values are not.
    if (forked_copy_) _exit(0);
    for (std::size_t i = 0; i < variables_.Count() && i < request.variables.size(); ++i) {
      const std::string_view value = variables_[i].Value;
      if (value == request.variables[i].second) continue;
      std::size_t at = 0;
      do {
        const std::string_view piece = value.substr(at, wire::kOutputPiece);
        at += piece.size();
        wire::Encode(wire::ReadBack{i, piece, at < value.size()}, frames);
        if (frames.size() >= wire::kOutputPiece) {
          if (!run.Send(frames)) _exit(0);
          frames.clear();
        }
      } while (at < value.size());
    }
    wire::Encode(wire::RunCompleted{peak_memory}, frames);
  } catch (const std::exception& failure) {
    if (forked_copy_) _exit(0);
    frames.clear();
    wire::Encode(wire::RunFailed{failure.what()}, frames);
  }
  run.Send(frames);
  _exit(0);
}

void AfterScriptForkInCopy() {
  RunOutput::AfterForkInCopy();
  if (the_engine_process != nullptr) the_engine_process->AfterForkInCopy();
}

// In a copy that a script forked: it speaks on the run's socket too, where the host tells the
// two apart by the sender's process id (SO_PASSCRED); what the run wrote before the fork went
// out as it was written, before anything the copy writes. The run's end is its own process's
// to send. Not in the engine process itself, whose forks are its spares.
void EngineProcessServer::AfterForkInCopy() {
  if (run_channel_ == nullptr) return;
  forked_copy_ = true;
}

std::vector<pid_t> EngineProcessServer::Children() const {
  std::vector<pid_t> children;
  const std::string path = "/proc/self/task/" + std::to_string(getpid()) + "/children";
  const int list = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (list < 0) return children;
  std::string text;
  char buffer[4096];
  for (ssize_t got = 0; (got = read(list, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
  close(list);
  const char* at = text.c_str();
  char* end = nullptr;
  for (long pid = std::strtol(at, &end, 10); end != at; pid = std::strtol(at, &end, 10)) {
    children.push_back(static_cast<pid_t>(pid));
    at = end;
  }
  return children;
}

void EngineProcessServer::KillLeftovers() {
  // Each round ends what is here; what those had started comes here as they end. A storm of
  // forks outruns no bound: the rounds stop after a while, and the next reaping goes on.
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  while (Clock::now() < deadline) {
    std::vector<pid_t> left = Children();
    std::erase_if(left, [&](pid_t pid) { return pid == running_ || IsSpare(pid); });
    if (left.empty()) return;
    for (const pid_t pid : left) {
      kill(pid, SIGKILL);
      killpg(pid, SIGKILL);
    }
    for (const pid_t pid : left) {
      int ignored = 0;
      waitpid(pid, &ignored, 0);
    }
  }
}

void EngineProcessServer::KillChildrenAndReap() {
  std::vector<pid_t> children = spares_;
  spares_.clear();  // not forked again once reaped
  if (running_ > 0) children.push_back(running_);
  for (const pid_t child : children) {
    kill(child, SIGKILL);
    killpg(child, SIGKILL);
  }
  for (const pid_t child : children) {
    int status = 0;
    const bool reaped = waitpid(child, &status, 0) == child;
    // The rest of its group comes to this process once the child is gone: killed, it ends.
    int ignored = 0;
    while (waitpid(-child, &ignored, 0) > 0) {
    }
    if (reaped && child == running_) {
      killed_by_stop_ = true;
      Ended(child, status);
    }
  }
  running_ = -1;
  KillLeftovers();
}

void EngineProcessServer::ShutdownAndExit() {
  KillChildrenAndReap();
  notify_ = &control_;
  wire::ShutdownResult result;
  try {
    if (engine_.Active()) engine_.Stop();
  } catch (const std::exception& failure) {
    result.failed = true;
    result.message = failure.what();
  }
  notify_ = nullptr;
  control_.SendMessage(result);
  std::exit(0);
}

}  // namespace
}  // namespace kestrin

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "%s: the PHP engine process of kestrin host, started by the host\n",
                 argv[0]);
    return 2;
  }
  char* end = nullptr;
  const long control = std::strtol(argv[1], &end, 10);
  if (end == argv[1] || *end != '\0' || control < 0 ||
      fcntl(static_cast<int>(control), F_GETFD) < 0) {
    std::fprintf(stderr, "%s: no control socket %s\n", argv[0], argv[1]);
    return 2;
  }
  fcntl(static_cast<int>(control), F_SETFD, FD_CLOEXEC);
  // The host's stderr, for once the start has succeeded; until then stdout and stderr go where
  // the host reads why a start failed.
  int host_stderr = -1;
  if (argc == 3) {
    host_stderr = static_cast<int>(std::strtol(argv[2], &end, 10));
    if (*end != '\0' || fcntl(host_stderr, F_GETFD) < 0) host_stderr = -1;
    if (host_stderr >= 0) fcntl(host_stderr, F_SETFD, FD_CLOEXEC);
  }
  return kestrin::EngineProcessServer(static_cast<int>(control), host_stderr).Main();
}
