// Isolated runs through the host, against the real runtime in the engine process: scripts that
// end their process, runs that never end by themselves and their stop, process-wide state, an
// engine process that died, and what the engine reports at a start that fails.

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "failure.h"
#include "host_test.h"
#include "php_versions.h"
#include "process_table.h"
#include "temp_dir.h"

namespace kestrin::testing {
namespace {

// The processes whose parent is this one and whose command is `name`.
std::vector<pid_t> OwnChildrenNamed(const std::string& name) {
  return ChildrenNamed(getpid(), name);
}

class IsolatedRunTest : public HostTest {
 protected:
  void SetUp() override {
    isolated = true;
    Start();
  }

  // Begins a run as "start" does, and pumps as the window's event loop does until the line
  // has come.
  void BeginAndPumpUntil(std::string_view function, std::string_view variables,
                         const std::string& line) {
    pane.entries.clear();
    host.BeginRun(function, variables);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::find(pane.entries.begin(), pane.entries.end(), line) == pane.entries.end()) {
      ASSERT_TRUE(host.RunInProgress()) << "the run ended before " << line;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no " << line;
      pollfd ready{host.EventDescriptor(), POLLIN, 0};
      poll(&ready, 1, 100);
      host.Pump();
    }
  }

  // The lines after "Execute ..." once the run has ended.
  std::vector<std::string> WaitForTheEnd() {
    host.PHPEngine().WaitRun();
    EXPECT_FALSE(host.RunInProgress());
    const auto execute = std::find(pane.entries.begin(), pane.entries.end(), "Execute ...");
    return {execute == pane.entries.end() ? execute : execute + 1, pane.entries.end()};
  }
};

// Each ends its own process only: the lines the run wrote before stay, and so does the output it
// printed, one line says how it ended, the runner's status says it failed, and the next run in
// the same host works.
TEST_F(IsolatedRunTest, AScriptThatEndsItsProcessEndsOnlyItsRun) {
  KESTRIN_SKIP_WITHOUT_POSIX();
  struct Case {
    std::string function;
    std::string how;
    std::string output;  // what it printed before its end
    PhpVersions php = kEveryPhp;
  };
  const std::vector<pid_t> engine = OwnChildrenNamed("kestrin_php_eng");
  ASSERT_EQ(engine.size(), 1u);
  // With PHP's stack guard a Fiber's overflow is an Error (RunTest's faults).
  for (const Case& c :
       {Case{"kill_self", "killed by signal 9 (SIGKILL)", "partial output"},
        Case{"hard_memory_limit", "exit status 137", ""},
        Case{"fiber_overflow", "killed by signal 11 (SIGSEGV)", "", kWithoutStackGuard}}) {
    if (!c.php.HoldsForTheRuntime()) continue;
    SCOPED_TRACE(c.function);
    // Without PHP's allocator there is no limit to reach.
    if (c.function == "hard_memory_limit" && !MemoryLimitEnforced()) continue;
    pane.entries.clear();
    EXPECT_FALSE(host.Run(c.function, "$x=1"));
    std::vector<std::string> expected = {"Append variables...", "  $x = 1", "Execute ...",
                                         "phpEngine: about to end"};
    if (!c.output.empty()) expected.push_back("  ... -> " + c.output);
    expected.push_back("  x: The PHP process ended: " + c.how);
    EXPECT_EQ(pane.entries, expected);
    ExpectDefaultRunWorks();
  }
  EXPECT_EQ(OwnChildrenNamed("kestrin_php_eng"), engine);
}

// A stop asks the script to end: a PHP loop, sleep(), a read from a pipe that never closes and
// a conversion that loops in the read-back end so, as a diagnostic ends a run; what waits in C
// (an external command) is killed after the stop's grace (kStopGrace, 1 s). The next run works.
TEST_F(IsolatedRunTest, AStopEndsTheRunWhateverItWaitsFor) {
  KESTRIN_SKIP_WITHOUT_POSIX();
  struct Case {
    std::string function;
    std::string how;
    std::vector<std::string> end;  // the lines after "phpEngine: blocking"
  };
  const std::vector<std::string> stopped = {"  x: The run was stopped"};
  const Case cases[] = {
      {"blocking",
       "loop",
       {"phpEngine: The script was interrupted by SIGTERM at line 11", "  ... -> ",
        "Get $result ...", "  ... -> set before"}},
      {"blocking",
       "sleep",
       {"phpEngine: The script was interrupted by SIGTERM at line 12", "  ... -> ",
        "Get $result ...", "  ... -> set before"}},
      {"blocking",
       "pipe",
       {"phpEngine: The script was interrupted by SIGTERM at line 13", "  ... -> ",
        "Get $result ...", "  ... -> set before"}},
      {"blocking", "system", stopped},
      {"tostring_loop",
       "",
       {"phpEngine: The script was interrupted by SIGTERM at line 6", "  ... -> converted later\n",
        "Get $result ...", "  ... -> "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function + " " + c.how);
    BeginAndPumpUntil(c.function, "$how=" + c.how, "phpEngine: blocking");
    // The script reaches its wait; a stop before it would meet the interrupt's checks first.
    usleep(200'000);
    const auto asked = std::chrono::steady_clock::now();
    host.StopRun();
    host.StopRun();  // a second stop changes nothing
    std::vector<std::string> expected = {"phpEngine: blocking"};
    expected.insert(expected.end(), c.end.begin(), c.end.end());
    EXPECT_EQ(WaitForTheEnd(), expected);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
    ExpectDefaultRunWorks();
  }
}

// A stop keeps what the script printed before it, whether it interrupts the script or kills its
// process: the output's entry holds every byte that had come, then the stop's lines follow.
TEST_F(IsolatedRunTest, AStopKeepsTheOutputPrintedBeforeIt) {
  KESTRIN_SKIP_WITHOUT_POSIX();
  std::size_t arrived = 0;
  host.OnOutput = [&](std::string_view bytes) { arrived += bytes.size(); };
  struct Case {
    std::string function;
    std::string variables;
    std::size_t before_stop;       // bytes to come before the stop
    std::vector<std::string> end;  // the lines after "Execute ...", "*" for the output's entry
  };
  const Case cases[] = {
      // Waiting in system(): killed after the grace.
      {"streamed",
       "$wait=30",
       13,
       {"phpEngine: between", "  ... -> first\nsecond\n", "  x: The run was stopped"}},
      // In the middle of a large output: interrupted.
      {"endless_output",
       "$lines=0",
       std::size_t{64} << 20,
       {"phpEngine: The script was interrupted by SIGTERM at line 6", "*", "Get $result ...",
        "  ... -> "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    arrived = 0;
    pane.entries.clear();
    host.BeginRun(c.function, c.variables);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (arrived < c.before_stop && std::chrono::steady_clock::now() < deadline) {
      pollfd ready{host.EventDescriptor(), POLLIN, 0};
      poll(&ready, 1, 100);
      host.Pump();
    }
    ASSERT_GE(arrived, c.before_stop);
    host.StopRun();
    std::vector<std::string> lines = WaitForTheEnd();
    ASSERT_EQ(lines.size(), c.end.size()) << ::testing::PrintToString(lines).substr(0, 500);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (c.end[i] != "*") {
        EXPECT_EQ(lines[i], c.end[i]);
        continue;
      }
      EXPECT_EQ(lines[i].size(), std::string("  ... -> ").size() + arrived);
      EXPECT_EQ(lines[i].find_first_not_of('e', std::string("  ... -> ").size()),
                std::string::npos);
    }
    ExpectDefaultRunWorks();
  }
}

// A stop that comes as the run begins, to a spare forked a moment before, ends the run as a
// stop: by the script's interrupt or the kill, never by the signal's own default action.
TEST_F(IsolatedRunTest, AStopAsTheRunBeginsEndsItAsAStop) {
  KESTRIN_SKIP_WITHOUT_POSIX();
  const std::regex stop_line(
      "phpEngine: The script was interrupted by SIGTERM at line \\d+|  x: The run was stopped");
  for (int attempt = 0; attempt < 20; ++attempt) {
    SCOPED_TRACE(attempt);
    // A fresh engine process: its spares are forked just before the run takes one.
    host.Stop();
    Start();
    pane.entries.clear();
    host.BeginRun("blocking", "$how=loop");
    host.StopRun();
    const std::vector<std::string> end = WaitForTheEnd();
    EXPECT_EQ(
        std::count_if(end.begin(), end.end(),
                      [&](const std::string& line) { return std::regex_match(line, stop_line); }),
        1)
        << ::testing::PrintToString(end);
  }
  ExpectDefaultRunWorks();
}

// A function that forks, or starts what would outlive it: only the run's own process speaks for
// the run, the copies' output counts, and nothing the run started is left once it has ended
// (the engine process keeps its spares alone). The next run works.
TEST_F(IsolatedRunTest, NothingARunStartsSpeaksForItOrOutlivesIt) {
  KESTRIN_SKIP_WITHOUT_POSIX();
  struct Case {
    std::string function;
    std::string variables;
    std::vector<std::string> lines;  // after "Execute ..."
  };
  const TempDir dir("kestrin_leftovers");
  const std::string pid_file = dir / "pid";
  const Case cases[] = {
      // As php-cli prints it.
      {"fork_and_wait",
       "",
       {"  ... -> worker done\nparent ...\n", "Get $result ...", "  ... -> parent result"}},
      {"fork_ends_first",
       "",
       {"  ... -> parent after its copy", "Get $result ...", "  ... -> parent result"}},
      {"fork_outlives",
       "$pid_file=" + pid_file,
       {"  ... -> parent done", "Get $result ...", "  ... -> parent"}},
      {"escaped_command",
       "$pid_file=" + pid_file,
       {"  ... -> started", "Get $result ...", "  ... -> "}},
      {"fork_storm", "$count=1000", {"  ... -> forked", "Get $result ...", "  ... -> 1000"}},
  };
  const std::vector<pid_t> engine = OwnChildrenNamed("kestrin_php_eng");
  ASSERT_EQ(engine.size(), 1u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    std::filesystem::remove(pid_file);
    EXPECT_EQ(Run(c.function, c.variables), c.lines);
    if (std::filesystem::exists(pid_file)) {
      std::ifstream file(pid_file);
      pid_t left = 0;
      file >> left;
      ASSERT_GT(left, 0);
      EXPECT_TRUE(EndedWithin10s(left)) << "process " << left << " outlived its run";
    }
    // By the tree: the engine process's children are its two spares and nothing else.
    std::vector<pid_t> children;
    for (int wait = 0; wait < 500; ++wait) {
      children = ChildrenOf(engine[0]);
      if (children.size() == 2) break;
      usleep(10'000);
    }
    EXPECT_EQ(children.size(), 2u) << ::testing::PrintToString(children);
    for (const pid_t child : children) {
      const auto stat = ReadProcessStat(child);
      EXPECT_TRUE(!stat || stat->command == "kestrin_php_eng") << stat->command;
    }
    ExpectDefaultRunWorks();
  }
}

// Copies that left the run's session and write on without end after the engine process (and
// with it the run's process) died: the run ends once what was sent before is read, while they
// still write, and they end as its socket closes. Each stops by itself after 64 MiB.
TEST_F(IsolatedRunTest, CopiesWritingOnWithoutEndDoNotHoldTheRun) {
  KESTRIN_SKIP_WITHOUT_POSIX();
  // The run's end is told by a pidfd of its process; without pidfd_open (valgrind 3.19 does not
  // know the call) the host sees it only once the socket closes, when the copies have stopped.
  if (const int probe = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0)); probe >= 0) {
    close(probe);
  } else {
    GTEST_SKIP() << "no pidfd_open here";
  }
  const TempDir dir("kestrin_copies");
  const std::vector<std::string> lines = Run("copies_write_on", "$dir=" + dir.Path());
  std::size_t gave_up = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.Path()))
    ++gave_up;
  EXPECT_EQ(gave_up, 0u) << "the run ended only once its copies stopped writing";
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "  x: The PHP process ended: ended with the engine process");
  ExpectDefaultRunWorks();
}

// A parent and its copy that send large output at the same moment: the run keeps every byte of
// the parent's, and the copy's bytes that came before the run's end, never a garbled frame.
TEST_F(IsolatedRunTest, AForkedCopyWritingAtOnceNeverGarblesTheRun) {
  KESTRIN_SKIP_WITHOUT_POSIX();
  for (int attempt = 0; attempt < 5; ++attempt) {
    SCOPED_TRACE(attempt);
    const std::vector<std::string> lines = Run("fork_writes_at_once", "");
    ASSERT_EQ(lines.size(), 3u) << lines.front().substr(0, 200);
    const std::string& output = lines[0];
    EXPECT_EQ(std::count(output.begin(), output.end(), 'p'), 4 << 20);
    EXPECT_EQ(output.find_first_not_of("pc", std::string("  ... -> ").size()), std::string::npos);
    EXPECT_EQ(lines[2], "  ... -> parent result");
  }
}

// What fits in a run in process fits in an isolated one: a $result far beyond one wire frame,
// thousands of suspended Fibers (each reserves a stack it barely touches).
TEST_F(IsolatedRunTest, LargeValuesAndManyFibersFitAsInProcess) {
  KESTRIN_SKIP_WITHOUT_POSIX();
  const std::size_t size = std::size_t{300} << 20;
  std::vector<std::string> lines = Run("sized_result", "$size=" + std::to_string(size));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2].size(), std::string("  ... -> ").size() + size);
  EXPECT_EQ(lines[2].substr(lines[2].size() - 4), "rend");
  lines.clear();
  pane.entries.clear();
  EXPECT_EQ(Run("suspended_fibers", "$count=4000"),
            (std::vector<std::string>{"  ... -> ", "Get $result ...", "  ... -> 4000"}));
  ExpectDefaultRunWorks();
}

// A run whose process outgrows the memory a run may have (outside PHP's own limit: here, shared
// memory) is ended with a line that names that limit; the next run works.
TEST(IsolatedLimitTest, ARunBeyondItsMemoryLimitEndsWithALineThatSaysSo) {
  KESTRIN_SKIP_WITHOUT_POSIX();
  RecordingPane pane;
  FunctionHost host(pane);
  host.PHPEngine().Isolated = true;
  host.PHPEngine().MaxMemoryLimit = std::size_t{16} << 20;  // a run may then have 304 MiB
  host.Start();
  host.SetPhpDir(kFixtures);
  pane.entries.clear();
  EXPECT_FALSE(host.Run("resident_growth", ""));
  ASSERT_FALSE(pane.entries.empty());
  EXPECT_EQ(pane.entries.back(),
            "  x: The PHP process ended: killed at the memory limit of a run (304 MiB resident)");
  pane.entries.clear();
  EXPECT_TRUE(host.Run("default", "$x=1; $y=2; $z=3;"));
  host.Stop();
}

// A script that stops, or kills, the engine process or its spares stalls nothing: the next run
// begins at once and works within 2 s (a stopped engine process is replaced, with its startup
// line first), and so does the one after.
TEST_F(IsolatedRunTest, NoScriptStallsTheNextRuns) {
  KESTRIN_SKIP_WITHOUT_POSIX();
  struct Case {
    std::string function;
    int signal_number;
  };
  const Case cases[] = {
      {"signal_engine", SIGSTOP}, {"signal_engine", SIGTSTP}, {"signal_engine", SIGKILL},
      {"signal_spares", SIGSTOP}, {"signal_spares", SIGTSTP}, {"signal_spares", SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function + " " + strsignal(c.signal_number));
    Run(c.function, "$signal=" + std::to_string(c.signal_number));
    for (int next = 0; next < 2; ++next) {
      pane.entries.clear();
      const auto asked = std::chrono::steady_clock::now();
      host.BeginRun("default", "$x=1; $y=2; $z=3;");
      // The window's thread never waits on the engine process.
      EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(500));
      host.PHPEngine().WaitRun(2000);
      EXPECT_FALSE(host.RunInProgress()) << "the run did not end within 2 s";
      const bool engine_replaced =
          next == 0 && c.function == "signal_engine" && c.signal_number != SIGKILL;
      if (engine_replaced) {
        ASSERT_FALSE(pane.entries.empty());
        EXPECT_EQ(pane.entries.front(), "phpEngine: startup");
      }
      const auto execute = std::find(pane.entries.begin(), pane.entries.end(), "Execute ...");
      ASSERT_NE(execute, pane.entries.end());
      EXPECT_EQ(std::vector<std::string>(execute + 1, pane.entries.end()), kDefaultRun);
      if (host.RunInProgress()) host.StopRun();
      host.PHPEngine().WaitRun();
    }
  }
}

// A stop while the engine process is held stopped still ends the run, and soon: the host kills
// the run's process itself once the engine process's grace is over, and replaces the engine
// process at the next run.
TEST_F(IsolatedRunTest, AStopEndsTheRunWhileTheEngineProcessIsHeldStopped) {
  KESTRIN_SKIP_WITHOUT_POSIX();
  BeginAndPumpUntil("blocking", "$how=system", "phpEngine: blocking");
  const std::vector<pid_t> engine = OwnChildrenNamed("kestrin_php_eng");
  ASSERT_EQ(engine.size(), 1u);
  kill(engine[0], SIGSTOP);
  const auto asked = std::chrono::steady_clock::now();
  host.StopRun();
  EXPECT_EQ(WaitForTheEnd(),
            (std::vector<std::string>{"phpEngine: blocking", "  x: The run was stopped"}));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(4));
  pane.entries.clear();
  EXPECT_TRUE(host.Run("default", "$x=1; $y=2; $z=3;"));
  ASSERT_FALSE(pane.entries.empty());
  EXPECT_EQ(pane.entries.front(), "phpEngine: startup");
}

// The run's process holds none of its output, which goes to the host as it is printed: a
// gigabyte of it stays far within the 304 MiB that the run may have, and arrives whole.
TEST(IsolatedLimitTest, ARunsProcessHoldsNoneOfItsOutput) {
  KESTRIN_SKIP_WITHOUT_POSIX();
  CountingPane pane('g');
  FunctionHost host(pane);
  host.PHPEngine().Isolated = true;
  host.PHPEngine().MaxMemoryLimit = std::size_t{16} << 20;
  host.Start();
  host.SetPhpDir(kFixtures);
  pane.entries.clear();
  EXPECT_TRUE(host.Run("gigabyte_output", ""));
  EXPECT_EQ(pane.entries, (std::vector<std::string>{"Append variables...", "Execute ...",
                                                    "  ... -> 1073741824 bytes, 0 not g",
                                                    "Get $result ...", "  ... -> all written"}));
  host.Stop();
}

// Runs are independent: what a script changes of its process (resource limits, its process
// group, the environment, signal dispositions) reaches neither the next run nor the host.
TEST_F(IsolatedRunTest, ProcessWideStateStaysWithItsRun) {
  KESTRIN_SKIP_WITHOUT_POSIX();
  const std::vector<std::string> first = Run("carried_state", "");
  ASSERT_EQ(first.size(), 3u);
  EXPECT_NE(first[0].find(R"("own group":"yes","env":"unset")"), std::string::npos) << first[0];
  EXPECT_EQ(Run("carried_state", ""), first);
  EXPECT_EQ(std::getenv("KESTRIN_SCRIPT_ENV"), nullptr);
}

// An engine process that died is started again at the next run, with its startup line first.
TEST_F(IsolatedRunTest, AnEngineProcessThatDiedStartsAgainAtTheNextRun) {
  const std::vector<pid_t> engine = OwnChildrenNamed("kestrin_php_eng");
  ASSERT_EQ(engine.size(), 1u);
  kill(engine[0], SIGKILL);
  ASSERT_TRUE(EndedWithin10s(engine[0]));
  pane.entries.clear();
  EXPECT_TRUE(host.Run("default", "$x=1; $y=2; $z=3;"));
  ASSERT_FALSE(pane.entries.empty());
  EXPECT_EQ(pane.entries[0], "phpEngine: startup");
  EXPECT_EQ(pane.entries[1], "Append variables...");
  ExpectDefaultRunWorks();
}

// A handler that fails during the run stops it, and the run ends with that failure.
TEST_F(IsolatedRunTest, AFailingHandlerBecomesTheRunsFailureLine) {
  host.PHPEngine().OnLogMessage = [](TPHPScript*, const std::string&) {
    throw std::runtime_error("log handler broke");
  };
  EXPECT_EQ(Run("error_log"), std::vector<std::string>{"  x: log handler broke"});
  host.PHPEngine().OnLogMessage = nullptr;
  ExpectDefaultRunWorks();
}

// The engine process reports what the window shows of a start that fails, and the engine then
// stays stopped: a run gives empty output.
TEST(IsolatedStartTest, AMissingRuntimeIsReportedAndTheEngineStaysStopped) {
  RecordingPane pane;
  FunctionHost host(pane);
  host.PHPEngine().Isolated = true;
  host.PHPEngine().DLLFolder = "/no/such/folder";
  try {
    host.Start();
    ADD_FAILURE() << "the start did not fail";
  } catch (const Failure& failure) {
    EXPECT_EQ(std::string(failure.what()), std::string(TPHPEngine::LibraryName()) + " not found");
  }
  EXPECT_FALSE(host.PHPEngine().EngineActive());
  host.SetPhpDir(kFixtures);
  EXPECT_TRUE(host.Run("default", ""));
  EXPECT_EQ(pane.entries, (std::vector<std::string>{"Append variables...", "Execute ...",
                                                    "  ... -> ", "Get $result ...", "  ... -> "}));
  host.Stop();
  EXPECT_EQ(pane.entries.back(), "  ... -> ");
}

}  // namespace
}  // namespace kestrin::testing
