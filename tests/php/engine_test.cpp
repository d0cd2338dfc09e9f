// The engine's start and stop, its notifications and what the host sees when the runtime
// cannot be loaded.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "failure.h"
#include "host_test.h"
#include "php_engine.h"
#include "php_script.h"
#include "runtime_stack.h"
#include "temp_dir.h"

namespace kestrin {
namespace testing {
// The size of the runtime's stack that this program asks for; 0: the host's own sizes.
std::size_t runtime_stack_size = 0;
}  // namespace testing

std::size_t RuntimeStackSizeHook() noexcept {
  return testing::runtime_stack_size;
}
}  // namespace kestrin

namespace kestrin::testing {
namespace {

// A run while the engine is stopped: empty output, an empty result, no failure line.
const std::vector<std::string> kEmptyRun = {"  ... -> ", "Get $result ...", "  ... -> "};

class EngineTest : public HostTest {
 protected:
  // A start with the runtime taken from dll_folder fails with message, and leaves the host
  // running with the engine stopped and nothing in the log.
  void ExpectStartFails(const std::string& dll_folder, const std::string& message) {
    host.PHPEngine().DLLFolder = dll_folder;
    try {
      host.Start();
      ADD_FAILURE() << "the start did not fail";
    } catch (const Failure& failure) {
      EXPECT_EQ(std::string(failure.what()), message);
    }
    EXPECT_TRUE(pane.entries.empty());
    EXPECT_FALSE(host.PHPEngine().EngineActive());
    host.SetPhpDir(kFixtures);
    EXPECT_EQ(Run("default"), kEmptyRun);
    pane.entries.clear();
    EXPECT_NO_THROW(host.Stop());
    EXPECT_TRUE(pane.entries.empty());
  }
};

TEST_F(EngineTest, StartWritesTheFirstLineAndStopTheLast) {
  Start();
  EXPECT_EQ(pane.entries, std::vector<std::string>{"phpEngine: startup"});
  EXPECT_TRUE(host.PHPEngine().EngineActive());
  ExpectDefaultRunWorks();
  pane.entries.clear();
  host.Stop();
  EXPECT_EQ(pane.entries, std::vector<std::string>{"phpEngine: shutdown"});
  EXPECT_FALSE(host.PHPEngine().EngineActive());
}

// The runtime's own start-up diagnostics are log lines, before "phpEngine: startup"; they
// never reach OnScriptError.
TEST_F(EngineTest, StartUpDiagnosticsArriveAsLogLines) {
#ifdef KESTRIN_TEST_ASAN
  GTEST_SKIP() << "loading an extension (RTLD_DEEPBIND) and the address sanitizer do not go "
                  "together";
#endif
  const TempDir folder("kestrin_ini");
  std::ofstream(folder / "php.ini") << "extension=kestrin_missing_extension\n";
  host.PHPEngine().IniPath = folder.Path();
  Start();
  ASSERT_EQ(pane.entries.size(), 2u);
  EXPECT_EQ(pane.entries[0].rfind("phpEngine: PHP Warning:  PHP Startup: Unable to load dynamic "
                                  "library 'kestrin_missing_extension'",
                                  0),
            0u)
      << pane.entries[0];
  EXPECT_EQ(pane.entries[1], "phpEngine: startup");
  ExpectDefaultRunWorks();
}

TEST_F(EngineTest, ASecondStartAndAStopWhenStoppedDoNothing) {
  Start();
  host.Start();
  host.SetPhpDir(kFixtures);
  EXPECT_EQ(pane.entries, std::vector<std::string>{"phpEngine: startup"});
  ExpectDefaultRunWorks();
  host.Stop();
  pane.entries.clear();
  EXPECT_NO_THROW(host.Stop());
  EXPECT_TRUE(pane.entries.empty());
}

TEST_F(EngineTest, StartsAgainAfterAStop) {
  Start();
  host.Stop();
  pane.entries.clear();
  host.PHPEngine().StartupEngine();
  EXPECT_EQ(pane.entries, std::vector<std::string>{"phpEngine: startup"});
  ExpectDefaultRunWorks();
}

TEST_F(EngineTest, AFailingStartupHandlerIsAbsorbed) {
  TPHPEngine& engine = host.PHPEngine();
  engine.OnEngineStartup = [](TPHPEngine&) { throw std::runtime_error("startup handler broke"); };
  EXPECT_NO_THROW(host.Start());
  EXPECT_FALSE(engine.EngineActive());
  host.SetPhpDir(kFixtures);
  EXPECT_EQ(Run("default"), kEmptyRun);
  pane.entries.clear();
  EXPECT_NO_THROW(host.Stop());
  EXPECT_TRUE(pane.entries.empty());
}

TEST_F(EngineTest, RuntimeNotificationsComeFromTheRunningScript) {
  Start();
  TPHPEngine& engine = host.PHPEngine();
  std::vector<TPHPScript*> senders;
  engine.OnLogMessage = [&](TPHPScript* sender, const std::string&) { senders.push_back(sender); };
  engine.OnScriptError = [&](TPHPScript* sender, const std::string&, TPHPErrorType,
                             const std::string&, int) { senders.push_back(sender); };
  Run("error_log");
  Run("warning_line3");
  EXPECT_EQ(senders, (std::vector<TPHPScript*>{&host.php(), &host.php()}));
}

// A handler that fails inside a run ends that run with its failure; the next run works.
TEST_F(EngineTest, AFailingHandlerBecomesTheRunsFailureLine) {
  Start();
  TPHPEngine& engine = host.PHPEngine();
  struct Case {
    const char* function;
    const char* failure;
  };
  engine.OnLogMessage = [](TPHPScript*, const std::string&) {
    throw std::runtime_error("log handler broke");
  };
  engine.OnScriptError = [](TPHPScript*, const std::string&, TPHPErrorType, const std::string&,
                            int) { throw std::runtime_error("error handler broke"); };
  for (const Case& c : {Case{"error_log", "  x: log handler broke"},
                        Case{"warning_line3", "  x: error handler broke"}}) {
    SCOPED_TRACE(c.function);
    EXPECT_EQ(Run(c.function), std::vector<std::string>{c.failure});
    ExpectDefaultRunWorks();
  }
}

// PHP cannot stop or take a second request under its own frames: a handler that tries either
// gets a clear failure, and the engine goes on.
TEST_F(EngineTest, AHandlerCannotStopTheEngineOrNestARun) {
  Start();
  TPHPEngine& engine = host.PHPEngine();
  engine.OnLogMessage = [&](TPHPScript*, const std::string&) { engine.ShutdownEngine(); };
  EXPECT_EQ(Run("error_log"),
            std::vector<std::string>{"  x: The PHP engine cannot stop while a script runs"});
  EXPECT_TRUE(engine.EngineActive());
  engine.OnLogMessage = [&](TPHPScript*, const std::string&) {
    host.php().RunFile(kFixtures + "default.php");
  };
  EXPECT_EQ(Run("error_log"), std::vector<std::string>{"  x: A script is already running"});
  ExpectDefaultRunWorks();
}

// A handler that starts or stops the engine while a start or a stop is under way changes
// nothing: each notification comes once, and the engine ends up as the outer call leaves it.
TEST_F(EngineTest, AStartOrStopInsideAStartOrStopDoesNothing) {
  TPHPEngine& engine = host.PHPEngine();
  const TPHPEngine::EngineEvent log_startup = engine.OnEngineStartup;
  const TPHPEngine::EngineEvent log_shutdown = engine.OnEngineShutdown;
  const TPHPEngine::LogMessageEvent log_message = engine.OnLogMessage;
  const TempDir folder("kestrin_ini");
  const std::string ini = folder / "php.ini";
  // A log line during the runtime's own start-up.
  std::ofstream(ini) << "extension=kestrin_missing_extension\n";
  enum During { kStartupNotification, kShutdownNotification, kStartUpLogLine };
  struct Case {
    During during;
    bool starts;  // the handler calls StartupEngine, else ShutdownEngine
  };
  for (const Case& c : {Case{kStartupNotification, true}, Case{kStartupNotification, false},
                        Case{kShutdownNotification, true}, Case{kShutdownNotification, false},
                        Case{kStartUpLogLine, true}, Case{kStartUpLogLine, false}}) {
    SCOPED_TRACE(std::to_string(c.during) + (c.starts ? " StartupEngine" : " ShutdownEngine"));
#ifdef KESTRIN_TEST_ASAN
    // Loading an extension (RTLD_DEEPBIND) and the address sanitizer do not go together.
    if (c.during == kStartUpLogLine) continue;
#endif
    auto call = [&engine, starts = c.starts] {
      if (starts) {
        engine.StartupEngine();
      } else {
        engine.ShutdownEngine();
      }
    };
    engine.OnEngineStartup = [&](TPHPEngine& sender) {
      log_startup(sender);
      if (c.during == kStartupNotification) call();
    };
    engine.OnEngineShutdown = [&](TPHPEngine& sender) {
      log_shutdown(sender);
      if (c.during == kShutdownNotification) call();
    };
    engine.OnLogMessage = [&](TPHPScript* sender, const std::string& text) {
      log_message(sender, text);
      if (c.during == kStartUpLogLine) call();
    };
    engine.IniPath = c.during == kStartUpLogLine ? folder.Path() : "";
    pane.entries.clear();
    Start();
    EXPECT_TRUE(engine.EngineActive());
    ASSERT_FALSE(pane.entries.empty());
    EXPECT_EQ(pane.entries.size(), c.during == kStartUpLogLine ? 2u : 1u);
    EXPECT_EQ(pane.entries.back(), "phpEngine: startup");
    ExpectDefaultRunWorks();
    pane.entries.clear();
    host.Stop();
    EXPECT_EQ(pane.entries, std::vector<std::string>{"phpEngine: shutdown"});
    EXPECT_FALSE(engine.EngineActive());
  }
}

// Settings the host leaves at their defaults still do what they say.
TEST_F(EngineTest, SettingsOtherThanTheHostsOwn) {
  TPHPEngine& engine = host.PHPEngine();
  engine.HandleErrors = false;
  engine.RegisterGlobals = false;
  engine.Constants = {{"KESTRIN_GREETING", "hello"}};
  Start();
  EXPECT_EQ(Run("warning_line3"),
            (std::vector<std::string>{"  ... -> printed before\nnever printed", "Get $result ...",
                                      "  ... -> never set"}));
  EXPECT_EQ(Run("constant")[0], "  ... -> hello");
  EXPECT_EQ(Run("dump", "$x=1")[0],
            "  ... -> get=array (\n  'result' => '',\n  'x' => '1',\n)\nserver[result]= "
            "global=(none)\nserver[x]=1 global=(none)\n");
}

// The runtime's version while the engine runs, the one its scripts see; "" otherwise.
TEST_F(EngineTest, RuntimeVersionIsTheRunningRuntimes) {
  EXPECT_EQ(host.PHPEngine().RuntimeVersion(), "");
  Start();
  const std::string version = host.PHPEngine().RuntimeVersion();
  EXPECT_EQ(version.rfind(KESTRIN_PHP_MAJOR_MINOR ".", 0), 0u) << version;
  EXPECT_EQ(Run("version")[0], "  ... -> " + version);
  host.Stop();
  EXPECT_EQ(host.PHPEngine().RuntimeVersion(), "");
}

// The peak memory of each run's own request, at least what the script itself saw at its end.
TEST_F(EngineTest, PeakMemoryIsTheLastRunsOwn) {
  if (!MemoryLimitEnforced()) GTEST_SKIP() << "no memory statistics without PHP's allocator";
  Start();
  struct Case {
    std::size_t held;
  };
  for (const Case& c : {Case{8u << 20}, Case{1u << 20}, Case{16u << 20}, Case{0}}) {
    SCOPED_TRACE(c.held);
    const std::vector<std::string> lines = Run("peak_memory", "$size=" + std::to_string(c.held));
    ASSERT_FALSE(lines.empty());
    const std::size_t seen = std::stoul(lines[0].substr(std::string("  ... -> ").size()));
    const std::size_t peak = host.php().PeakMemory();
    EXPECT_GE(peak, seen);
    EXPECT_GE(peak, c.held);
    EXPECT_LT(peak, c.held + (2u << 20));
  }
  Run("no_such_function");
  EXPECT_EQ(host.php().PeakMemory(), 0u);
}

TEST_F(EngineTest, AMissingRuntimeLibraryFailsTheStart) {
  const TempDir folder("kestrin_no_runtime");
  ExpectStartFails(folder.Path(), std::string(TPHPEngine::LibraryName()) + " not found");
}

TEST_F(EngineTest, ARuntimeLackingAnEntryPointFailsTheStart) {
  ExpectStartFails(KESTRIN_STUB_RUNTIME_DIR, "Unable to link php_execute_script function");
}

// An output larger than the host may hold in memory (here, under an address-space limit) is
// kept on disk: the run ends as usual, and its log entry has every byte, read from the file.
TEST(EngineOutputTest, OutputBeyondTheHostsMemoryIsKeptOnDisk) {
#ifdef KESTRIN_TEST_ASAN
  GTEST_SKIP() << "an address-space limit and the address sanitizer do not go together";
#endif
  CountingPane pane('g');
  FunctionHost host(pane);
  host.Start();
  host.SetPhpDir(kFixtures);
  rlimit original{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &original), 0);
  // Room for what the process holds now and a little output, not for a gigabyte of it.
  std::size_t mapped = 0;
  {
    FILE* status = std::fopen("/proc/self/statm", "r");
    ASSERT_NE(status, nullptr);
    unsigned long pages = 0;
    ASSERT_EQ(std::fscanf(status, "%lu", &pages), 1);
    std::fclose(status);
    mapped = pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  }
  rlimit limited = original;
  limited.rlim_cur = mapped + (std::size_t{512} << 20);
  ASSERT_EQ(setrlimit(RLIMIT_AS, &limited), 0);
  pane.entries.clear();
  const bool ok = host.Run("gigabyte_output", "");
  ASSERT_EQ(setrlimit(RLIMIT_AS, &original), 0);
  EXPECT_TRUE(ok);
  EXPECT_EQ(pane.entries, (std::vector<std::string>{"Append variables...", "Execute ...",
                                                    "  ... -> 1073741824 bytes, 0 not g",
                                                    "Get $result ...", "  ... -> all written"}));
  pane.entries.clear();
  EXPECT_TRUE(host.Run("default", "$x=1; $y=2; $z=3;"));
  host.Stop();
}

// php.ini's memory_limit -1 (no limit) and values above the host's ceiling mean the ceiling: a
// script that runs out of memory ends with the limit's diagnostic, not the process.
TEST_F(EngineTest, APhpIniWithoutAMemoryLimitStillHasTheCeiling) {
  if (!MemoryLimitEnforced()) GTEST_SKIP() << "no memory limit without PHP's allocator";
  const TempDir folder("kestrin_ini");
  const std::string ini = folder / "php.ini";
  TPHPEngine& engine = host.PHPEngine();
  engine.IniPath = folder.Path();
  engine.MaxMemoryLimit = std::size_t{64} << 20;
  for (const char* limit : {"-1", "8G"}) {
    SCOPED_TRACE(limit);
    std::ofstream(ini) << "memory_limit=" << limit << "\n";
    Start();
    const std::vector<std::string> lines = Run("memory_exhausted");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].rfind("phpEngine: Allowed memory size of 67108864 bytes exhausted", 0), 0u)
        << lines[0];
    ExpectDefaultRunWorks();
    host.Stop();
  }
}

// Run by the test below in a process of its own, where it asks for a small stack before any
// other call maps one: a recursion in C with no end, on the runtime's stack.
volatile int never = -1;
int Recurse(int depth) {
  if (depth == never) return 0;
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  return Recurse(depth + 1) + frame[0];
}

TEST(RuntimeStackTest, DISABLED_Overflows) {
  runtime_stack_size = std::size_t{16} << 20;
  CallOnRuntimeStack([](void*) noexcept { return Recurse(0); }, nullptr);
}

// An overflow of the runtime's stack cannot be recovered from: the process says why and dies.
TEST(RuntimeStackTest, AnOverflowIsReportedBeforeTheProcessDies) {
  char output[] = "/tmp/kestrin_overflow.XXXXXX";
  const int descriptor = mkstemp(output);
  ASSERT_GE(descriptor, 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(descriptor, STDERR_FILENO);
    // This test program by the name it was started as (under valgrind, /proc/self/exe is
    // valgrind's).
    execl(program_invocation_name, program_invocation_name, "--gtest_also_run_disabled_tests",
          "--gtest_filter=RuntimeStackTest.DISABLED_Overflows", static_cast<char*>(nullptr));
    _exit(98);
  }
  close(descriptor);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  std::ifstream file(output);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  unlink(output);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
  EXPECT_NE(text.find("kestrin: a PHP script overflowed the runtime's stack of 16 MiB; the host "
                      "cannot go on\n"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace kestrin::testing
