// What a script sees in the host against what php-cli shows for the same script: the output
// layer, headers, memory_limit values; and where the host must differ (its memory ceiling, the
// read-back, memory exhaustion), that it never lets through what PHP itself would not.

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <string>
#include <utility>
#include <vector>

#include "host_test.h"

namespace kestrin::testing {
namespace {

using IniSettings = std::vector<std::pair<std::string, std::string>>;

// The standard output of php-cli running the fixture with these -d settings, diagnostics
// neither shown nor logged (the fixtures collect their own warnings).
std::string PhpCliOutput(const std::string& function, const IniSettings& settings = {}) {
  std::string command = std::string(KESTRIN_PHP_CLI) + " -d display_errors=0 -d log_errors=0";
  for (const auto& [name, value] : settings) command += " -d '" + name + "=" + value + "'";
  command += " -f " + kFixtures + function + ".php";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "(php-cli did not start)";
  std::string output;
  char chunk[4096];
  size_t read = 0;
  while ((read = fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, read);
  const int status = pclose(pipe);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) output += "(php-cli failed)";
  return output;
}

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

}  // namespace
}  // namespace kestrin::testing
