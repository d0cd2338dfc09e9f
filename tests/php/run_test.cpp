// The function run against the real runtime: faults, diagnostics, what a request hands the
// script, the read-back, and what a run leaves behind.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "failure.h"
#include "host_test.h"
#include "member_count.h"
#include "php_engine.h"
#include "php_runtime.h"
#include "php_script.h"
#include "php_versions.h"
#include "runtime_stack.h"
#include "temp_dir.h"

namespace kestrin::testing {
namespace {

using namespace std::string_literals;

// Whether text matches pattern, where each "*" stands for any text.
bool Matches(std::string_view text, std::string_view pattern) {
  const std::size_t star = pattern.find('*');
  if (star == std::string_view::npos) return text == pattern;
  if (text.substr(0, star) != pattern.substr(0, star)) return false;
  const std::string_view rest = pattern.substr(star + 1);
  for (std::size_t from = star; from <= text.size(); ++from) {
    if (Matches(text.substr(from), rest)) return true;
  }
  return false;
}

// Expected log lines, each exact or a pattern with "*".
void ExpectLines(const std::vector<std::string>& actual, const std::vector<std::string>& expected) {
  ASSERT_EQ(actual.size(), expected.size()) << ::testing::PrintToString(actual);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(Matches(actual[i], expected[i])) << actual[i] << "\ndoes not match\n"
                                                 << expected[i];
  }
}

// The run's rules hold whether the engine runs in process or isolated.
class RunTest : public HostTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    isolated = GetParam();
    Start();
  }
};

INSTANTIATE_TEST_SUITE_P(Engine, RunTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& mode) {
                           return std::string(mode.param ? "Isolated" : "InProcess");
                         });

// What only a run in this process shows: the runtime's stack, what the run leaves in this
// process, and a run as another user in a forked copy of it.
class InProcessRunTest : public HostTest {
 protected:
  void SetUp() override { Start(); }

  // A run of an unreadable function fails with its clear line, and `next_works` then holds. Only
  // an unprivileged user sees the file so: as root, a child process becomes nobody for it.
  template <typename Check>
  void ExpectUnreadable(const std::string& function, const std::string& path, Check next_works) {
    const std::vector<std::string> unreadable = {"  x: File " + path +
                                                 " cannot be opened: Permission denied"};
    if (geteuid() != 0) {
      EXPECT_EQ(Run(function), unreadable);
      EXPECT_TRUE(next_works());
      return;
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(77);
      const bool same = Run(function) == unreadable;
      _exit(same && next_works() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) {
      std::cout << "[  SKIPPED ] the unreadable case: cannot become nobody here\n";
    } else {
      EXPECT_EQ(WEXITSTATUS(status), 0) << "the unreadable file as nobody";
    }
  }
};

std::string Assignments(int count) {
  std::string line;
  for (int i = 0; i < count; ++i) line += "$v" + std::to_string(i) + "=" + std::to_string(i) + ";";
  return line;
}

// The memory limit's ceiling when the host sets none: 1 GiB, or a tenth of the machine's memory
// where that is less, in whole MiB (within the runtime stack's share, which is larger here).
std::size_t AutomaticMemoryCeiling() {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const std::size_t memory = static_cast<std::size_t>(sysconf(_SC_PHYS_PAGES)) *
                             static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t ceiling = std::min(std::size_t{1} << 30, memory / 10) / kMiB * kMiB;
  const RuntimeStack* stack = RuntimeStack::Get();
  EXPECT_TRUE(stack == nullptr || ceiling <= stack->Size() / 16) << "the stack's share rules";
  return ceiling;
}

// Each fault leaves the host running, keeps what the run produced, writes a clear line, and
// the next run works.
TEST_P(RunTest, FaultsEndTheRunCleanlyAndTheNextRunWorks) {
  const std::string& dir = kFixtures;
  struct Case {
    std::string function;
    std::string variables;
    std::vector<std::string> lines;
    PhpVersions php = kEveryPhp;  // the runtimes that end the run so
  };
  // PHP's stack guard's Error for a recursion through internal code on line `line` of
  // `function`, with the first frame of its trace.
  const auto stack_guard = [&](const std::string& function, const std::string& line,
                               const std::string& first_frame) {
    return "phpEngine: Uncaught Error: Maximum call stack size of * bytes "
           "(zend.max_allowed_stack_size - zend.reserved_stack_size) reached. Infinite "
           "recursion? in " +
           dir + function + ".php:" + line + "\nStack trace:\n#0 " + first_frame + "\n*";
  };
  const std::vector<Case> cases = {
      {"fatal_error",
       "",
       {"phpEngine: Cannot redeclare twice() (previously declared in " + dir +
            "fatal_error.php:4) at line 5",
        "  ... -> before the error\n", "Get $result ...", "  ... -> set before"},
       kBeforePhp84},
      {"fatal_error",
       "",
       {"phpEngine: Cannot redeclare function twice() (previously declared in " + dir +
            "fatal_error.php:4) at line 5",
        "  ... -> before the error\n", "Get $result ...", "  ... -> set before"},
       kFromPhp84},
      {"uncaught_exception",
       "",
       {"phpEngine: Uncaught RuntimeException: boom in " + dir +
            "uncaught_exception.php:4\nStack trace:\n#0 {main}\n  thrown at line 4",
        "  ... -> before the exception\n", "Get $result ...", "  ... -> set before"}},
      {"parse_error",
       "",
       {"phpEngine: syntax error, unexpected variable \"$result\", expecting \",\" or \";\" at "
        "line 3",
        "  ... -> ", "Get $result ...", "  ... -> "}},
      {"memory_exhausted",
       "",
       {"phpEngine: Allowed memory size of * bytes exhausted (tried to allocate * at line 6",
        "  ... -> before the exhaustion\n", "Get $result ...", "  ... -> set before"}},
      // No limit asked for: the host's automatic ceiling ends it with the same diagnostic.
      {"memory_unlimited",
       "",
       {"phpEngine: Allowed memory size of " + std::to_string(AutomaticMemoryCeiling()) +
            " bytes exhausted (tried to allocate * at line 8",
        "  ... -> limit -1\n", "Get $result ...", "  ... -> set before"}},
      // Recursion without end in the VM takes request memory: the memory limit ends it.
      {"recursion_userland",
       "",
       {"phpEngine: Allowed memory size of * bytes exhausted * at line 3", "  ... -> recursing\n",
        "Get $result ...", "  ... -> set before"}},
      // Recursion through internal code grows the C stack. Without PHP's stack guard it runs on
      // the runtime's own large stack until the memory limit ends it; with the guard, PHP's
      // Error ends it as under php-cli, a Fiber's as well.
      {"recursion_array_map",
       "",
       {"phpEngine: Allowed memory size of * bytes exhausted * at line 3", "  ... -> recursing\n",
        "Get $result ...", "  ... -> set before"},
       kWithoutStackGuard},
      {"recursion_array_map",
       "",
       {stack_guard("recursion_array_map", "3", "[internal function]: down()") + " at line 3",
        "  ... -> recursing\n", "Get $result ...", "  ... -> set before"},
       kWithStackGuard},
      {"recursion_tostring",
       "",
       {"phpEngine: Allowed memory size of * bytes exhausted * at line 4", "  ... -> recursing\n",
        "Get $result ...", "  ... -> set before"},
       kWithoutStackGuard},
      {"recursion_tostring",
       "",
       {stack_guard("recursion_tostring", "4",
                    dir + "recursion_tostring.php(4): Again->__toString()") +
            " at line 4",
        "  ... -> recursing\n", "Get $result ...", "  ... -> set before"},
       kWithStackGuard},
      {"fiber_overflow",
       "",
       {"phpEngine: about to end",
        stack_guard("fiber_overflow", "4", "[internal function]: down()") + " at line 4",
        "  ... -> ", "Get $result ...", "  ... -> "},
       kWithStackGuard},
      // A deeply nested array: serializing it recurses in C (guarded where PHP guards its
      // stack), freeing it too (never guarded: the runtime's own stack takes it).
      {"nested_array",
       "",
       {"  ... -> built\nserialized 4000006\nfreed\n", "Get $result ...", "  ... -> done"},
       kWithoutStackGuard},
      {"nested_array",
       "",
       {stack_guard("nested_array", "7", dir + "nested_array.php(7): serialize()") +
            "thrown at line 7",
        "  ... -> built\n", "Get $result ...", "  ... -> "},
       kWithStackGuard},
      {"nested_array_freed", "", {"  ... -> built\nfreed\n", "Get $result ...", "  ... -> done"}},
      {"exit", "", {"  ... -> before exit\n", "Get $result ...", "  ... -> set before"}},
      {"exit_plain", "", {"  ... -> before exit\n", "Get $result ...", "  ... -> set before"}},
      {"time_limit",
       "",
       {"phpEngine: Maximum execution time of 1 second exceeded at line 6", "  ... -> looping\n",
        "Get $result ...", "  ... -> set before"}},
      // Diagnostics at the end of the request: reported, nothing ended, no output lost.
      {"late_warnings",
       "",
       {"phpEngine: Undefined variable $undefined_in_destructor at line 7",
        "phpEngine: from the output handler at line 13",
        "  ... -> BODY\nDESTRUCTOR STARTS\nDESTRUCTOR GOES ON\n", "Get $result ...",
        "  ... -> from the body"}},
      // A zero byte and invalid UTF-8 in names: each global has its exact name; $_GET's name
      // ends at the zero byte, as a decoded one would.
      {"names",
       "$a\0b=1; $\xff\xfe=\xff"s,
       {"  ... -> before the script: null\nget: [\"result\",\"a\",\"\\ufffd\\ufffd\"]\n"
        "\"result\"= global=\n\"a\\u0000b\"=1 global=1\n\"\\ufffd\\ufffd\"=\xff global=\xff\n",
        "Get $result ...", "  ... -> "}},
      {"shutdown_warning",
       "",
       {"phpEngine: Undefined variable $undefined_in_shutdown at line 4",
        "  ... -> body\nshutdown starts\nshutdown goes on\n", "Get $result ...",
        "  ... -> from the body"}},
      {"open_buffers",
       "",
       {"  ... -> outer inner", "Get $result ...", "  ... -> buffers left open"}},
      // A header after the first output is PHP's warning, as under php-cli.
      {"headers",
       "",
       {"phpEngine: Cannot modify header information - headers already sent by (output started "
        "at " +
            dir + "headers.php:3) at line 4",
        "  ... -> after the first header\n", "Get $result ...", "  ... -> "}},
      // Every byte shown, those after a zero byte too; the value goes in with its invalid UTF-8.
      {"bytes",
       "$v=x\xff\0y"s,
       {"  ... -> a\0b\xff\xfe|78ff0079|78ff0079"s, "Get $result ...", "  ... -> r\xffs\0t"s}},
      {"zero_at", "$at=0", {"  ... -> \0hidden and more"s, "Get $result ...", "  ... -> done"}},
      // Past the first megabytes, where the output is kept apart from the ordinary strings.
      {"zero_at",
       "$at=2097153",
       {"  ... -> " + std::string(2097153, 'a') + "\0hidden and more"s, "Get $result ...",
        "  ... -> done"}},
      {"count_globals",
       Assignments(10000),
       {"  ... -> globals=10000 get=10001 server=10006", "Get $result ...", "  ... -> 0"}},
      // A megabyte line: the value keeps its first 999 characters.
      {"count_globals",
       "$big=" + std::string(1 << 20, 'b'),
       {"  ... -> globals=0 get=2 server=7", "Get $result ...", "  ... -> 999"}},
      // Names PHP mangles in $_GET; the globals and $_SERVER keep them exactly.
      {"dump",
       "$a&b=1; $c=d=e; $a[b]=2; $a.b=3; $ x=4; $a b=5; =6; $p+q=%41; $h#=#",
       {"  ... -> get=array (\n  'result' => '',\n  'a&b' => '1',\n  'c' => 'd=e',\n  'a' => \n  "
        "array (\n    'b' => '2',\n  ),\n  'a_b' => '5',\n  'x' => '4',\n  'p+q' => '%41',\n  "
        "'h#' => '#',\n)\n"
        "server[result]= global=\nserver[a&b]=1 global=1\nserver[c]=d=e global=d=e\n"
        "server[a[b]]=2 global=2\nserver[a.b]=3 global=3\nserver[ x]=4 global=4\n"
        "server[a b]=5 global=5\nserver[]=6 global=6\nserver[p+q]=%41 global=%41\n"
        "server[h#]=# global=#\n",
        "Get $result ...", "  ... -> "}},
      // The same name twice: the later value wins, in the global as in $_GET and $_SERVER.
      {"dump",
       "$x=1; $x=5;",
       {"  ... -> get=array (\n  'result' => '',\n  'x' => '5',\n)\n"
        "server[result]= global=\nserver[x]=5 global=5\n",
        "Get $result ...", "  ... -> "}},
      {"no_such_function", "", {"  x: File " + dir + "no_such_function.php does not exists"}},
      {"", "", {"  x: File " + dir + ".php does not exists"}},
      {"de\0fault"s, "", {"  x: File name " + dir + "de\\0fault.php contains a zero byte"}},
  };
  for (const Case& c : cases) {
    if (!c.php.HoldsForTheRuntime()) continue;
    SCOPED_TRACE(c.function);
    if (!MemoryLimitEnforced() && c.lines[0].find("Allowed memory size") != std::string::npos) {
      continue;
    }
    ExpectLines(Run(c.function, c.variables), c.lines);
    ExpectDefaultRunWorks();
  }
}

// Only a regular file is a function: a directory "does not exist", and a pipe, which would
// never end, is refused before anything runs.
TEST_P(RunTest, OnlyARegularFileIsAFunction) {
  const TempDir folder("kestrin_not_a_file");
  const std::string dir = folder.Path() + "/";
  ASSERT_EQ(mkdir((dir + "folder.php").c_str(), 0700), 0);
  ASSERT_EQ(mkfifo((dir + "pipe.php").c_str(), 0600), 0);
  host.SetPhpDir(dir);
  EXPECT_EQ(Run("folder"),
            std::vector<std::string>{"  x: File " + dir + "folder.php does not exists"});
  EXPECT_EQ(Run("pipe"),
            std::vector<std::string>{"  x: File " + dir + "pipe.php is not a regular file"});
  host.SetPhpDir(kFixtures);
  ExpectDefaultRunWorks();
}

// A deep recursion makes the runtime's stack resident; the run gives it back. Freeing a nested
// array goes deep whether or not PHP guards its stack.
TEST_F(InProcessRunTest, TheStackADeepRunTouchedIsGivenBack) {
  if (!MemoryLimitEnforced()) GTEST_SKIP() << "no memory limit without PHP's allocator";
  const RuntimeStack* stack = RuntimeStack::Get();
  ASSERT_NE(stack, nullptr);
  EXPECT_GE(stack->Size(), std::size_t{1} << 30);
  for (const char* function : {"recursion_tostring", "nested_array_freed"}) {
    SCOPED_TRACE(function);
    Run(function);
    EXPECT_LE(stack->ResidentBytes(), std::size_t{8} << 20);
    ExpectDefaultRunWorks();
  }
}

// Names PHP would mangle raise nothing before the script starts; each global keeps the exact
// name, $_GET holds what PHP's parse gives (a name nested too deep is left out, as PHP does),
// and a superglobal's name leaves that superglobal to the runtime.
TEST_P(RunTest, NamesPhpWouldMangleKeepTheirGlobals) {
  const std::string deep = "d" + [] {
    std::string levels;
    for (int i = 0; i < 70; ++i) levels += "[x]";
    return levels;
  }();
  const std::vector<std::string> lines =
      Run("names",
          "$a.b=1; $a b=2; $a[b]=3; $_GET=4; $GLOBALS=5; $_SERVER=6; $this=7; $a[=8; "
          "$[x]=9; $1=10; $" +
              deep + "=11; $x\xff=12; $_COOKIE=13");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "  ... -> before the script: null\n"
            "get: [\"result\",\"a_b\",\"a\",\"_GET\",\"GLOBALS\",\"_SERVER\",\"this\",\"a_\",1,"
            "\"x\\ufffd\",\"_COOKIE\"]\n"
            "\"result\"= global=\n\"a.b\"=1 global=1\n\"a b\"=2 global=2\n\"a[b]\"=3 global=3\n"
            "\"_GET\"=4 global=array\n\"GLOBALS\"=5 global=(none)\n\"_SERVER\"=6 global=array\n"
            "\"this\"=7 global=7\n\"a[\"=8 global=8\n\"[x]\"=9 global=9\n\"1\"=10 global=10\n"
            "\"" +
                deep + "\"=11 global=11\n\"x\\ufffd\"=12 global=12\n\"_COOKIE\"=13 global=array\n");
  ExpectDefaultRunWorks();
}

// A function name is used as typed: what it names either runs or gives one clear line.
TEST_F(InProcessRunTest, FunctionNamesGiveARunOrOneClearLine) {
  const TempDir folder("kestrin_names");
  ASSERT_EQ(chmod(folder.Path().c_str(), 0755), 0);
  const std::string dir = folder.Path() + "/";
  const std::string target = kFixtures + "default.php";
  ASSERT_EQ(symlink(target.c_str(), (dir + "link.php").c_str()), 0);
  ASSERT_EQ(symlink((dir + "loop_b.php").c_str(), (dir + "loop_a.php").c_str()), 0);
  ASSERT_EQ(symlink((dir + "loop_a.php").c_str(), (dir + "loop_b.php").c_str()), 0);
  ASSERT_EQ(symlink((dir + "nowhere.php").c_str(), (dir + "dangling.php").c_str()), 0);
  ASSERT_EQ(mkdir((dir + "folder.php").c_str(), 0755), 0);
  std::ofstream(dir + "unreadable.php") << "<?php echo 'read';";
  ASSERT_EQ(chmod((dir + "unreadable.php").c_str(), 0), 0);
  host.SetPhpDir(dir);
  const std::string fixtures_from_dir = "../.." + kFixtures.substr(0, kFixtures.size() - 1);
  struct Case {
    std::string function;
    std::vector<std::string> lines;
  };
  for (const Case& c : std::vector<Case>{
           {"link", kDefaultRun},
           {fixtures_from_dir + "/default", kDefaultRun},
           {"loop_a", {"  x: File " + dir + "loop_a.php does not exists"}},
           {"dangling", {"  x: File " + dir + "dangling.php does not exists"}},
           {"folder", {"  x: File " + dir + "folder.php does not exists"}},
           {"", {"  x: File " + dir + ".php does not exists"}},
           // An absolute name is still taken inside the function folder.
           {target.substr(0, target.size() - 4),
            {"  x: File " + dir + target + " does not exists"}},
           {"../", {"  x: File " + dir + "../.php does not exists"}},
       }) {
    SCOPED_TRACE(c.function);
    EXPECT_EQ(Run(c.function), c.lines);
  }

  ExpectUnreadable("unreadable", dir + "unreadable.php",
                   [&] { return Run("link") == kDefaultRun; });
  host.SetPhpDir(kFixtures);
  ExpectDefaultRunWorks();
}

// OPcache keeps each function compiled from run to run, and every change to its file shows at
// the very next run: an edit (whether just written or dated back), one that keeps the size, a
// removal, a file made unreadable. Scripts still see our SAPI's name, and FFI stays restricted.
TEST_F(InProcessRunTest, CompiledFunctionsAreKeptAndEveryChangeShowsAtTheNextRun) {
#ifdef KESTRIN_TEST_ASAN
  GTEST_SKIP() << "needs Debian's OPcache, which the address sanitizer keeps out";
#endif
  const TempDir folder("kestrin_opcache");
  ASSERT_EQ(chmod(folder.Path().c_str(), 0755), 0);
  const std::string path = folder / "function.php";
  host.SetPhpDir(folder.Path() + "/");
  auto write = [&](const std::string& text, int age) { WriteCountedFunction(path, text, age); };
  auto output = [&] {
    const std::vector<std::string> lines = Run("function");
    return lines.empty() ? std::string("(no line)") : lines[0];
  };
  struct Step {
    std::string text;  // empty: the file is left as it is
    int age;
    std::string first_line;  // exact, or a pattern with "*"
  };
  for (const Step& step : std::vector<Step>{
           {"one", 60, "  ... -> one kestrin kestrin hits 0"},
           {"", 0, "  ... -> one kestrin kestrin hits 1"},
           {"", 0, "  ... -> one kestrin kestrin hits 2"},
           {"two", 30, "  ... -> two kestrin kestrin hits 0"},
           {"owt", 20, "  ... -> owt kestrin kestrin hits 0"},  // the same size
           {"", 0, "  ... -> owt kestrin kestrin hits 1"},
           // Just written: compiled again at each run, whatever OPcache counts.
           {"three", 0, "  ... -> three kestrin kestrin hits *"},
           {"four", 0, "  ... -> four kestrin kestrin hits *"},
       }) {
    SCOPED_TRACE(step.first_line);
    if (!step.text.empty()) write(step.text, step.age);
    const std::string line = output();
    EXPECT_TRUE(Matches(line, step.first_line)) << line;
  }

  write("five", 60);
  EXPECT_EQ(output(), "  ... -> five kestrin kestrin hits 0");
  ASSERT_EQ(unlink(path.c_str()), 0);
  EXPECT_EQ(Run("function"), std::vector<std::string>{"  x: File " + path + " does not exists"});

  // Made again, with a time of its own: OPcache tells files apart by their time alone.
  write("six", 45);
  EXPECT_EQ(output(), "  ... -> six kestrin kestrin hits 0");
  EXPECT_EQ(output(), "  ... -> six kestrin kestrin hits 1");
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  ExpectUnreadable("function", path, [&] {
    host.SetPhpDir(kFixtures);
    return Run("ffi_restricted") == std::vector<std::string>{
                                        "  ... -> FFI\\Exception: FFI API is restricted by "
                                        "\"ffi.enable\" configuration directive",
                                        "Get $result ...", "  ... -> "};
  });
  host.SetPhpDir(kFixtures);
  ExpectDefaultRunWorks();
}

TEST_P(RunTest, HundredMegabytesOfOutputArriveWhole) {
  const std::vector<std::string> lines = Run("big_output");
  ASSERT_EQ(lines.size(), 3u);
  const std::string prefix = "  ... -> ";
  EXPECT_EQ(lines[0].size(), prefix.size() + (std::size_t{100} << 20) + 3);
  EXPECT_EQ(lines[0].compare(0, prefix.size() + 1, prefix + "o"), 0);
  EXPECT_EQ(lines[0].compare(lines[0].size() - 4, 4, "oend"), 0);
  EXPECT_EQ(lines[2], "  ... -> written");
  ExpectDefaultRunWorks();
}

// Run after run, the file that held a larger output is written over by a smaller one that needs
// a file too: each entry holds exactly its own run's output, nothing of the one before.
TEST_P(RunTest, AnOutputAfterALargerOneIsItsOwn) {
  ASSERT_EQ(Run("big_output").size(), 3u);
  std::string line;
  for (int i = 0; i < 16 << 16; ++i) line += "ab\"\\\t\x01\x08\x0c\r\u00e9\u20ac\U0001f600\x7f\n";
  const std::vector<std::string> lines = Run("large_text_output", "$end=; $blocks=16");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0] == "  ... -> " + line + "end") << lines[0].size();
  EXPECT_EQ(lines[2], "  ... -> written");
  ExpectDefaultRunWorks();
}

// A $result of 20 MB comes back whole: isolated, in one read-back frame of more than 16 MiB.
TEST_P(RunTest, TwentyMegabytesOfResultArriveWhole) {
  const std::vector<std::string> lines = Run("big_result");
  ASSERT_EQ(lines.size(), 3u);
  const std::string prefix = "  ... -> ";
  EXPECT_EQ(lines[0], prefix + "before");
  EXPECT_EQ(lines[2].size(), prefix.size() + 20'000'000 + 3);
  EXPECT_EQ(lines[2].compare(0, prefix.size() + 1, prefix + "r"), 0);
  EXPECT_EQ(lines[2].compare(lines[2].size() - 4, 4, "rend"), 0);
  ExpectDefaultRunWorks();
}

TEST_P(RunTest, OutputAndValuesKeepEveryByte) {
  TPHPScript& php = host.php();
  php.Variables.Clear();
  php.Variables.Add().Name = "result";
  TPHPVariable& v = php.Variables.Add();
  v.Name = "v";
  v.Value = "x\0y\xff"s;
  EXPECT_EQ(php.RunFile(kFixtures + "bytes.php"), "a\0b\xff\xfe|7800"s + "79ff|780079ff");
  EXPECT_EQ(php.Variables[1].Value, "x\0y\xff"s);
  EXPECT_EQ(php.Variables[0].Value, "r\xffs\0t"s);
}

// What the engine tells OnScriptError: the message alone (at most 1023 characters), the kind,
// the file and the line.
TEST_P(RunTest, DiagnosticsReachTheScriptErrorHandler) {
  struct Reported {
    std::string text;
    TPHPErrorType type;
    std::string file;
    int line;
  };
  std::vector<Reported> reported;
  host.PHPEngine().OnScriptError = [&](TPHPScript*, const std::string& text, TPHPErrorType type,
                                       const std::string& file, int line) {
    reported.push_back({text, type, file, line});
  };
  struct Case {
    const char* function;
    TPHPErrorType type;
    int line;
  };
  for (const Case& c : {Case{"warning_line3", TPHPErrorType::etWarning, 3},
                        Case{"uncaught_exception", TPHPErrorType::etError, 4},
                        Case{"parse_error", TPHPErrorType::etParse, 3},
                        Case{"fatal_error", TPHPErrorType::etError, 5},
                        Case{"compile_error", TPHPErrorType::etCompileError, 3},
                        Case{"memory_exhausted", TPHPErrorType::etError, 6},
                        Case{"long_warning", TPHPErrorType::etUserWarning, 2}}) {
    SCOPED_TRACE(c.function);
    if (!MemoryLimitEnforced() && std::string_view(c.function) == "memory_exhausted") continue;
    reported.clear();
    Run(c.function);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].type, c.type);
    EXPECT_EQ(reported[0].line, c.line);
    EXPECT_EQ(reported[0].file, kFixtures + c.function + ".php");
  }
  EXPECT_EQ(reported[0].text, std::string(1023, 'w'));
}

TEST_P(RunTest, AWarningEndsTheScriptWhereItHappens) {
  EXPECT_EQ(Run("warning_line3"),
            (std::vector<std::string>{"phpEngine: file_get_contents(/no/such/file): Failed to "
                                      "open stream: No such file or directory at line 3",
                                      "  ... -> printed before\n", "Get $result ...",
                                      "  ... -> before the warning"}));
}

TEST_P(RunTest, ARuntimeLogLineComesBetweenExecuteAndTheOutput) {
  EXPECT_EQ(Run("error_log"), (std::vector<std::string>{"phpEngine: a line for the log",
                                                        "  ... -> written after the log line",
                                                        "Get $result ...", "  ... -> logged"}));
}

// The output comes to the host as the script writes it, in order with the runtime's lines: each
// piece while the run is on, the log's entry for the output at its end as before.
TEST_P(RunTest, OutputComesAsTheScriptWritesIt) {
  std::vector<std::string> pieces;
  host.OnOutput = [&](std::string_view bytes) {
    pieces.push_back(std::string(bytes) + "after " + pane.entries.back());
  };
  EXPECT_EQ(Run("streamed", "$wait=0"),
            (std::vector<std::string>{"phpEngine: between", "  ... -> first\nsecond\n",
                                      "Get $result ...", "  ... -> streamed"}));
  EXPECT_EQ(pieces, (std::vector<std::string>{"first\nafter Execute ...",
                                              "second\nafter phpEngine: between"}));
}

// "@" and error_reporting() decide what reaches the host; a warning in exception mode stays an
// exception. None of them ends the script.
TEST_P(RunTest, TheRuntimesOwnFilterDecidesWhatIsReported) {
  EXPECT_EQ(Run("silenced"),
            (std::vector<std::string>{"  ... -> reached the end", "Get $result ...",
                                      "  ... -> nothing reported"}));
  EXPECT_EQ(Run("exception_mode"),
            (std::vector<std::string>{"  ... -> caught: SplFileObject::__construct(/no/such/file): "
                                      "Failed to open stream: No such file or directory",
                                      "Get $result ...", "  ... -> went on"}));
}

TEST_F(InProcessRunTest, TheQueryStringEncodesOnlyWhatWouldChangeItsParse) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> entries;
    std::string query;
  };
  for (const Case& c : {
           Case{{{"result", ""}, {"x", "1"}, {"y", "2"}, {"z", "3"}}, "result=&x=1&y=2&z=3"},
           Case{{{"a&b", "c=d"}, {"p+q", "50%"}, {"h#", "x;y"}},
                "a%26b=c%3Dd&p%2Bq=50%25&h%23=x%3By"},
           Case{{{"zero", "a\0b"s}, {"a[b] c.d", "\xff\xfe \t"}},
                "zero=a%00b&a[b] c.d=\xff\xfe \t"},
           Case{{{"", "5"}}, "=5"},
       }) {
    TPHPVariables variables;
    for (const auto& [name, value] : c.entries) {
      TPHPVariable& entry = variables.Add();
      entry.Name = name;
      entry.Value = value;
    }
    std::string query;
    BuildQueryString(variables, query);
    EXPECT_EQ(query, c.query);
  }
}

TEST_P(RunTest, ServerVariablesAreTheFixedOnesThenEachEntry) {
  EXPECT_EQ(Run("server", "$x=1; $REQUEST_METHOD=POST; $x=2"),
            (std::vector<std::string>{"  ... -> SERVER_NAME=localhost\nSERVER_SOFTWARE=kestrin "
                                      "host\nREQUEST_METHOD=POST\nresult=\nx=2\n"
                                      "REQUEST_TIME_FLOAT=(time)\nREQUEST_TIME=(time)\n",
                                      "Get $result ...", "  ... -> "}));
}

// PHP sees the run's script as its file is: its time and inode (getlastmod(), getmyinode()),
// at the first run and at the next, whose script OPcache serves.
TEST_P(RunTest, TheScriptIsSeenAsItsFileIs) {
  struct stat file {};
  ASSERT_EQ(stat((kFixtures + "script_status.php").c_str(), &file), 0);
  const std::vector<std::string> expected = {
      "  ... -> " + std::to_string(file.st_mtime) + " " + std::to_string(file.st_ino),
      "Get $result ...", "  ... -> "};
  EXPECT_EQ(Run("script_status", ""), expected);
  EXPECT_EQ(Run("script_status", ""), expected);
}

// Each run takes the variables of its own line, whether it is the last run's line again or
// another, and whatever the last run's script did to them: their log lines, the server
// variables and the globals are the line's each time.
TEST_P(RunTest, EachRunTakesTheVariablesOfItsOwnLine) {
  const std::string server_head =
      "  ... -> SERVER_NAME=localhost\nSERVER_SOFTWARE=kestrin host\nREQUEST_METHOD=GET\nresult=\n";
  const std::string server_tail = "REQUEST_TIME_FLOAT=(time)\nREQUEST_TIME=(time)\n";
  struct Case {
    std::string function;
    std::string line;
    std::vector<std::string> variable_lines;
    std::string output;  // the "  ... -> " line of the output
    std::string result;
  };
  for (const Case& c : std::vector<Case>{
           {"server",
            "$x=1; $y=2",
            {"  $x = 1", "  $y = 2"},
            server_head + "x=1\ny=2\n" + server_tail,
            ""},
           {"server",
            "$x=1; $y=2",
            {"  $x = 1", "  $y = 2"},
            server_head + "x=1\ny=2\n" + server_tail,
            ""},
           {"server", "$x=3", {"  $x = 3"}, server_head + "x=3\n" + server_tail, ""},
           {"server",
            "$x=1; $y=2",
            {"  $x = 1", "  $y = 2"},
            server_head + "x=1\ny=2\n" + server_tail,
            ""},
           {"server", "", {}, server_head + server_tail, ""},
           {"reassigns", "$x=1", {"  $x = 1"}, "  ... -> x=1", "changed"},
           {"reassigns", "$x=1", {"  $x = 1"}, "  ... -> x=1", "changed"},
           {"reassigns",
            "$x=2; skipped",
            {"  $x = 2", "  skipped -> skip"},
            "  ... -> x=2",
            "changed"},
       }) {
    SCOPED_TRACE(c.function + " " + c.line);
    pane.entries.clear();
    host.Run(c.function, c.line);
    std::vector<std::string> expected = {"Append variables..."};
    expected.insert(expected.end(), c.variable_lines.begin(), c.variable_lines.end());
    expected.insert(expected.end(),
                    {"Execute ...", c.output, "Get $result ...", "  ... -> " + c.result});
    EXPECT_EQ(pane.entries, expected);
  }
  ExpectDefaultRunWorks();
}

// The read-back converts each global named by an entry with the runtime's own conversion, in
// place; what cannot be converted keeps the entry's value and the global as it was. It reports
// nothing of its own, and code at the end of the request sees the converted globals.
TEST_P(RunTest, TheReadBackConvertsEachNamedGlobal) {
  const std::vector<std::string> lines =
      Run("read_back",
          "$array=A; $plain=P; $throwing=T; $named=N; $float=F; $true=B; $null=U; $zero=Z; "
          "$reference=R; $Result=K; $missing=M; $result=7");
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "  ... -> array: string 4172726179\nplain: Plain\nthrowing: Throwing\n"
                       "named: string 6e616d6564\nfloat: string 302e33\ntrue: string 31\n"
                       "null: string \nzero: string 610062\n",
                       "Get $result ...", "  ... -> after all"}));
  std::vector<std::pair<std::string, std::string>> values;
  for (const TPHPVariable& entry : host.php().Variables)
    values.emplace_back(entry.Name, entry.Value);
  EXPECT_EQ(values, (std::vector<std::pair<std::string, std::string>>{
                        {"result", "after all"},
                        {"array", "Array"},
                        {"plain", "P"},
                        {"throwing", "T"},
                        {"named", "named"},
                        {"float", "0.3"},
                        {"true", "1"},
                        {"null", ""},
                        {"zero", "a\0b"s},
                        {"reference", "referenced"},
                        {"Result", "K"},
                        {"missing", "M"},
                        {"result", "after all"},
                    }));
  ExpectDefaultRunWorks();
}

// The settings the runtime runs with; a php.ini in the current directory is not read.
TEST(RuntimeSettingsTest, FixedSettingsAndNoPhpIniFromTheWorkingDirectory) {
  const TempDir folder("kestrin_cwd_ini");
  for (const char* name : {"php.ini", "php-kestrin.ini"}) {
    std::ofstream(folder / name) << "memory_limit=7M\nhtml_errors=1\n";
  }
  char original[PATH_MAX];
  ASSERT_NE(getcwd(original, sizeof original), nullptr);
  ASSERT_EQ(chdir(folder.Path().c_str()), 0);
  RecordingPane pane;
  std::vector<std::string> lines;
  {
    FunctionHost host(pane);
    host.Start();
    host.SetPhpDir(kFixtures);
    host.Run("settings", "");
    lines = pane.entries;
    host.Stop();
  }
  ASSERT_EQ(chdir(original), 0);
  ASSERT_EQ(lines.size(), 6u);
  const std::string output = lines[3];
  EXPECT_EQ(output.rfind(
                "  ... -> register_argc_argv=0\nimplicit_flush=1\nhtml_errors=0\nmax_input_time=0\n"
                "max_execution_time=0\ndisplay_errors=0\nlog_errors=0\n",
                0),
            0u)
      << output;
  EXPECT_EQ(output.find("memory_limit=7M"), std::string::npos) << output;
  EXPECT_EQ(output.find(folder.Path()), std::string::npos) << output;
  EXPECT_NE(output.find("sapi=kestrin\n"), std::string::npos) << output;
}

// Runs are independent: a script's chdir() does not reach the next run or the host, and the
// host never moves to the script's folder to run it.
// Each of the engine's settings, set apart from its default, does what it says, in process and
// in the engine process alike: one case per setting, so a new setting needs one here. The engine
// starts in each case, the first ones before this process has loaded the runtime.
class SettingsTest : public HostTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override { isolated = GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Engine, SettingsTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& mode) {
                           return std::string(mode.param ? "Isolated" : "InProcess");
                         });

TEST_P(SettingsTest, EverySettingReachesTheRuntime) {
  const TempDir folder("kestrin_ini");
  std::ofstream(folder / "php.ini") << "precision=3\n";
  struct Case {
    const char* setting;
    std::function<void(EngineSettings&)> set;
    std::string function;
    std::string shown;  // in the run's lines, or the start's failure
  };
  const std::string missing_runtime = std::string(TPHPEngine::LibraryName()) + " not found";
  const Case cases[] = {
      {"DLLFolder", [](EngineSettings& s) { s.DLLFolder = "/no/such/folder"; }, "engine_settings",
       "failure: " + missing_runtime},
      {"ReportDLLError",
       [](EngineSettings& s) {
         s.DLLFolder = "/no/such/folder";
         s.ReportDLLError = false;
       },
       "engine_settings", "  ... -> \nGet $result ..."},
      {"HandleErrors", [](EngineSettings& s) { s.HandleErrors = false; }, "engine_settings",
       "warning=(not reported)"},
      {"RegisterGlobals", [](EngineSettings& s) { s.RegisterGlobals = false; }, "engine_settings",
       "global x=(none)"},
      {"HTMLErrors", [](EngineSettings& s) { s.HTMLErrors = true; }, "engine_settings",
       "html_errors=1"},
      {"MaxInputTime", [](EngineSettings& s) { s.MaxInputTime = 7; }, "engine_settings",
       "max_input_time=7"},
      {"IniPath", [&](EngineSettings& s) { s.IniPath = folder.Path(); }, "engine_settings",
       "ini=" + folder / "php.ini" + "\n"},
      {"IgnoreIni", [](EngineSettings& s) { s.IgnoreIni = true; }, "engine_settings",
       "ini=\nscanned=none"},
      {"Constants",
       [](EngineSettings& s) {
         s.Constants = {{"KESTRIN_GREETING", "hello"}};
       },
       "engine_settings", "constant=hello"},
      {"MaxMemoryLimit", [](EngineSettings& s) { s.MaxMemoryLimit = std::size_t{64} << 20; },
       "memory_unlimited", "Allowed memory size of 67108864 bytes exhausted"},
      {"IniSettings",
       [](EngineSettings& s) {
         s.IniSettings = {{"precision", "5"}};
       },
       "engine_settings", "precision=5"},
  };
  EXPECT_EQ(std::size(cases), MemberCount<EngineSettings>()) << "a setting without its case";
  TPHPEngine& engine = host.PHPEngine();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    if (c.function == "memory_unlimited" && !MemoryLimitEnforced()) continue;
    if (engine.EngineActive()) host.Stop();
    static_cast<EngineSettings&>(engine) = EngineSettings{};
    c.set(engine);
    std::string shown;
    try {
      Start();
    } catch (const Failure& failure) {
      shown = std::string("failure: ") + failure.what();
    }
    if (shown.empty()) {
      for (const std::string& line : Run(c.function, "$x=1")) shown += line + "\n";
    }
    EXPECT_NE(shown.find(c.shown), std::string::npos) << shown;
  }
  if (engine.EngineActive()) host.Stop();
  static_cast<EngineSettings&>(engine) = EngineSettings{};
  Start();
  ExpectDefaultRunWorks();
}

TEST_P(RunTest, AScriptsChdirDoesNotLeak) {
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  const std::string here = cwd;
  EXPECT_EQ(Run("chdir")[0], "  ... -> " + here + "\n/");
  EXPECT_EQ(Run("cwd")[0], "  ... -> " + here);
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(cwd, here);
}

// A script's setlocale() and putenv() change the whole process: the end of the run puts the
// host's locale and environment back.
TEST_F(InProcessRunTest, AScriptsLocaleAndEnvironmentDoNotLeak) {
  ASSERT_NE(setlocale(LC_ALL, "C.UTF-8"), nullptr);
  ASSERT_EQ(setenv("KESTRIN_HOST_ENV", "host", 1), 0);
  const std::string host_locale = setlocale(LC_ALL, nullptr);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    EXPECT_EQ(Run("process_state")[0],
              "  ... -> " + host_locale + "|host|unset\nC|changed|from the script");
    EXPECT_EQ(setlocale(LC_ALL, nullptr), host_locale);
    EXPECT_STREQ(std::getenv("KESTRIN_HOST_ENV"), "host");
    EXPECT_EQ(std::getenv("KESTRIN_SCRIPT_ENV"), nullptr);
  }
  setlocale(LC_ALL, "C");
  unsetenv("KESTRIN_HOST_ENV");
}

// The signals PHP takes over during a request: one during the run reaches the host's handler
// (installed after the engine started), and after the run the host's handlers are in place.
// SIGPROF is the runtime's own during a request: its time limit's timer.
int signals_received[NSIG];
extern "C" void CountSignal(int signal_number) {
  ++signals_received[signal_number];
}

TEST_F(InProcessRunTest, SignalsDuringARunReachTheHostsHandlers) {
  const int taken[] = {SIGALRM, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGPROF};
  struct sigaction counting {};
  counting.sa_handler = CountSignal;
  sigemptyset(&counting.sa_mask);
  struct sigaction original[std::size(taken)] = {};
  for (std::size_t i = 0; i < std::size(taken); ++i) {
    ASSERT_EQ(sigaction(taken[i], &counting, &original[i]), 0);
  }
  host.PHPEngine().OnLogMessage = [&](TPHPScript*, const std::string&) {
    for (const int signal_number : taken) {
      if (signal_number != SIGPROF) raise(signal_number);
    }
  };
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    std::fill(std::begin(signals_received), std::end(signals_received), 0);
    EXPECT_EQ(Run("error_log")[0], "  ... -> written after the log line");
    for (std::size_t i = 0; i < std::size(taken); ++i) {
      EXPECT_EQ(signals_received[taken[i]], taken[i] == SIGPROF ? 0 : 1) << strsignal(taken[i]);
      struct sigaction now {};
      ASSERT_EQ(sigaction(taken[i], nullptr, &now), 0);
      EXPECT_EQ(now.sa_handler, &CountSignal) << strsignal(taken[i]);
    }
  }
  for (std::size_t i = 0; i < std::size(taken); ++i) sigaction(taken[i], &original[i], nullptr);
}

// The window's stop: a handler that asks for restarts, and a signal that may reach any thread.
// One is enough for a script waiting in a read from a pipe.
extern "C" void InterruptTheRun(int signal_number) {
  FunctionHost::InterruptRun(signal_number);
}

TEST_F(InProcessRunTest, OneSignalEndsAReadWhateverTheHandlerAsksFor) {
  KESTRIN_SKIP_WITHOUT_POSIX();
  for (const int flags : {SA_RESTART, 0}) {
    SCOPED_TRACE(flags);
    struct sigaction interrupting {};
    interrupting.sa_handler = InterruptTheRun;
    interrupting.sa_flags = flags;
    sigemptyset(&interrupting.sa_mask);
    struct sigaction original {};
    ASSERT_EQ(sigaction(SIGTERM, &interrupting, &original), 0);
    const TempDir dir("kestrin_signal");
    const std::string ready = dir / "ready";
    std::atomic<bool> run_ended = false;
    std::thread sender([&] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (access(ready.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      kill(getpid(), SIGTERM);
      // A read that never ends would hold the test for good: it ends the process instead.
      for (int waited = 0; !run_ended; ++waited) {
        if (waited == 1000) {
          std::fputs("one signal did not end the read\n", stderr);
          std::_Exit(1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    const std::vector<std::string> lines = Run("blocked_read", "$ready=" + ready);
    run_ended = true;
    sender.join();
    sigaction(SIGTERM, &original, nullptr);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "phpEngine: The script was interrupted by SIGTERM at line 11",
                         "  ... -> reading\n", "Get $result ...", "  ... -> set before"}));
    ExpectDefaultRunWorks();
  }
}

}  // namespace
}  // namespace kestrin::testing
