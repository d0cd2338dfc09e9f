// kestrin_run as a whole process: what a signal to it does.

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

#include "host_test.h"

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

// SIGTERM and SIGINT end the run in progress with a clear line, the engine stops, no further
// run starts, and the runner exits with 128 + the signal.
TEST(RunnerTest, SigtermAndSigintEndTheRunAndStopTheEngine) {
  struct Case {
    int signal_number;
    const char* name;
  };
  for (const Case& c : {Case{SIGTERM, "SIGTERM"}, Case{SIGINT, "SIGINT"}}) {
    SCOPED_TRACE(c.name);
    char folder[] = "/tmp/kestrin_runner.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string dir = folder;
    const std::string ready = dir + "/ready", out = dir + "/out", err = dir + "/err";
    const std::string variables = "$ready=" + ready;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (!freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr)) _exit(99);
      execl(KESTRIN_RUN, KESTRIN_RUN, "--php-dir", kFixtures.c_str(), "--repeat", "3", "endless",
            variables.c_str(), static_cast<char*>(nullptr));
      _exit(98);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (access(ready.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(access(ready.c_str(), F_OK), 0) << "the run did not start";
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
    for (const std::string& file : {ready, out, err}) unlink(file.c_str());
    rmdir(folder);
  }
}

}  // namespace
}  // namespace kestrin::testing
