#pragma once

// The host's side of the engine process (kestrin_php_engine): the PHP runtime runs there, each
// run in a child of its own, and this side loads nothing of PHP. The start and the shut-down
// are synchronous; a run is not: BeginRun starts it, and Pump, called whenever
// EventDescriptor() is readable, raises its events as they arrive, the last one OnRunEnded.
// WaitRun does the same until the run has ended, for a caller without an event loop.
//
// A script cannot end, freeze or change the host: a child that dies ends its run with how it
// ended, a stop kills what the script's interrupt does not end within the stop's grace
// (kStopGrace in wire.h), and an engine process that died is started again at
// the next run.

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channel.h"
#include "engine.h"
#include "engine_settings.h"
#include "php_script.h"
#include "wire.h"

namespace kestrin {

struct StartReport {
  std::vector<std::string> log_lines;  // the runtime's log lines during the start, in order
  bool started = false;
  std::optional<std::string> failure;  // the start's failure, to be passed on
  // The engine process ended before it said how its start went (PHP ended it, say, at too
  // small an OPcache): the failure then holds its last line of output, and the next try may
  // fare no better.
  bool engine_process_ended = false;
};

struct ShutdownReport {
  std::vector<std::string> log_lines;  // the runtime's log lines during the shut-down
  bool stopped = false;                // the engine was running and now is not
  std::optional<std::string> failure;  // the shut-down's failure, to be passed on
};

// "killed by signal 9 (SIGKILL)", "exit status 137", ... for a wait status.
std::string DescribeWaitStatus(int wait_status);

class EngineProcess {
 public:
  // The engine process beside the running executable (its real path), as built and installed.
  static std::string DefaultPath();

  explicit EngineProcess(std::string path = DefaultPath());
  // Ends the engine process (and any run) without a shut-down of the runtime.
  ~EngineProcess();
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;

  // A run's events, raised from Pump, WaitRun, Stop's caller's next Pump, or Shutdown. A failure
  // of the engine process's own ("The PHP engine process failed: fork: ...") comes as a log line
  // when it arrives, whether a run is on or not.
  std::function<void(const std::string& text)> OnLogMessage;
  std::function<void(const std::string& text, TPHPErrorType type, const std::string& file_name,
                     int line_no)>
      OnScriptError;
  std::function<void(std::string_view bytes)> OnOutput;
  std::function<void(std::size_t index, const std::string& value)> OnReadBack;
  // The run's end: completed (with its peak memory; the output came through OnOutput), failed
  // before anything ran, died, or stopped.
  std::function<void(TPHPRunEnd end)> OnRunEnded;
  // The engine process had died and was started again by BeginRun: its start, as Start reports.
  std::function<void(const StartReport& report)> OnRestart;

  // Spawns the engine process, which starts the runtime; returns when the start is over. Does
  // nothing while the engine runs.
  StartReport Start(const EngineSettings& settings);
  // Started, and not shut down (an engine process that died meanwhile still counts: the next
  // run starts it again).
  bool EngineActive() const { return state_ == State::kRunning || state_ == State::kLost; }

  // Begins a run of the script at path with the variables and a time limit in seconds (0:
  // none; -1: the runtime's own). False when the engine is not running: nothing runs (as
  // TPHPScript::RunFile returns at once). One run at a time. Never waits for the engine
  // process: with no spare at hand the run is pending, handed to the next spare that comes (a
  // stop ends it as stopped); an engine process that the kernel holds stopped is replaced first.
  bool BeginRun(const std::string& path, const TPHPVariables& variables,
                int max_execution_time = -1);
  bool RunActive() const { return run_.has_value(); }
  // Readable whenever Pump has something to do; the same descriptor for the object's life.
  int EventDescriptor() const { return events_; }
  // Reads what has arrived and raises its events; never blocks.
  void Pump();
  // Blocks until the run (if any) has ended, raising its events.
  void WaitRun();
  // Asks the run to end: the script's interrupt by `signal_number` (SIGTERM or SIGINT) at
  // once, its process group killed after the stop's grace (kStopGrace in
  // wire.h).
  void Stop(int signal_number = SIGTERM);
  // An engine process that died is started again, as the next BeginRun would (OnRestart).
  void RestartIfLost();

  // Ends any run, shuts the runtime down and ends the engine process.
  ShutdownReport Shutdown();

  // For tests: the engine process and the run's child, -1 when there is none.
  pid_t Pid() const { return pid_; }
  // -1 too while the run waits for a spare.
  pid_t RunPid() const { return run_ ? run_->pid : -1; }

 private:
  enum class State { kStopped, kRunning, kLost };
  struct Run {
    // Declared, so that clang can tell it is default-constructible inside this class.
    Run() noexcept {}
    ~Run() {
      if (exit_descriptor >= 0) close(exit_descriptor);
    }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    pid_t pid = -1;            // -1 while the run waits for a spare (pending)
    int exit_descriptor = -1;  // its pidfd, readable once it has ended (-1 where there is none)
    Channel channel;
    std::optional<wire::RunRequest> pending;  // the request, until a spare takes it
    bool stop_asked = false;
    bool finished = false;
    std::string read_back;  // the value whose pieces are coming, for entry read_back_index
    std::optional<std::uint64_t> read_back_index;
    std::optional<TPHPRunEnd> end;         // what the child said: completed or failed
    std::optional<wire::ChildEnded> died;  // what the engine process said
  };
  struct Spare {
    pid_t pid = -1;
    Channel channel;
  };

  StartReport Spawn();
  void ReadControl(int timeout_ms);
  // Each false when the frame is not one the peer may send.
  bool OnControlFrame(wire::MessageType type, std::string_view fields);
  // Reads at most `limit` bytes of the run's socket and hands their frames on; true when some
  // came and the run goes on.
  bool ReadRun(std::size_t limit);
  bool OnRunFrame(wire::MessageType type, std::string_view fields);
  // A frame from a forked copy of the run's process.
  bool OnCopyFrame(wire::MessageType type, std::string_view fields);
  // Reads what the run's socket holds now, and no more than a step beyond: copies of its
  // process may keep writing.
  void ReadQueued();
  // The run's process has ended (as far as its pidfd tells).
  bool RunProcessEnded() const;
  void FinishIfEnded();
  void Finish(TPHPRunEnd end);
  // The engine process is given up: killed and reaped, its spares dropped.
  void Lose();
  // Its pidfd is readable: it has ended.
  bool Exited() const;
  void CloseExitDescriptor();
  // False, errno set, when epoll cannot watch it.
  bool Watch(int descriptor);
  void Unwatch(Channel& channel);
  // A process that is gone, or that the kernel holds stopped (SIGSTOP, SIGTSTP, a tracer): it
  // would take a request, or a stop, and never answer.
  static bool Unanswering(pid_t pid);
  // Hands a pending run to the first spare that is alive and running; stopped ones are killed
  // (the engine process forks others). False when none is there yet.
  bool HandPendingRun();
  // The one deadline of the host's side: a pending run's wait for a spare, or the time by which
  // a stopped run must have ended; kept in a timerfd, so that the event loop wakes for it.
  void SetDeadline(std::chrono::milliseconds from_now);
  void OnDeadline();

  int deadline_ = -1;  // a timerfd in the epoll set
  std::optional<std::chrono::steady_clock::time_point> deadline_at_;
  std::string path_;
  EngineSettings settings_;
  State state_ = State::kStopped;
  pid_t pid_ = -1;
  int exit_descriptor_ = -1;  // its pidfd, readable once it has ended (-1 where there is none)
  int lost_status_ = 0;       // how the engine process that died ended
  Channel control_;
  int events_ = -1;           // an epoll set of the control and the run socket
  std::deque<Spare> spares_;  // in the order the engine process forked them
  // The engine process said it failed to make a spare, and none has come since.
  bool spare_failed_ = false;
  std::optional<Run> run_;
  // Filled while a start or a shut-down is in progress.
  std::vector<std::string>* lifecycle_lines_ = nullptr;
  std::optional<wire::StartResult> start_result_;
  std::optional<wire::ShutdownResult> shutdown_result_;
};

}  // namespace kestrin
