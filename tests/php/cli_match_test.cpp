// What a script sees in the host against what php-cli shows for the same script: the output
// layer, headers, memory_limit values, the standard streams, the time limit, OPcache's API
// restriction, the bytes of $result; and where the host must differ (its memory ceiling, the
// read-back, memory exhaustion), that it never lets through what PHP itself would not.

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "host_test.h"
#include "php_script.h"
#include "runner_process.h"
#include "temp_dir.h"

namespace kestrin::testing {
namespace {

using namespace std::string_literals;
using IniSettings = std::vector<std::pair<std::string, std::string>>;

// php-cli running the fixture with `options` (such as -c), then these -d settings, its
// standard input from /dev/null, diagnostics neither shown nor logged (the fixtures collect
// their own warnings).
RunnerResult PhpCli(const std::string& function, const IniSettings& settings = {},
                    const std::vector<std::string>& options = {}) {
  std::vector<std::string> words = {"/bin/sh", "-c", "exec \"$0\" \"$@\" </dev/null",
                                    KESTRIN_PHP_CLI};
  words.insert(words.end(), options.begin(), options.end());
  words.insert(words.end(), {"-d", "display_errors=0", "-d", "log_errors=0"});
  for (const auto& [name, value] : settings) words.insert(words.end(), {"-d", name + "=" + value});
  words.insert(words.end(), {"-f", kFixtures + function + ".php"});
  return RunProcess(std::move(words));
}

// Its standard output, with a mark where it did not end with status 0.
std::string PhpCliOutput(const std::string& function, const IniSettings& settings = {}) {
  const RunnerResult run = PhpCli(function, settings);
  return run.ExitStatus() == 0 ? run.out : run.out + "(php-cli failed)";
}

std::string ModeName(bool isolated) {
  return isolated ? "Isolated" : "InProcess";
}

// A PHP file that php-cli runs before or after the fixture (auto_prepend_file,
// auto_append_file), in a folder of its own.
class PhpFile {
 public:
  explicit PhpFile(const std::string& code) { std::ofstream(Path()) << "<?php " << code; }
  std::string Path() const { return folder_ / "code.php"; }

 private:
  TempDir folder_{"kestrin_cli_code"};
};

class CliMatchTest : public HostTest {
 protected:
  void SetUp() override { Start(); }
};

// Scripts that run the same in both: the host's log shows exactly php-cli's output.
TEST_F(CliMatchTest, TheOutputIsPhpClis) {
  for (const char* function :
       {"buffer_cleanup", "output_start", "headers_until_output", "memory_limit_values"}) {
    SCOPED_TRACE(function);
    const std::string expected = PhpCliOutput(function);
    const std::vector<std::string> lines = Run(function, "");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "  ... -> " + expected);
  }
  // What the comparison rests on, spelled out.
  EXPECT_EQ(Run("buffer_cleanup", "")[0], "  ... -> hello world");
  EXPECT_EQ(Run("output_start", "")[0],
            "  ... -> {\"level\":0,\"handlers\":[],\"output_buffering\":\"0\","
            "\"headers_sent\":false}\n");
}

// Whatever PHP would take as more than the ceiling is the ceiling: the script ends with the
// limit's diagnostic for the ceiling's size. A value under it is kept.
TEST(MemoryCeilingTest, EveryValueAboveTheCeilingIsCapped) {
  if (!MemoryLimitEnforced()) GTEST_SKIP() << "no memory limit without PHP's allocator";
  RecordingPane pane;
  FunctionHost host(pane);
  host.PHPEngine().MaxMemoryLimit = std::size_t{64} << 20;
  host.Start();
  host.SetPhpDir(kFixtures);
  struct Case {
    const char* limit;
    const char* bytes;
  };
  for (const Case& c :
       {Case{"-1", "67108864"}, Case{"18446744073709551615", "67108864"},
        Case{"9223372036854775808", "67108864"}, Case{"0x7fffffffffffffff", "67108864"},
        Case{"1G", "67108864"}, Case{"32M", "33554432"}}) {
    SCOPED_TRACE(c.limit);
    pane.entries.clear();
    host.Run("memory_ceiling", std::string("$limit=") + c.limit);
    ASSERT_EQ(pane.entries.size(), 7u) << ::testing::PrintToString(pane.entries);
    EXPECT_EQ(
        pane.entries[3].rfind(
            std::string("phpEngine: Allowed memory size of ") + c.bytes + " bytes exhausted", 0),
        0u)
        << pane.entries[3];
    EXPECT_EQ(pane.entries[6], "  ... -> set before");
  }
  host.Stop();
}

// At memory exhaustion PHP drops every buffer. The host keeps what lies in buffers without a
// callback below any filtering one, and nothing that a filter would have changed.
TEST_F(CliMatchTest, MemoryExhaustionNeverBypassesAnOutputFilter) {
  if (!MemoryLimitEnforced()) GTEST_SKIP() << "no memory limit without PHP's allocator";
  struct Case {
    const char* how;
    const char* output;
  };
  for (const Case& c : {Case{"below", "  ... -> plain "}, Case{"filter", "  ... -> "}}) {
    SCOPED_TRACE(c.how);
    const std::vector<std::string> lines = Run("filtered_exhaustion", std::string("$how=") + c.how);
    ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0].rfind("phpEngine: Allowed memory size of 16777216 bytes exhausted", 0), 0u);
    EXPECT_EQ(lines[1], c.output);
    EXPECT_EQ(lines[3], "  ... -> set before");
  }
  ExpectDefaultRunWorks();
}

// A global that refers to a typed property is read back without a string ever reaching the
// property: the property keeps its type, the global becomes the string.
TEST_F(CliMatchTest, ATypedPropertyStaysTyped) {
  EXPECT_EQ(
      Run("typed_reference", ""),
      (std::vector<std::string>{"  ... -> integer 5 string 5", "Get $result ...", "  ... -> 5"}));
  ExpectDefaultRunWorks();
}

// The engine's ini settings are php-cli's -d: a script sees the same values, quoted the same
// way (a value that starts with "/" or "&"), expressions evaluated the same way.
TEST(IniSettingsTest, ScriptsSeeThemAsUnderPhpCliDashD) {
  const IniSettings settings = {{"precision", "5"},
                                {"include_path", "/tmp:/usr"},
                                {"user_agent", "kestrin agent"},
                                {"error_reporting", "E_ALL & ~E_NOTICE"},
                                {"date.timezone", "Europe/Berlin"},
                                {"arg_separator.output", "&amp;"}};
  RecordingPane pane;
  FunctionHost host(pane);
  host.PHPEngine().IniSettings = settings;
  host.Start();
  host.SetPhpDir(kFixtures);
  for (int run = 0; run < 2; ++run) {
    pane.entries.clear();
    host.Run("ini_values", "");
    ASSERT_GE(pane.entries.size(), 3u);
    EXPECT_EQ(pane.entries[2], "  ... -> " + PhpCliOutput("ini_values", settings));
  }
  host.Stop();
}

// A setting that cannot be one php.ini line fails the start, which names it.
TEST(IniSettingsTest, ASettingThatIsNoIniLineFailsTheStart) {
  for (const IniSettings& settings :
       {IniSettings{{"", "1"}}, IniSettings{{"a=b", "1"}}, IniSettings{{"precision", "5\nx=1"}},
        IniSettings{{"pre\ncision", "5"}}, IniSettings{{"precision", std::string("5\0", 2)}}}) {
    SCOPED_TRACE(settings[0].first);
    RecordingPane pane;
    FunctionHost host(pane);
    host.PHPEngine().IniSettings = settings;
    try {
      host.Start();
      ADD_FAILURE() << "the start did not fail";
    } catch (const std::exception& failure) {
      EXPECT_EQ(std::string(failure.what()), "Invalid ini setting " + settings[0].first);
    }
    EXPECT_FALSE(host.PHPEngine().EngineActive());
  }
}

// The comparisons that hold in both modes: in process, and isolated.
class CliMatchModesTest : public HostTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    isolated = GetParam();
    Start();
  }
};

INSTANTIATE_TEST_SUITE_P(Engine, CliMatchModesTest, ::testing::Bool(),
                         [](const auto& mode) { return ModeName(mode.param); });

// STDOUT and php://stdout are the run's output, past any output buffer, as php-cli's go
// straight to its descriptor; each line that php-cli writes to stderr is a log line of the run,
// a partial one included; STDIN is empty.
TEST_P(CliMatchModesTest, TheStandardStreamsAreOutputAndLogLines) {
  const RunnerResult cli = PhpCli("standard_streams");
  ASSERT_EQ(cli.ExitStatus(), 0) << cli.Shown();
  std::vector<std::string> expected;
  std::istringstream errors(cli.err);
  for (std::string line; std::getline(errors, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    expected.push_back("phpEngine: " + line);
  }
  expected.insert(expected.end(), {"  ... -> " + cli.out, "Get $result ...", "  ... -> done"});
  EXPECT_EQ(Run("standard_streams", ""), expected);
  // What the comparison rests on, spelled out.
  EXPECT_EQ(cli.out,
            "abc\n[past the buffer]buffered: \"\"\nvia php://stdout\nbool(false)\nstring(0) \"\"\n"
            "bool(true)\nstring(0) \"\"\nPHP STDIO wb php://stderr\n");
  EXPECT_EQ(cli.err,
            "first line\nsecond line\r\nthird part\nfrom php://stderr\nunfinishedafter the close\n"
            "last, without a line break\n");
  ExpectDefaultRunWorks();
}

// $result keeps every byte, zero bytes too, as the script held it (php-cli prints it after the
// script); the log shows every byte of it, as it shows the output's.
TEST_P(CliMatchModesTest, AResultKeepsEveryByte) {
  const PhpFile print_result("echo '|', $result;");
  const RunnerResult cli = PhpCli("zero_result", {{"auto_append_file", print_result.Path()}});
  EXPECT_EQ(cli.out, "x\0y|a\0b\0"s);
  TPHPScript& php = host.php();
  php.Variables.Clear();
  php.Variables.Add().Name = "result";
  const std::string output = php.RunFile(kFixtures + "zero_result.php");
  EXPECT_EQ(output + "|" + php.Variables[0].Value, cli.out);
  EXPECT_EQ(Run("zero_result", ""),
            (std::vector<std::string>{"  ... -> x\0y"s, "Get $result ...", "  ... -> a\0b\0"s}));
}

// The time limit as under php-cli: none, whatever php.ini says, unless -d (the engine's
// IniSettings) or the script sets one; the script component's MaxExecutionTime, when set, wins
// over both. A script that runs out of time ends with PHP's own diagnostic.
struct TimeLimitCase {
  std::string name;
  IniSettings settings;           // -d, and the engine's IniSettings
  std::string ini_file;           // php.ini's text (-c, the engine's IniPath); empty: none
  std::optional<int> time_limit;  // the script component's MaxExecutionTime; set: no php-cli
  std::string seconds;            // the loop's CPU seconds; empty: the fixture's 6
  std::string output;
};

// gtest shows a case by its name (not as its raw bytes).
void PrintTo(const TimeLimitCase& c, std::ostream* out) {
  *out << c.name;
}

constexpr char kOutOfTime[] = "Maximum execution time of 1 second exceeded";

const TimeLimitCase kTimeLimitCases[] = {
    {"DashD",
     {{"max_execution_time", "1"}},
     "",
     {},
     "",
     "limit 1\nended by: "s + kOutOfTime + "\n"},
    {"PhpIni", {}, "max_execution_time=1\n", {}, "0.2", "limit 0\nlooped\nended by: nothing\n"},
    {"None", {}, "", {}, "0.2", "limit 0\nlooped\nended by: nothing\n"},
    {"ScriptComponentNone",
     {{"max_execution_time", "1"}},
     "",
     0,
     "1.5",
     "limit 0\nlooped\nended by: nothing\n"},
    {"ScriptComponentOne", {}, "", 1, "", "limit 1\nended by: "s + kOutOfTime + "\n"},
};

class TimeLimitTest : public HostTest,
                      public ::testing::WithParamInterface<std::tuple<bool, TimeLimitCase>> {
 protected:
  void SetUp() override {
    isolated = std::get<0>(GetParam());
    const TimeLimitCase& c = std::get<1>(GetParam());
    host.PHPEngine().IniSettings = c.settings;
    if (!c.ini_file.empty()) {
      std::ofstream(ini_folder / "php.ini") << c.ini_file;
      host.PHPEngine().IniPath = ini_folder / "php.ini";
    }
    host.php().MaxExecutionTime = c.time_limit;
    Start();
  }

  TempDir ini_folder{"kestrin_time_limit"};
};

INSTANTIATE_TEST_SUITE_P(Engine, TimeLimitTest,
                         ::testing::Combine(::testing::Bool(),
                                            ::testing::ValuesIn(kTimeLimitCases)),
                         [](const auto& instance) {
                           return std::get<1>(instance.param).name +
                                  ModeName(std::get<0>(instance.param));
                         });

TEST_P(TimeLimitTest, TheIniValueHoldsUnlessTheScriptComponentSetsOne) {
  const TimeLimitCase& c = std::get<1>(GetParam());
  const bool out_of_time = c.output.find(kOutOfTime) != std::string::npos;
  const std::vector<std::string> lines =
      Run("time_limit_ini", c.seconds.empty() ? "" : "$seconds=" + c.seconds);
  ASSERT_EQ(lines.size(), out_of_time ? 4u : 3u) << ::testing::PrintToString(lines);
  if (out_of_time) {
    EXPECT_EQ(lines[0].rfind("phpEngine: "s + kOutOfTime + " at line ", 0), 0u) << lines[0];
  }
  EXPECT_EQ(lines[lines.size() - 3], "  ... -> " + c.output);
  EXPECT_EQ(lines.back(), "  ... -> set before");
  if (!c.time_limit) {
    const PhpFile seconds("$seconds = '" + c.seconds + "';");
    IniSettings settings = c.settings;
    if (!c.seconds.empty()) settings.emplace_back("auto_prepend_file", seconds.Path());
    std::vector<std::string> options;
    if (!c.ini_file.empty()) options = {"-c", ini_folder / "php.ini"};
    EXPECT_EQ(PhpCli("time_limit_ini", settings, options).out, c.output);
  }
  ExpectDefaultRunWorks();
}

// opcache.restrict_api refuses OPcache's API to scripts outside the path it names, as under
// php-cli; runs go on, each function compiled once and revalidated at every run, so that an
// edit shows at the next run. A function inside that path may use the API (its hits say the
// cache served it).
class RestrictedApiTest : public HostTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    isolated = GetParam();
    host.PHPEngine().IniSettings = {{"opcache.restrict_api", folder.Path() + "/"}};
    Start();
    ASSERT_EQ(chmod(folder.Path().c_str(), 0755), 0);
    host.SetPhpDir(folder.Path() + "/");
  }

  TempDir folder{"kestrin_restricted"};
};

INSTANTIATE_TEST_SUITE_P(Engine, RestrictedApiTest, ::testing::Bool(),
                         [](const auto& mode) { return ModeName(mode.param); });

TEST_P(RestrictedApiTest, RunsWorkAndAnEditShowsAtTheNextRun) {
#ifdef KESTRIN_TEST_ASAN
  GTEST_SKIP() << "needs Debian's OPcache, which the address sanitizer keeps out";
#endif
  const std::string path = folder / "function.php";
  struct Step {
    std::string text;  // empty: the file is left as it is
    int age;
    std::string first_line;
  };
  for (const Step& step : std::vector<Step>{
           {"one", 60, "  ... -> one kestrin kestrin hits 0"},
           {"", 0, "  ... -> one kestrin kestrin hits 1"},
           {"two", 30, "  ... -> two kestrin kestrin hits 0"},
           {"owt", 20, "  ... -> owt kestrin kestrin hits 0"},  // the same size
           {"", 0, "  ... -> owt kestrin kestrin hits 1"},
       }) {
    SCOPED_TRACE(step.first_line);
    if (!step.text.empty()) WriteCountedFunction(path, step.text, step.age);
    const std::vector<std::string> lines = Run("function");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], step.first_line);
  }
  host.SetPhpDir(kFixtures);
  const std::string refused = PhpCliOutput(
      "opcache_restricted", {{"opcache.enable_cli", "1"}, {"opcache.restrict_api", folder.Path()}});
  EXPECT_EQ(refused,
            "warning: Zend OPcache API is restricted by \"restrict_api\" configuration directive\n"
            "bool(false)\n");
  EXPECT_EQ(
      Run("opcache_restricted", ""),
      (std::vector<std::string>{"  ... -> " + refused, "Get $result ...", "  ... -> went on"}));
  ExpectDefaultRunWorks();
}

}  // namespace
}  // namespace kestrin::testing
