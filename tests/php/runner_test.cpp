// kestrin_run as a whole process: its exit status and what a signal to it does.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "process_table.h"
#include "runner_process.h"
#include "sanitizer.h"
#include "temp_dir.h"

namespace kestrin::testing {
namespace {

// A failed run makes the exit status 1: a failure line, the error report, or a diagnostic, an
// uncaught exception or a parse error that ended the script. exit() ends a script cleanly.
// Usage errors give 2; --help and --repeat 0 run nothing and give 0.
TEST(RunnerTest, ExitStatusTellsWhetherEveryRunWorked) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  for (const Case& c : std::vector<Case>{
           {{"default"}, 0},
           {{"exit"}, 0},
           {{"error_log"}, 0},
           {{"warning_line3"}, 1},
           {{"parse_error"}, 1},
           {{"uncaught_exception"}, 1},
           {{"fatal_error"}, 1},
           {{"no_such"}, 1},
           {{"--repeat", "2", "no_such"}, 1},
           {{"--repeat", "0", "no_such"}, 0},
           {{"--json", "warning_line3"}, 1},
           {{"--raw", "parse_error"}, 1},
           {{"--raw", "default"}, 0},
           {{"-d", "precision=5", "default"}, 0},
           {{"--help"}, 0},
           {{"-h"}, 0},
           {{"--no-such-option"}, 2},
           {{"--raw", "--json"}, 2},
           {{"-d"}, 2},
           {{"-d", "=5"}, 2},
           {{"--repeat", "-1"}, 2},
           {{"default", "$x=1", "extra"}, 2},
           {{"--isolate", "default"}, 0},
           {{"--isolate", "warning_line3"}, 1},
           {{"--isolate", "no_such"}, 1},
           // A run's process that ended is a failed run; the next run works.
           {{"--isolate", "kill_self"}, 1},
           {{"--isolate", "--repeat", "2", "hard_memory_limit"}, 1},
       }) {
    std::string trace;
    for (const std::string& arg : c.args) trace += arg + " ";
    SCOPED_TRACE(trace);
    // Without PHP's allocator there is no limit to reach.
    if (c.args.back() == "hard_memory_limit" && !MemoryLimitEnforced()) continue;
    const RunnerResult run = RunRunner(c.args);
    ASSERT_TRUE(run.Exited()) << "ended by signal " << WTERMSIG(run.status);
    EXPECT_EQ(run.ExitStatus(), c.status) << run.Shown();
  }
}

// A script that ends the runner's own process leaves the log whole up to its last line: the
// lines written before the script went out before it ran, the script's own as they came.
TEST(RunnerTest, AProcessEndedByItsScriptKeepsItsLog) {
  KESTRIN_SKIP_WITHOUT_POSIX();
  const RunnerResult run = RunRunner({"kill_self"});
  ASSERT_TRUE(WIFSIGNALED(run.status)) << run.Shown();
  EXPECT_EQ(WTERMSIG(run.status), SIGKILL);
  EXPECT_EQ(run.out,
            "phpEngine: startup\nAppend variables...\n  $x = 1\n  $y = 2\n  $z = 3\nExecute ...\n"
            "phpEngine: about to end\n");
}

// --isolate writes the same log as a run in the runner's own process.
TEST(RunnerTest, IsolatedRunsWriteTheSameLog) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"default"},
           {"--repeat", "2", "default", "$x=4; $y=5; $z=6;"},
           {"error_log"},
           {"warning_line3"},
           {"fatal_error"},
           {"bytes", "$v=x\xff"},
           {"no_such"},
       }) {
    SCOPED_TRACE(args[0]);
    TempDir dir("kestrin_runner");
    std::vector<std::string> isolated = {"--isolate"};
    isolated.insert(isolated.end(), args.begin(), args.end());
    for (const auto& [words, out] :
         {std::pair{args, dir / "in_process"}, std::pair{isolated, dir / "isolated"}}) {
      const pid_t child = StartRunner(words, out, dir / "err");
      ASSERT_GE(child, 0);
      ASSERT_EQ(waitpid(child, nullptr, 0), child);
    }
    const std::string log = ReadFile(dir / "in_process");
    EXPECT_NE(log.find("Execute ..."), std::string::npos) << log;
    EXPECT_EQ(ReadFile(dir / "isolated"), log);
  }
}

// Where stdout goes, for the log's sake: a regular file takes a large output's entry where it
// stands as it comes, and must end up with the same bytes as a pipe gets, also when a line of
// the log comes during the output (it goes before the entry) or a warning ends the run after
// it. A file that stderr shares or that is opened for appending gets the same log too.
TEST(RunnerTest, TheLogIsTheSameIntoAFileAsThroughAPipe) {
  enum class Into { kPipe, kFile, kFileSharedWithStderr, kAppendedFile };
  const auto log_into = [](const std::vector<std::string>& args, Into into) {
    TempDir dir("kestrin_runner");
    const std::string file = dir / "out";
    const int err = open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::string log;
    if (into == Into::kPipe) {
      int ends[2];
      if (pipe2(ends, O_CLOEXEC) != 0) return std::string("no pipe");
      const pid_t child = StartRunnerOn(args, ends[1], err);
      close(ends[1]);
      char buffer[1 << 16];
      for (ssize_t got = 0; (got = read(ends[0], buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        log.append(buffer, static_cast<std::size_t>(got));
      }
      close(ends[0]);
      waitpid(child, nullptr, 0);
    } else {
      const int flags =
          O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (into == Into::kAppendedFile ? O_APPEND : 0);
      const int out = open(file.c_str(), flags, 0600);
      const pid_t child = StartRunnerOn(args, out, into == Into::kFileSharedWithStderr ? out : err);
      close(out);
      waitpid(child, nullptr, 0);
      log = ReadFile(file);
    }
    close(err);
    return log;
  };
  for (const std::string variables : {
           "$before=0; $line=none; $after=70000",  // just past what is kept as a string
           "$before=100000; $line=log; $after=200000",
           "$before=100000; $line=stderr; $after=100000",
           "$before=100000; $line=warning; $after=1",
           "$before=10; $line=none; $after=20000000",  // more than is kept in memory
           "$before=20000000; $line=log; $after=10",
       }) {
    for (const bool isolated : {false, true}) {
      SCOPED_TRACE(variables + (isolated ? ", isolated" : ""));
      std::vector<std::string> args = {"output_around_line", variables};
      if (isolated) args.insert(args.begin(), "--isolate");
      const std::string piped = log_into(args, Into::kPipe);
      EXPECT_NE(piped.find("Execute ...\n"), std::string::npos) << piped.substr(0, 400);
      for (const Into into : {Into::kFile, Into::kFileSharedWithStderr, Into::kAppendedFile}) {
        SCOPED_TRACE(static_cast<int>(into));
        const std::string log = log_into(args, into);
        EXPECT_EQ(log.size(), piped.size());
        EXPECT_TRUE(log == piped) << log.substr(0, 400);
      }
    }
  }
}

// A stop during a large output written into the log's file as it comes: the interrupt's line
// goes before the output's entry, which keeps every byte that came before the stop.
TEST(RunnerTest, AStopDuringAnOutputWrittenInPlaceKeepsIt) {
  for (const bool isolated : {false, true}) {
    SCOPED_TRACE(isolated ? "isolated" : "in process");
    TempDir dir("kestrin_runner");
    const std::string out = dir / "out";
    std::vector<std::string> args = {"endless_output", "$lines=0"};
    if (isolated) args.insert(args.begin(), "--isolate");
    const pid_t child = StartRunner(args, out, dir / "err");
    ASSERT_GE(child, 0);
    // The output grows the file as it comes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    struct stat file = {};
    while ((stat(out.c_str(), &file) != 0 || file.st_size < (8 << 20)) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GE(file.st_size, 8 << 20) << "the output did not reach the file as it came";
    kill(child, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM) << status;
    const std::string log = ReadFile(out);
    const std::string head =
        "phpEngine: startup\nAppend variables...\n  $lines = 0\nExecute ...\n"
        "phpEngine: The script was interrupted by SIGTERM at line 6\n  ... -> ";
    const std::string tail = "\nGet $result ...\n  ... -> \nphpEngine: shutdown\n";
    ASSERT_GT(log.size(), head.size() + tail.size()) << log.substr(0, 400);
    EXPECT_EQ(log.substr(0, head.size()), head) << log.substr(0, 400);
    EXPECT_EQ(log.substr(log.size() - tail.size()), tail);
    const std::string_view output =
        std::string_view(log).substr(head.size(), log.size() - head.size() - tail.size());
    EXPECT_GE(output.size(), std::size_t{8} << 20);
    EXPECT_EQ(output.find_first_not_of('e'), std::string_view::npos);
  }
}

// SIGTERM and SIGINT end the run in progress with a clear line, the engine stops, no further
// run starts, and the runner exits with 128 + the signal; its runs isolated or not.
TEST(RunnerTest, SigtermAndSigintEndTheRunAndStopTheEngine) {
  struct Case {
    int signal_number;
    const char* name;
    bool isolate;
  };
  for (const Case& c : {Case{SIGTERM, "SIGTERM", false}, Case{SIGINT, "SIGINT", false},
                        Case{SIGTERM, "SIGTERM", true}, Case{SIGINT, "SIGINT", true}}) {
    SCOPED_TRACE(std::string(c.name) + (c.isolate ? " --isolate" : ""));
    TempDir dir("kestrin_runner");
    const std::string ready = dir / "ready", out = dir / "out", err = dir / "err";
    std::vector<std::string> args = {"--repeat", "3", "endless", "$ready=" + ready};
    if (c.isolate) args.insert(args.begin(), "--isolate");
    const pid_t child = StartRunner(args, out, err);
    ASSERT_GE(child, 0);
    EXPECT_TRUE(AwaitFile(ready)) << "the run did not start";
    kill(child, c.signal_number);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 128 + c.signal_number);
    EXPECT_EQ(ReadFile(out), "phpEngine: startup\nAppend variables...\n  $ready = " + ready +
                                 "\nExecute ...\nphpEngine: The script was interrupted by " +
                                 c.name +
                                 " at line 6\n  ... -> looping\n\nGet $result ...\n  ... -> "
                                 "looping\nphpEngine: shutdown\n");
    EXPECT_EQ(ReadOwnLines(err), std::string("kestrin_run: stopped by ") + c.name + "\n");
  }
}

// One signal is enough for a script waiting in a read that PHP restarts, and for one whose
// read-back never ends: the log is complete and the runner exits with 128 + the signal.
TEST(RunnerTest, OneSignalEndsABlockedReadAndAnEndlessReadBack) {
  KESTRIN_SKIP_WITHOUT_POSIX();
  struct Case {
    const char* function;
    std::string output;  // from the interrupt's line on
  };
  const std::vector<Case> cases = {
      {"blocked_read", " at line 11\n  ... -> reading\n\nGet $result ...\n  ... -> set before\n"},
      {"endless_read_back",
       " at line 10\n  ... -> before the read-back\n\nGet $result ...\n  ... -> \n"},
  };
  for (const Case& c : cases) {
    for (const auto& [signal_number, name] : {std::pair{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}}) {
      SCOPED_TRACE(std::string(c.function) + " " + name);
      TempDir dir("kestrin_runner");
      const std::string ready = dir / "ready", out = dir / "out", err = dir / "err";
      const pid_t child = StartRunner({c.function, "$ready=" + ready}, out, err);
      ASSERT_GE(child, 0);
      EXPECT_TRUE(AwaitFile(ready)) << "the run did not start";
      // The script goes on into its wait.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      kill(child, signal_number);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      int status = 0;
      pid_t ended = 0;
      while ((ended = waitpid(child, &status, WNOHANG)) == 0 &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (ended == 0) {
        kill(-child, SIGKILL);
        waitpid(child, &status, 0);
        ADD_FAILURE() << "one signal did not end the run";
        continue;
      }
      ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
      EXPECT_EQ(WEXITSTATUS(status), 128 + signal_number);
      EXPECT_EQ(ReadFile(out), "phpEngine: startup\nAppend variables...\n  $ready = " + ready +
                                   "\nExecute ...\nphpEngine: The script was interrupted by " +
                                   name + c.output + "phpEngine: shutdown\n");
      EXPECT_EQ(ReadOwnLines(err), std::string("kestrin_run: stopped by ") + name + "\n");
    }
  }
}

// Isolated, one signal ends a run blocked in C: its process is killed after the stop's grace
// (kStopGrace, 1 s).
TEST(RunnerTest, WithIsolateOneSignalEndsARunBlockedInC) {
  TempDir dir("kestrin_runner");
  const std::string ready = dir / "ready", out = dir / "out";
  const pid_t child = StartRunner({"--isolate", "blocked", "$ready=" + ready}, out, dir / "err");
  ASSERT_GE(child, 0);
  EXPECT_TRUE(AwaitFile(ready)) << "the run did not start";
  kill(child, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
  EXPECT_EQ(ReadFile(out), "phpEngine: startup\nAppend variables...\n  $ready = " + ready +
                               "\nExecute ...\n  x: The run was stopped\nphpEngine: shutdown\n");
}

// A signal during a run ends what the run started too, also what left its session: nothing of
// the run outlives the runner.
TEST(RunnerTest, WithIsolateNothingARunStartedOutlivesTheRunner) {
  KESTRIN_SKIP_WITHOUT_POSIX();
  TempDir dir("kestrin_runner");
  const std::string pid_file = dir / "pid", out = dir / "out";
  const pid_t child =
      StartRunner({"--isolate", "escaped_then_waits", "$pid_file=" + pid_file}, out, dir / "err");
  ASSERT_GE(child, 0);
  ASSERT_TRUE(AwaitFile(pid_file)) << "the run did not start its command";
  pid_t left = 0;
  std::ifstream(pid_file) >> left;
  ASSERT_GT(left, 0);
  kill(child, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(EndedWithin10s(left)) << "process " << left << " outlived the runner";
}

// An engine process that PHP itself ends at its start (too small an OPcache: PHP's fatal error
// and exit) shows it: the start's report says why, each run is reported again with the same
// words and runs nothing, and the status says it failed.
TEST(RunnerTest, WithIsolateAnEngineThatCannotStartSaysWhyAtEachRun) {
#ifdef KESTRIN_TEST_ASAN
  GTEST_SKIP() << "needs Debian's OPcache, which the address sanitizer keeps out";
#endif
  const std::string why =
      "The PHP engine process ended: exit status 254: Fatal Error Insufficient shared memory for "
      "interned strings buffer! (tried to allocate ";
  const RunnerResult result =
      RunRunner({"--isolate", "-d", "opcache.memory_consumption=8", "--repeat", "2", "default"});
  EXPECT_EQ(result.ExitStatus(), 1) << result.Shown();
  EXPECT_EQ(result.out, "") << result.Shown();
  std::istringstream lines(result.err);
  int reports = 0;
  for (std::string line; std::getline(lines, line); ++reports) {
    EXPECT_EQ(line.rfind(why, 0), 0u) << line;
  }
  EXPECT_EQ(reports, 3) << result.Shown();
}

// A script blocked in C code cannot end at the first signal; the second one ends the process
// at once, by the signal.
TEST(RunnerTest, ASecondSignalEndsAProcessBlockedInC) {
  for (const int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal_number));
    TempDir dir("kestrin_runner");
    const std::string ready = dir / "ready";
    const pid_t child = StartRunner({"blocked", "$ready=" + ready}, dir / "out", dir / "err");
    ASSERT_GE(child, 0);
    EXPECT_TRUE(AwaitFile(ready)) << "the run did not start";
    kill(child, signal_number);
    int status = 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "the first signal ended the process";
    kill(child, signal_number);
    // The script's sleep lasts 15 seconds; the process must end well before.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    pid_t ended = 0;
    while ((ended = waitpid(child, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The process group holds the script's sleep too.
    kill(-child, SIGKILL);
    if (ended == 0) {
      ADD_FAILURE() << "the second signal did not end the process";
      waitpid(child, &status, 0);
      continue;
    }
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << status;
  }
}

// A signal while the runner is blocked writing a large entry into a full pipe interrupts the
// write part way: the rest follows, and the log arrives whole before the runner stops.
TEST(RunnerTest, ASignalDuringALargeEntryLeavesTheLogWhole) {
  TempDir dir("kestrin_runner");
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  // The pipe's write end, opened again as the runner's stdout.
  const pid_t child =
      StartRunner({"big_output"}, "/dev/fd/" + std::to_string(pipe_ends[1]), dir / "err");
  ASSERT_GE(child, 0);
  close(pipe_ends[1]);
  const int reader = pipe_ends[0];

  // In the write of the output's entry (writev, or sendfile from the file it is kept in) with
  // the pipe full but for the slack of its pages: only that entry fills it.
  const int capacity = fcntl(reader, F_GETPIPE_SZ);
  const std::string syscall_file = "/proc/" + std::to_string(child) + "/syscall";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool blocked = false;
  while (!blocked && std::chrono::steady_clock::now() < deadline) {
    int queued = 0;
    long number = -1;
    std::ifstream(syscall_file) >> number;
    blocked = ioctl(reader, FIONREAD, &queued) == 0 && queued > capacity / 2 &&
              (number == SYS_writev || number == SYS_sendfile);
    if (!blocked) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(blocked) << "the runner never blocked writing the output's entry";
  kill(child, SIGTERM);

  std::string out;
  char buffer[1 << 16];
  for (ssize_t got = 0; (got = read(reader, buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    ASSERT_GT(got, 0);
    out.append(buffer, static_cast<std::size_t>(got));
  }
  close(reader);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
  const std::string expected =
      "phpEngine: startup\nAppend variables...\n  $x = 1\n  $y = 2\n"
      "  $z = 3\nExecute ...\n  ... -> " +
      std::string(std::size_t{100} << 20, 'o') +
      "end\nGet $result ...\n  ... -> written\nphpEngine: shutdown\n";
  EXPECT_EQ(out.size(), expected.size());
  EXPECT_TRUE(out == expected) << "the log differs from its whole";
}

}  // namespace
}  // namespace kestrin::testing
