// kestrin_run as a whole process: its exit status and what a signal to it does.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host_test.h"
#include "temp_dir.h"

namespace kestrin::testing {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The file's lines but a sanitizer's own ("==pid==...").
std::string ReadOwnLines(const std::string& path) {
  std::ifstream file(path);
  std::string text, line;
  while (std::getline(file, line)) {
    if (line.rfind("==", 0) != 0) text += line + "\n";
  }
  return text;
}

// Starts kestrin_run --php-dir <fixtures> with args, stdout and stderr into out and err, in a
// process group of its own (so that what its scripts start can be ended with it).
pid_t StartRunner(const std::vector<std::string>& args, const std::string& out,
                  const std::string& err) {
  std::vector<std::string> words = {KESTRIN_RUN, "--php-dir", kFixtures};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    setpgid(0, 0);
    if (!freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr)) _exit(99);
    execv(KESTRIN_RUN, argv.data());
    _exit(98);
  }
  return child;
}

// Waits until the file exists, at most 20 seconds; false if it never came.
bool AwaitFile(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (access(path.c_str(), F_OK) != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A failed run, by a failure line or by the error report, makes the exit status 1; a run that a
// diagnostic ended still counts as a run.
TEST(RunnerTest, ExitStatusTellsWhetherEveryRunWorked) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  for (const Case& c : std::vector<Case>{
           {{"default"}, 0},
           {{"warning_line3"}, 0},
           {{"no_such"}, 1},
           {{"--repeat", "2", "no_such"}, 1},
           {{"--repeat", "0", "no_such"}, 0},
           {{"--no-such-option"}, 2},
           {{"--isolate", "default"}, 0},
           {{"--isolate", "warning_line3"}, 0},
           {{"--isolate", "no_such"}, 1},
           // A run's process that ended is a failed run; the next run works.
           {{"--isolate", "kill_self"}, 1},
           {{"--isolate", "--repeat", "2", "hard_memory_limit"}, 1},
       }) {
    std::string trace;
    for (const std::string& arg : c.args) trace += arg + " ";
    SCOPED_TRACE(trace);
    TempDir dir("kestrin_runner");
    const pid_t child = StartRunner(c.args, dir / "out", dir / "err");
    ASSERT_GE(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), c.status) << ReadFile(dir / "out") << ReadFile(dir / "err");
  }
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

// Isolated, one signal ends a run blocked in C: its process is killed 1 s later.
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

}  // namespace
}  // namespace kestrin::testing
