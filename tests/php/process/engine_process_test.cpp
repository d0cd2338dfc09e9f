// The engine process against the real runtime: a run's events, in order and exact; scripts
// that end their process, that never end, that change process-wide state; an engine process
// that dies; starts that fail.

#include "engine_process.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "php_versions.h"
#include "process_table.h"
#include "sanitizer.h"
#include "temp_dir.h"

namespace kestrin::testing {
namespace {

using namespace std::literals;

const std::string kFixtures = KESTRIN_PHP_FIXTURES;
const NamedValues kDefaultVariables = {{"result", ""}, {"x", "1"}, {"y", "2"}, {"z", "3"}};
const std::vector<std::string> kDefaultEvents = {"output: x=1, y=2, z=3", "read back: 0 = 6",
                                                 "end: completed"};

std::string Describe(const TPHPRunEnd& end) {
  switch (end.Outcome) {
    case TPHPRunOutcome::roCompleted:
      return "completed";
    case TPHPRunOutcome::roFailed:
      return "failed: " + end.Message;
    case TPHPRunOutcome::roDied:
      return "died: " + end.Message;
    case TPHPRunOutcome::roStopped:
      return "stopped";
  }
  return "?";
}

// No process is left in the group, once the killed ones have been reaped.
bool GroupGone(pid_t group) {
  for (int wait = 0; wait < 200; ++wait) {
    if (kill(-group, 0) != 0 && errno == ESRCH) return true;
    usleep(10'000);
  }
  std::system(("ps -o pid,ppid,pgid,stat,comm -g " + std::to_string(group)).c_str());
  return false;
}

class EngineProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine.OnLogMessage = [this](const std::string& text) { events.push_back("log: " + text); };
    engine.OnScriptError = [this](const std::string& text, TPHPErrorType type,
                                  const std::string& file, int line) {
      events.push_back("error: " + text + " at line " + std::to_string(line));
      error_type = type;
      error_file = file;
    };
    // Output in pieces is one event: how it is cut is the wire's matter.
    engine.OnOutput = [this](std::string_view bytes) {
      if (events.empty() || events.back().rfind("output: ", 0) != 0) events.push_back("output: ");
      events.back() += bytes;
    };
    engine.OnReadBack = [this](std::size_t index, const std::string& value) {
      events.push_back("read back: " + std::to_string(index) + " = " + value);
    };
    engine.OnRunEnded = [this](const TPHPRunEnd& end) {
      events.push_back("end: " + Describe(end));
    };
    engine.OnRestart = [this](const StartReport& report) { restarts.push_back(report); };
  }

  void Start(const EngineSettings& settings = {}) {
    const StartReport report = engine.Start(settings);
    ASSERT_TRUE(report.started) << report.failure.value_or("");
    ASSERT_FALSE(report.failure);
  }

  void Begin(const std::string& function, const NamedValues& variables = kDefaultVariables) {
    events.clear();
    TPHPVariables list;
    for (const auto& [name, value] : variables) {
      TPHPVariable& entry = list.Add();
      entry.Name = name;
      entry.Value = value;
    }
    ASSERT_TRUE(engine.BeginRun(kFixtures + function + ".php", list));
  }

  std::vector<std::string> Run(const std::string& function,
                               const NamedValues& variables = kDefaultVariables) {
    Begin(function, variables);
    engine.WaitRun();
    return events;
  }

  // Pumps as an event loop would until the event has come.
  void PumpUntil(const std::string& event) {
    while (std::find(events.begin(), events.end(), event) == events.end()) {
      pollfd ready{engine.EventDescriptor(), POLLIN, 0};
      ASSERT_EQ(poll(&ready, 1, 10'000), 1) << "no " << event;
      engine.Pump();
      ASSERT_TRUE(engine.RunActive() || event.rfind("end: ", 0) == 0) << events.back();
    }
  }

  // An engine process that died is seen at the next pump.
  void PumpUntilEngineProcessGone() {
    while (engine.Pid() > 0) {
      pollfd ready{engine.EventDescriptor(), POLLIN, 0};
      ASSERT_EQ(poll(&ready, 1, 10'000), 1);
      engine.Pump();
    }
  }

  EngineProcess engine;
  std::vector<std::string> events;
  std::vector<StartReport> restarts;
  TPHPErrorType error_type = TPHPErrorType::etUnknown;
  std::string error_file;
};

TEST_F(EngineProcessTest, ARunGivesItsOutputItsValuesAndItsEnd) {
  Start();
  EXPECT_EQ(Run("default"), kDefaultEvents);
  EXPECT_EQ(Run("default"), kDefaultEvents);
}

TEST_F(EngineProcessTest, NotificationsComeInOrderBeforeTheEnd) {
  Start();
  struct Case {
    std::string function;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"error_log",
       {"log: a line for the log", "output: written after the log line", "read back: 0 = logged",
        "end: completed"}},
      {"warning_line3",
       {"output: printed before\n",
        "error: file_get_contents(/no/such/file): Failed to open stream: No such file or "
        "directory at line 3",
        "read back: 0 = before the warning", "end: completed"}},
      {"no_such_function",
       {"end: failed: File " + kFixtures + "no_such_function.php does not exists"}},
      // Writes that come in a burst are gathered: what was gathered still goes before the line.
      {"burst_around_log_line",
       {"output: one\ntwo\n", "log: between", "output: three\nfour\n", "read back: 0 = done",
        "end: completed"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Run(c.function), c.events) << c.function;
  Run("warning_line3");
  EXPECT_EQ(error_type, TPHPErrorType::etWarning);
  EXPECT_EQ(error_file, kFixtures + "warning_line3.php");
}

TEST_F(EngineProcessTest, OutputAndValuesKeepEveryByte) {
  Start();
  EXPECT_EQ(Run("bytes", {{"result", ""}, {"v", "x\0y\xff"s}}),
            (std::vector<std::string>{"output: a\0b\xff\xfe|7800"s + "79ff|780079ff",
                                      "read back: 0 = r\xffs\0t"s, "end: completed"}));
}

TEST_F(EngineProcessTest, HundredMegabytesOfOutputArriveWhole) {
  Start();
  const std::vector<std::string> got = Run("big_output");
  ASSERT_EQ(got.size(), 3u);
  const std::string prefix = "output: ";
  EXPECT_EQ(got[0].size(), prefix.size() + (std::size_t{100} << 20) + 3);
  EXPECT_EQ(got[0].compare(got[0].size() - 4, 4, "oend"), 0);
  EXPECT_EQ(got[1], "read back: 0 = written");
}

// Each ends its own process only: what the run sent before stays, the engine process lives
// on, the next run works.
// The children share the engine process's OPcache, as php-fpm's workers share theirs: what one
// child compiled, the next one runs from the cache.
TEST_F(EngineProcessTest, ChildrenShareCompiledScripts) {
#ifdef KESTRIN_TEST_ASAN
  GTEST_SKIP() << "needs Debian's OPcache, which the address sanitizer keeps out";
#endif
  Start();
  EXPECT_EQ(Run("opcache_hits"),
            (std::vector<std::string>{"output: enabled, hits 0", "end: completed"}));
  EXPECT_EQ(Run("opcache_hits"),
            (std::vector<std::string>{"output: enabled, hits 1", "end: completed"}));
}

TEST_F(EngineProcessTest, AScriptThatEndsItsProcessEndsOnlyItsRun) {
  KESTRIN_SKIP_WITHOUT_POSIX();
  Start();
  const pid_t engine_process = engine.Pid();
  struct Case {
    std::string function;
    std::string how;
    PhpVersions php = kEveryPhp;
    std::vector<std::string> output = {};  // what it printed before, which came as printed
  };
  const Case cases[] = {
      {"kill_self", "killed by signal 9 (SIGKILL)", kEveryPhp, {"output: partial output"}},
      {"hard_memory_limit", "exit status 137"},
      {"fiber_overflow", "killed by signal 11 (SIGSEGV)", kWithoutStackGuard},
  };
  for (const Case& c : cases) {
    if (!c.php.HoldsForTheRuntime()) continue;
    std::vector<std::string> expected = {"log: about to end"};
    expected.insert(expected.end(), c.output.begin(), c.output.end());
    expected.push_back("end: died: " + c.how);
    EXPECT_EQ(Run(c.function), expected) << c.function;
    EXPECT_EQ(Run("default"), kDefaultEvents) << "after " << c.function;
  }
  // With PHP's stack guard the Fiber's overflow is its Error, and the run completes.
  if (kWithStackGuard.HoldsForTheRuntime()) {
    const std::vector<std::string> got = Run("fiber_overflow");
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "log: about to end");
    EXPECT_EQ(got[1].rfind("error: Uncaught Error: Maximum call stack size of ", 0), 0u) << got[1];
    EXPECT_NE(got[1].find(" reached. Infinite recursion? in " + kFixtures +
                          "fiber_overflow.php:4\nStack trace:\n"),
              std::string::npos)
        << got[1];
    EXPECT_EQ(got[2], "end: completed");
    EXPECT_EQ(Run("default"), kDefaultEvents) << "after fiber_overflow";
  }
  EXPECT_EQ(engine.Pid(), engine_process);
  EXPECT_TRUE(restarts.empty());
}

// A stop asks the script to end; what does not end so within the stop's grace (kStopGrace, 1 s)
// is killed with every process it started.
TEST_F(EngineProcessTest, AStopEndsTheRunWhateverItWaitsFor) {
  KESTRIN_SKIP_WITHOUT_POSIX();
  Start();
  struct Case {
    std::string how;
    std::vector<std::string> end;  // the events after "log: blocking"
  };
  const Case cases[] = {
      {"loop",
       {"error: The script was interrupted by SIGTERM at line 11", "read back: 0 = set before",
        "end: completed"}},
      {"sleep",
       {"error: The script was interrupted by SIGTERM at line 12", "read back: 0 = set before",
        "end: completed"}},
      // A read that PHP restarts ends by the interrupt too.
      {"pipe",
       {"error: The script was interrupted by SIGTERM at line 13", "read back: 0 = set before",
        "end: completed"}},
      {"system", {"end: stopped"}},
  };
  for (const Case& c : cases) {
    Begin("blocking", {{"result", ""}, {"how", c.how}});
    PumpUntil("log: blocking");
    // Handed to its process by now: a run may wait for a spare first.
    const pid_t child = engine.RunPid();
    // The script reaches its wait; a stop before it would meet the interrupt's checks first.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    engine.Stop();
    engine.Stop();  // a second stop changes nothing
    engine.WaitRun();
    std::vector<std::string> expected = {"log: blocking"};
    expected.insert(expected.end(), c.end.begin(), c.end.end());
    EXPECT_EQ(events, expected) << c.how;
    EXPECT_TRUE(GroupGone(child)) << c.how;
    EXPECT_EQ(Run("default"), kDefaultEvents) << "after " << c.how;
  }
}

TEST_F(EngineProcessTest, ProcessWideStateStaysWithItsRun) {
  KESTRIN_SKIP_WITHOUT_POSIX();
  Start();
  const std::vector<std::string> first = Run("carried_state");
  ASSERT_FALSE(first.empty());
  EXPECT_NE(first[0].find(R"("own group":"yes","env":"unset")"), std::string::npos) << first[0];
  EXPECT_EQ(Run("carried_state"), first);
  EXPECT_EQ(std::getenv("KESTRIN_SCRIPT_ENV"), nullptr);
}

// A run may hold what a run in process may (no data limit beyond the host's own), makes no core
// files, and is the first to go when the machine runs out of memory.
TEST_F(EngineProcessTest, RunsGoFirstAtOutOfMemoryAndMakeNoCoreFiles) {
  KESTRIN_SKIP_WITHOUT_POSIX();
  Start();
  rlimit data{};
  ASSERT_EQ(getrlimit(RLIMIT_DATA, &data), 0);
  const std::string data_limit =
      data.rlim_cur == RLIM_INFINITY ? "unlimited" : std::to_string(data.rlim_cur);
  EXPECT_EQ(Run("run_limits"),
            (std::vector<std::string>{"output: " + data_limit + "|0|1000", "end: completed"}));
}

TEST_F(EngineProcessTest, AnEngineProcessThatDiedStartsAgainAtTheNextRun) {
  Start();
  const pid_t first = engine.Pid();
  // Its spares die with it, though the host still holds their sockets.
  std::vector<pid_t> spares;
  for (int wait = 0; wait < 1000 && spares.size() < 2; ++wait) {
    usleep(10'000);
    spares = ChildrenNamed(first, "kestrin_php_eng");
  }
  ASSERT_EQ(spares.size(), 2u);
  kill(first, SIGKILL);
  for (const pid_t spare : spares) EXPECT_TRUE(EndedWithin10s(spare)) << spare;
  PumpUntilEngineProcessGone();
  EXPECT_TRUE(engine.EngineActive());
  EXPECT_EQ(Run("default"), kDefaultEvents);
  ASSERT_EQ(restarts.size(), 1u);
  EXPECT_TRUE(restarts[0].started);
  EXPECT_NE(engine.Pid(), first);

  // Killed during a run: the run ends with it, and what the script started too.
  Begin("blocking", {{"result", ""}, {"how", "system"}});
  PumpUntil("log: blocking");
  // Handed to its process by now: a run may wait for a spare first.
  const pid_t child = engine.RunPid();
  kill(engine.Pid(), SIGKILL);
  engine.WaitRun();
  EXPECT_EQ(events, (std::vector<std::string>{"log: blocking",
                                              "end: died: ended with the engine process"}));
  EXPECT_TRUE(GroupGone(child));
  EXPECT_EQ(Run("default"), kDefaultEvents);
  EXPECT_EQ(restarts.size(), 2u);
}

TEST_F(EngineProcessTest, AFailedStartLeavesTheEngineStopped) {
  struct Case {
    std::string dll_folder;
    bool report_dll_error;
    std::optional<std::string> failure;
  };
  const Case cases[] = {
      {"/no/such/folder", true, KESTRIN_PHP_LIBRARY_FILE_NAME " not found"},
      {KESTRIN_STUB_RUNTIME_DIR, true, "Unable to link php_execute_script function"},
      {"/no/such/folder", false, std::nullopt},
  };
  for (const Case& c : cases) {
    EngineSettings settings;
    settings.DLLFolder = c.dll_folder;
    settings.ReportDLLError = c.report_dll_error;
    const StartReport report = engine.Start(settings);
    EXPECT_FALSE(report.started) << c.dll_folder;
    EXPECT_EQ(report.failure, c.failure) << c.dll_folder;
    EXPECT_TRUE(report.log_lines.empty());
    EXPECT_FALSE(engine.EngineActive());
    EXPECT_EQ(engine.Pid(), -1);
    EXPECT_FALSE(engine.BeginRun(kFixtures + "default.php", TPHPVariables()));
    EXPECT_FALSE(engine.Shutdown().stopped);
  }
  EngineProcess missing("/no/such/kestrin_php_engine");
  EXPECT_EQ(missing.Start({}).failure,
            "Unable to start the PHP engine process /no/such/kestrin_php_engine: No such file or "
            "directory");
}

// A fork that fails in the engine process (here at the limit of the user's processes, which
// root does not meet: the test becomes nobody) is told at once, each time it is tried, and the
// run fails at once instead of waiting for a spare that never comes.
TEST_F(EngineProcessTest, AFailedForkIsToldAtOnce) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(77);
    // Other processes of the user come and go: tried until the engine process, and nothing
    // more, fitted under the limit.
    for (int attempt = 0; attempt < 10; ++attempt) {
      rlimit limit{};
      getrlimit(RLIMIT_NPROC, &limit);
      limit.rlim_cur = static_cast<rlim_t>(ThreadsOfUser(getuid()) + 1);
      if (setrlimit(RLIMIT_NPROC, &limit) != 0) _exit(78);
      EngineProcess isolated;
      std::vector<std::string> lines;
      isolated.OnLogMessage = [&](const std::string& text) { lines.push_back(text); };
      if (!isolated.Start({}).started) continue;
      std::vector<std::string> failures;
      auto begun = std::chrono::steady_clock::now();
      isolated.OnRunEnded = [&](TPHPRunEnd end) {
        if (end.Outcome != TPHPRunOutcome::roFailed) return;
        const bool at_once = std::chrono::steady_clock::now() - begun < std::chrono::seconds(5);
        failures.push_back((at_once ? "" : "late: ") + end.Message);
      };
      for (int run = 0; run < 2; ++run) {
        begun = std::chrono::steady_clock::now();
        isolated.BeginRun(kFixtures + "default.php", TPHPVariables());
        isolated.WaitRun();
      }
      if (failures.empty() && lines.empty()) continue;  // the limit came too late
      const std::string fork_failed =
          "The PHP engine process failed: fork: Resource temporarily unavailable";
      // Each run that found no spare was told why at once. A slot that another process of the
      // user frees meanwhile may give a run its spare after all: that run simply works.
      const std::string no_process = "The PHP engine process gives no process for the run";
      const bool told =
          !failures.empty() && lines.size() >= failures.size() &&
          std::all_of(lines.begin(), lines.end(),
                      [&](const std::string& line) { return line == fork_failed; }) &&
          std::all_of(failures.begin(), failures.end(),
                      [&](const std::string& failure) { return failure == no_process; });
      if (!told) {
        for (const std::string& line : lines) std::fprintf(stderr, "log: %s\n", line.c_str());
        for (const std::string& failure : failures) {
          std::fprintf(stderr, "failure: %s\n", failure.c_str());
        }
      }
      _exit(told ? 0 : 1);
    }
    _exit(79);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot become nobody here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Whatever the engine process does instead of starting, the host carries on with the engine
// stopped and says what happened.
TEST_F(EngineProcessTest, AnEngineProcessThatMisbehavesAtTheStartLeavesTheEngineStopped) {
  struct Case {
    std::string script;  // the engine process's stand-in, a shell script
    std::string failure;
  };
  const Case cases[] = {
      {"exit 3", "The PHP engine process ended: exit status 3"},
      {"kill -SEGV $$", "The PHP engine process ended: killed by signal 11 (SIGSEGV)"},
      // Not a frame: it is not listened to any longer.
      {"printf 'garbage' >&3; sleep 30",
       "The PHP engine process ended: killed by signal 9 (SIGKILL)"},
      // A frame of a type the engine process never sends (a run request).
      {"printf '\\001\\000\\000\\000\\011' >&3; sleep 30",
       "The PHP engine process ended: killed by signal 9 (SIGKILL)"},
  };
  const TempDir folder("kestrin_engine_process");
  const std::string path = folder / "kestrin_php_engine";
  for (const Case& c : cases) {
    std::ofstream(path) << "#!/bin/sh\n" << c.script << "\n";
    chmod(path.c_str(), 0700);
    EngineProcess stand_in(path);
    const StartReport report = stand_in.Start({});
    EXPECT_FALSE(report.started) << c.script;
    EXPECT_EQ(report.failure, c.failure) << c.script;
    EXPECT_FALSE(stand_in.BeginRun(kFixtures + "default.php", TPHPVariables())) << c.script;
  }
}

TEST_F(EngineProcessTest, TheRuntimesStartUpLinesComeWithTheStart) {
#ifdef KESTRIN_TEST_ASAN
  GTEST_SKIP() << "loading an extension (RTLD_DEEPBIND) and the address sanitizer do not go "
                  "together";
#endif
  const TempDir folder("kestrin_ini");
  std::ofstream(folder / "php.ini") << "extension=kestrin_missing_extension\n";
  EngineSettings settings;
  settings.IniPath = folder.Path();
  const StartReport report = engine.Start(settings);
  EXPECT_TRUE(report.started);
  ASSERT_EQ(report.log_lines.size(), 1u);
  EXPECT_EQ(report.log_lines[0].rfind("PHP Warning:  PHP Startup: Unable to load dynamic library "
                                      "'kestrin_missing_extension'",
                                      0),
            0u)
      << report.log_lines[0];
  EXPECT_EQ(Run("default"), kDefaultEvents);
}

TEST_F(EngineProcessTest, ShutdownEndsTheRunAndTheEngineProcess) {
  Start();
  engine.Stop();  // no run: nothing to stop
  Begin("blocking", {{"result", ""}, {"how", "system"}});
  PumpUntil("log: blocking");
  // Handed to its process by now: a run may wait for a spare first.
  const pid_t child = engine.RunPid();
  const pid_t engine_process = engine.Pid();
  const ShutdownReport report = engine.Shutdown();
  EXPECT_TRUE(report.stopped);
  EXPECT_FALSE(report.failure);
  EXPECT_TRUE(report.log_lines.empty());
  EXPECT_EQ(events, (std::vector<std::string>{"log: blocking", "end: stopped"}));
  EXPECT_TRUE(GroupGone(child));
  EXPECT_NE(kill(engine_process, 0), 0);
  EXPECT_FALSE(engine.EngineActive());
  EXPECT_FALSE(engine.BeginRun(kFixtures + "default.php", TPHPVariables()));
  EXPECT_FALSE(engine.Shutdown().stopped);
  // And it starts again.
  Start();
  EXPECT_EQ(Run("default"), kDefaultEvents);
}

// The end's handler may begin the next run at once.
TEST_F(EngineProcessTest, ARunCanBeginFromTheEndOfTheLast) {
  Start();
  int ends = 0;
  TPHPVariables variables;
  engine.OnRunEnded = [&](const TPHPRunEnd& end) {
    EXPECT_EQ(end.Outcome, TPHPRunOutcome::roCompleted);
    if (++ends < 3) engine.BeginRun(kFixtures + "default.php", variables);
  };
  ASSERT_TRUE(engine.BeginRun(kFixtures + "default.php", variables));
  while (ends < 3) engine.WaitRun();
}

}  // namespace
}  // namespace kestrin::testing
