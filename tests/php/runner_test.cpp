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
#include <utility>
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

// SIGTERM and SIGINT end the run in progress with a clear line, the engine stops, no further
// run starts, and the runner exits with 128 + the signal.
TEST(RunnerTest, SigtermAndSigintEndTheRunAndStopTheEngine) {
  struct Case {
    int signal_number;
    const char* name;
  };
  for (const Case& c : {Case{SIGTERM, "SIGTERM"}, Case{SIGINT, "SIGINT"}}) {
    SCOPED_TRACE(c.name);
    TempDir dir("kestrin_runner");
    const std::string ready = dir / "ready", out = dir / "out", err = dir / "err";
    const pid_t child = StartRunner({"--repeat", "3", "endless", "$ready=" + ready}, out, err);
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
#ifdef KESTRIN_TEST_ASAN
  GTEST_SKIP() << "needs Debian's posix extension, which the address sanitizer keeps out";
#endif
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
