#pragma once

// kestrin_run as a real process for the tests: started with the fixtures as its function
// folder, stdout and stderr into files.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host_test.h"
#include "temp_dir.h"

namespace kestrin::testing {

inline std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The file's lines but a sanitizer's own ("==pid==...").
inline std::string ReadOwnLines(const std::string& path) {
  std::ifstream file(path);
  std::string text, line;
  while (std::getline(file, line)) {
    if (line.rfind("==", 0) != 0) text += line + "\n";
  }
  return text;
}

// Starts the program words[0] with the rest as its arguments, in a process group of its own (so
// that what its scripts start can be ended with it), once `redirect` has set up its standard
// descriptors in the child (false: the child exits with 99).
template <typename Redirect>
pid_t StartWith(std::vector<std::string> words, Redirect redirect) {
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    setpgid(0, 0);
    if (!redirect()) _exit(99);
    execv(argv[0], argv.data());
    _exit(98);
  }
  return child;
}

// StartWith, stdout and stderr into the files out and err.
inline pid_t StartProcess(std::vector<std::string> words, const std::string& out,
                          const std::string& err) {
  return StartWith(std::move(words), [&] {
    return freopen(out.c_str(), "w", stdout) && freopen(err.c_str(), "w", stderr);
  });
}

// kestrin_run --php-dir <fixtures> with args.
inline std::vector<std::string> RunnerWords(const std::vector<std::string>& args) {
  std::vector<std::string> words = {KESTRIN_RUN, "--php-dir", kFixtures};
  words.insert(words.end(), args.begin(), args.end());
  return words;
}

inline pid_t StartRunner(const std::vector<std::string>& args, const std::string& out,
                         const std::string& err) {
  return StartProcess(RunnerWords(args), out, err);
}

// The runner with the descriptors out and err as its stdout and stderr.
inline pid_t StartRunnerOn(const std::vector<std::string>& args, int out, int err) {
  return StartWith(RunnerWords(args),
                   [=] { return dup2(out, STDOUT_FILENO) >= 0 && dup2(err, STDERR_FILENO) >= 0; });
}

// Waits until the file exists, at most 20 seconds; false if it never came.
inline bool AwaitFile(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (access(path.c_str(), F_OK) != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// One whole run of the runner: how it ended (waitpid's status), stdout and stderr.
struct RunnerResult {
  int status = -1;
  std::string out;
  std::string err;

  bool Exited() const { return WIFEXITED(status); }
  int ExitStatus() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
  // What a failed expectation shows.
  std::string Shown() const { return "stdout:\n" + out + "\nstderr:\n" + err; }
};

// Runs the program words[0] to its end.
inline RunnerResult RunProcess(std::vector<std::string> words) {
  TempDir dir("kestrin_runner");
  RunnerResult result;
  const pid_t child = StartProcess(std::move(words), dir / "out", dir / "err");
  if (child < 0 || waitpid(child, &result.status, 0) != child) return result;
  result.out = ReadFile(dir / "out");
  result.err = ReadOwnLines(dir / "err");
  return result;
}

inline RunnerResult RunRunner(const std::vector<std::string>& args) {
  return RunProcess(RunnerWords(args));
}

}  // namespace kestrin::testing
