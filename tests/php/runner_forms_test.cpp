// kestrin_run's forms of output as a whole process: the log entry by entry, --raw, --json, and
// what -d, --version and --help give.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "php_engine.h"
#include "runner_process.h"
#include "scope_guard.h"
#include "temp_dir.h"

namespace kestrin::testing {
namespace {

using Json = nlohmann::json;
using namespace std::string_literals;

// The JSON objects of stdout, one a line; a line that is not one fails the test.
std::vector<Json> JsonLines(const std::string& text) {
  std::vector<Json> objects;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const Json object = Json::parse(line, nullptr, false);
    EXPECT_TRUE(object.is_object()) << "not a JSON object: " << line;
    objects.push_back(object);
  }
  return objects;
}

std::string Joined(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& arg : args) text += arg + " ";
  return text;
}

// php-cli's stdout for a fixture, with the options given before it.
std::string PhpCliOutput(std::vector<std::string> options, const std::string& fixture) {
  std::vector<std::string> words = {KESTRIN_PHP_CLI};
  words.insert(words.end(), options.begin(), options.end());
  words.insert(words.end(), {"-f", kFixtures + fixture + ".php"});
  return RunProcess(std::move(words)).out;
}

// The runner that dies in its third run has handed every entry, output or record of the two
// runs before to the file already, in each form.
TEST(RunnerFormsTest, EveryEntryReachesAFileBeforeTheProcessDies) {
  struct Case {
    std::vector<std::string> options;
    std::string out;  // with C for the counter file
  };
  auto run_log = [](int run) {
    return "Append variables...\n  $counter = C\nExecute ...\n  ... -> run " + std::to_string(run) +
           "\n\nGet $result ...\n  ... -> " + std::to_string(run) + "\n";
  };
  for (const Case& c : std::vector<Case>{
           {{},
            "phpEngine: startup\n" + run_log(1) + run_log(2) +
                "Append variables...\n  $counter = C\nExecute ...\n"},
           {{"--raw"}, "run 1\nrun 2\n"},
           {{"--json"}, ""},
       }) {
    SCOPED_TRACE(Joined(c.options));
    TempDir dir("kestrin_runner");
    const std::string counter = dir / "counter";
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"--repeat", "3", "third_run_kills", "$counter=" + counter});
    const RunnerResult run = RunRunner(args);
    ASSERT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGKILL) << run.Shown();
    if (c.options == std::vector<std::string>{"--json"}) {
      const std::vector<Json> runs = JsonLines(run.out);
      ASSERT_EQ(runs.size(), 2u) << run.out;
      EXPECT_EQ(runs[0]["result"], "1");
      EXPECT_EQ(runs[1]["result"], "2");
      continue;
    }
    std::string expected = c.out;
    for (std::size_t at = 0; (at = expected.find("$counter = C", at)) != std::string::npos;) {
      expected.replace(at + 11, 1, counter);
      at += 11 + counter.size();
    }
    EXPECT_EQ(run.out, expected);
  }
}

// --raw writes the output as the script prints it: what came before a blocked system() is on
// stdout while the run is still on, in both modes; a stop then ends the run, and the runner (in
// process once the command is over: the stop interrupts the script, not what it waits for).
TEST(RunnerFormsTest, RawWritesTheOutputAsItComes) {
  for (const bool isolate : {false, true}) {
    SCOPED_TRACE(isolate ? "isolated" : "in process");
    TempDir dir("kestrin_runner");
    std::vector<std::string> args = {"--raw", "streamed", isolate ? "$wait=30" : "$wait=3"};
    if (isolate) args.insert(args.begin(), "--isolate");
    const pid_t child = StartRunner(args, dir / "out", dir / "err");
    ASSERT_GT(child, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ReadFile(dir / "out") != "first\nsecond\n" &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "the run ended before its output came";
    EXPECT_EQ(ReadFile(dir / "out"), "first\nsecond\n");
    kill(child, SIGTERM);
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM);
    EXPECT_EQ(ReadFile(dir / "out"), "first\nsecond\n");
    killpg(child, SIGKILL);  // the sleep, if the stop left it
  }
}

// --raw: stdout holds exactly the bytes of each run's output, zero bytes and invalid UTF-8
// included, and stderr holds the run log that the plain form writes to stdout.
TEST(RunnerFormsTest, RawGivesTheOutputsBytesAndTheLogOnStderr) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  for (const Case& c : std::vector<Case>{
           {{"bytes", "$v=1"}, "a\0b\xff\xfe|31|31"s},
           {{"--repeat", "2", "default"}, "x=1, y=2, z=3x=1, y=2, z=3"},
           {{"warning_line3"}, "printed before\n"},
           {{"no_such"}, ""},
           {{"--repeat", "0", "default"}, ""},
       }) {
    SCOPED_TRACE(Joined(c.args));
    std::vector<std::string> args = {"--raw"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunnerResult raw = RunRunner(args);
    const RunnerResult plain = RunRunner(c.args);
    ASSERT_TRUE(raw.Exited()) << raw.Shown();
    EXPECT_EQ(raw.out, c.out);
    EXPECT_EQ(raw.err, plain.out + plain.err);
    EXPECT_EQ(raw.ExitStatus(), plain.ExitStatus());
  }
}

// --json: one object per run and line, parsed back here. Each case names the fields it pins;
// every object has them all.
TEST(RunnerFormsTest, JsonGivesOneRecordPerRun) {
  struct Diagnostic {
    std::string type;
    std::string message_start;
    int line;
  };
  struct Case {
    std::vector<std::string> args;
    Json fields;
    std::vector<Diagnostic> diagnostics;
    double min_duration_ms = 0;  // the script's own run takes at least this long
  };
  const Json default_variables =
      Json::parse(R"([{"name":"result","value":""},{"name":"x","value":"1"},)"
                  R"({"name":"y","value":"2"},{"name":"z","value":"3"}])");
  for (const Case& c : std::vector<Case>{
           {{"default"},
            {{"function", "default"},
             {"script", kFixtures + "default.php"},
             {"variables", default_variables},
             {"output", "x=1, y=2, z=3"},
             {"result", "6"},
             {"engine_lines", Json::array()},
             {"failure", nullptr},
             {"report", nullptr},
             {"ended", "clean"}},
            {}},
           {{" default ", "$a=x; b; $$c = 2"},
            {{"function", " default "},
             {"script", kFixtures + "default.php"},
             {"variables", Json::parse(R"([{"name":"result","value":""},)"
                                       R"({"name":"a","value":"x"},{"name":"$c","value":"2"}])")},
             {"output", ""},
             {"ended", "diagnostic"}},
            {{"E_WARNING", "Undefined variable $x", 3}}},
           {{"warning_line3"},
            {{"output", "printed before\n"},
             {"result", "before the warning"},
             {"engine_lines",
              {"phpEngine: file_get_contents(/no/such/file): Failed to open "
               "stream: No such file or directory at line 3"}},
             {"ended", "diagnostic"}},
            {{"E_WARNING", "file_get_contents(/no/such/file): Failed to open stream", 3}}},
           {{"uncaught_exception"},
            {{"output", "before the exception\n"},
             {"result", "set before"},
             {"ended", "diagnostic"}},
            {{"E_ERROR", "Uncaught RuntimeException: boom", 4}}},
           {{"parse_error"},
            {{"output", ""}, {"result", ""}, {"ended", "diagnostic"}},
            {{"E_PARSE", "syntax error", 3}}},
           {{"error_log"},
            {{"engine_lines", {"phpEngine: a line for the log"}},
             {"diagnostics", Json::array()},
             {"ended", "clean"}},
            {}},
           {{"no_such"},
            {{"output", nullptr},
             {"result", nullptr},
             {"failure", "File " + kFixtures + "no_such.php does not exists"},
             {"ended", "failure"}},
            {}},
           {{"bytes", "$v=1"},
            {{"output", "YQBi//58MzF8MzE="},
             {"output_base64", true},
             {"result", "cv9zAHQ="},
             {"result_base64", true},
             {"ended", "clean"}},
            {}},
           {{"sleeps", ""}, {{"result", "slept"}, {"ended", "clean"}}, {}, 200},
           // A diagnostic and a failure line: the failure is what ended it.
           {{"--isolate", "warning_then_end", ""},
            {{"output", nullptr},
             {"result", nullptr},
             {"failure", "The PHP process ended: killed by signal 9 (SIGKILL)"},
             {"ended", "failure"}},
            {{"E_WARNING", "Undefined variable $undefined", 7}}},
           // Valid UTF-8 but for its zero bytes: base64 all the same.
           {{"zero_result"},
            {{"output", "eAB5"},
             {"output_base64", true},
             {"result", "YQBiAA=="},
             {"result_base64", true},
             {"ended", "clean"}},
            {}},
           // php://stdout is the run's output, never a line of stdout of its own.
           {{"standard_streams"},
            {{"output",
              "abc\n[past the buffer]buffered: \"\"\nvia php://stdout\nbool(false)\nstring(0) "
              "\"\"\nbool(true)\nstring(0) \"\"\nPHP STDIO wb php://stderr\n"},
             {"engine_lines",
              {"phpEngine: first line", "phpEngine: second line", "phpEngine: third part",
               "phpEngine: from php://stderr", "phpEngine: unfinishedafter the close",
               "phpEngine: last, without a line break"}},
             {"ended", "clean"}},
            {}},
       }) {
    SCOPED_TRACE(Joined(c.args));
    std::vector<std::string> args = {"--json", "--repeat", "2"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunnerResult run = RunRunner(args);
    ASSERT_TRUE(run.Exited()) << run.Shown();
    EXPECT_EQ(run.ExitStatus(), c.fields["ended"] == "clean" ? 0 : 1);
    const std::vector<Json> runs = JsonLines(run.out);
    ASSERT_EQ(runs.size(), 2u) << run.out;
    EXPECT_EQ(
        runs[0],
        runs[1].patch(
            {{{"op", "replace"}, {"path", "/duration_ms"}, {"value", runs[0]["duration_ms"]}},
             {{"op", "replace"}, {"path", "/peak_memory"}, {"value", runs[0]["peak_memory"]}}}))
        << "two runs of one function differ beyond their measures";
    const Json& record = runs[0];
    for (const char* key :
         {"function", "script", "variables", "output", "result", "engine_lines", "diagnostics",
          "failure", "report", "ended", "duration_ms", "peak_memory"}) {
      EXPECT_TRUE(record.contains(key)) << key;
    }
    for (const auto& [key, value] : c.fields.items()) {
      EXPECT_EQ(record[key], value) << key;
    }
    EXPECT_TRUE(record["duration_ms"].is_number() && record["duration_ms"] >= c.min_duration_ms)
        << record["duration_ms"];
    EXPECT_TRUE(record["peak_memory"].is_number_unsigned());
    // Without PHP's allocator there are no memory statistics.
    if (!record["output"].is_null() && MemoryLimitEnforced()) {
      EXPECT_GT(record["peak_memory"], 0);
    }
    ASSERT_EQ(record["diagnostics"].size(), c.diagnostics.size()) << record["diagnostics"];
    for (std::size_t i = 0; i < c.diagnostics.size(); ++i) {
      const Json& diagnostic = record["diagnostics"][i];
      EXPECT_EQ(diagnostic["type"], c.diagnostics[i].type);
      EXPECT_EQ(diagnostic["line"], c.diagnostics[i].line);
      EXPECT_EQ(diagnostic["file"], record["script"]);
      EXPECT_EQ(diagnostic["message"].get<std::string>().rfind(c.diagnostics[i].message_start, 0),
                0u)
          << diagnostic["message"];
    }
  }
}

// -d sets an ini entry for every run as php -d does: a value that starts with a letter or a
// digit is read as ini text (";" starts a comment), any other is taken whole, none means "1",
// and the last one given wins.
TEST(RunnerFormsTest, DashDAndDashNSetIniEntriesAsPhpCliDoes) {
  struct Case {
    std::vector<std::string> options;
    std::string fixture;
  };
  for (const Case& c : std::vector<Case>{
           {{"-d", "precision=5"}, "ini_values"},
           {{"-dprecision=7"}, "ini_values"},
           {{"-d", "user_agent=a b;c"}, "ini_values"},
           {{"-d", "user_agent=;x y"}, "ini_values"},
           {{"-d", "user_agent=\"q;r\""}, "ini_values"},
           {{"-d", "user_agent="}, "ini_values"},
           {{"-d", "user_agent"}, "ini_values"},
           {{"-d", "precision=5", "-d", "precision=9", "-d", "arg_separator.output=&amp;"},
            "ini_values"},
           // No php.ini and no scanned folder: nothing that Debian's ini files load or set.
           {{"-n"}, "ini_files"},
           {{"-n", "-d", "precision=5"}, "ini_files"},
       }) {
    SCOPED_TRACE(Joined(c.options));
    const std::string expected = PhpCliOutput(c.options, c.fixture);
    ASSERT_NE(expected, "");
    // In the runner's own process, and in the engine process's children.
    for (const bool isolate : {false, true}) {
      std::vector<std::string> args = c.options;
      if (isolate) args.push_back("--isolate");
      args.insert(args.end(), {"--raw", "--repeat", "2", c.fixture});
      const RunnerResult run = RunRunner(args);
      EXPECT_EQ(run.ExitStatus(), 0) << run.Shown();
      EXPECT_EQ(run.out, expected + expected) << (isolate ? "isolated" : "in process");
    }
  }
}

// An isolated run's record has the peak memory of its child's request.
TEST(RunnerFormsTest, JsonOfAnIsolatedRunHasItsPeakMemory) {
  if (!MemoryLimitEnforced()) GTEST_SKIP() << "no memory statistics without PHP's allocator";
  const RunnerResult run = RunRunner({"--isolate", "--json", "default"});
  ASSERT_EQ(run.ExitStatus(), 0) << run.Shown();
  const Json record = Json::parse(run.out);
  EXPECT_EQ(record["output"], "x=1, y=2, z=3");
  EXPECT_GT(record["peak_memory"], 0);
}

// The bytes of base64 text.
std::string FromBase64(const std::string& text) {
  static const std::string kDigits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::array<std::uint32_t, 256> values{};
  for (std::size_t i = 0; i < kDigits.size(); ++i) {
    values[static_cast<unsigned char>(kDigits[i])] = static_cast<std::uint32_t>(i);
  }
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3);
  std::uint32_t group = 0;
  int bits = 0;
  for (const char digit : text) {
    if (digit == '=') break;
    group = group << 6 | values[static_cast<unsigned char>(digit)];
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes += static_cast<char>((group >> bits) & 0xFF);
    }
  }
  return bytes;
}

// An output past what the host keeps in memory, read from its file for --json in pieces, and
// one in memory: the record holds every byte --raw gives, as text across the pieces' ends or
// as base64 where it is not well-formed UTF-8, and the line is exactly the record's own JSON
// text, as the JSON library writes it.
TEST(RunnerFormsTest, JsonOfAnOutputKeptOnDiskIsExact) {
  struct Case {
    std::string end;
    bool base64;
    std::string blocks = "16";  // of 1.3 MB; one stays in memory
  };
  // stdout of the runner with these options; the log on stderr (the output again) is not read.
  auto stdout_of = [](std::vector<std::string> args) {
    TempDir dir("kestrin_runner");
    const pid_t child = StartRunner(args, dir / "out", "/dev/null");
    int status = -1;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return ReadFile(dir / "out");
  };
  for (const Case& c : std::vector<Case>{{"", false},
                                         {"zero", true},
                                         {"invalid", true},
                                         {"", false, "1"},
                                         {"surrogate", true, "1"},
                                         {"overlong", true, "1"}}) {
    SCOPED_TRACE(c.end + ", blocks " + c.blocks);
    const std::string variables = "$end=" + c.end + "; $blocks=" + c.blocks;
    const std::string raw = stdout_of({"--raw", "large_text_output", variables});
    ASSERT_GT(raw.size(), c.blocks == "16" ? std::size_t{16} << 20 : std::size_t{1} << 20);
    const std::string json = stdout_of({"--json", "large_text_output", variables});
    ASSERT_FALSE(json.empty());
    ASSERT_EQ(json.back(), '\n');
    const std::string line = json.substr(0, json.size() - 1);
    const Json record = Json::parse(line, nullptr, false);
    ASSERT_TRUE(record.is_object());
    EXPECT_TRUE(record.dump() == line) << "not the record's own JSON text";
    EXPECT_EQ(record.contains("output_base64"), c.base64);
    const std::string output = record["output"].get<std::string>();
    EXPECT_TRUE(c.base64 ? FromBase64(output) == raw : output == raw);
    EXPECT_EQ(record["result"], "written");
  }
}

// Stdout that takes nothing (a full disk): in each form the runner says so in one line on
// stderr, starts no further run and exits with 1; an output kept in its file as well.
TEST(RunnerFormsTest, StdoutThatCannotBeWrittenFailsTheRunner) {
  struct Case {
    std::vector<std::string> args;
    std::size_t log_runs;  // runs whose log is on stderr
  };
  const std::string large = "$end=; $blocks=16";
  const Case cases[] = {
      {{"--repeat", "3", "default"}, 0},
      {{"--repeat", "3", "large_text_output", large}, 0},
      {{"--raw", "--repeat", "3", "default"}, 1},
      {{"--json", "--repeat", "3", "default"}, 1},
      {{"--json", "--repeat", "3", "large_text_output", large}, 1},
  };
  const std::string line = "kestrin_run: cannot write standard output: No space left on device";
  for (const Case& c : cases) {
    SCOPED_TRACE(Joined(c.args));
    TempDir dir("kestrin_runner");
    const pid_t child = StartRunner(c.args, "/dev/full", dir / "err");
    ASSERT_GT(child, 0);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    const std::string err = ReadOwnLines(dir / "err");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << err;
    std::istringstream lines(err);
    std::size_t said = 0, runs = 0;
    for (std::string entry; std::getline(lines, entry);) {
      if (entry.starts_with("kestrin_run: ")) {
        EXPECT_EQ(entry, line);
        ++said;
      }
      if (entry == "Execute ...") ++runs;
    }
    EXPECT_EQ(said, 1u) << err.substr(0, 2000);
    EXPECT_EQ(runs, c.log_runs);
  }
}

// Without the runtime the runner reports the failed start as the window's error report does,
// with its period, runs nothing and exits with 1, in process and isolated.
TEST(RunnerFormsTest, AMissingRuntimeIsReportedWithThePeriodRule) {
  setenv("LD_PRELOAD", KESTRIN_WITHOUT_PHP_RUNTIME, 1);
  const ScopeGuard restore([] { unsetenv("LD_PRELOAD"); });
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"default"}, {"--isolate", "default"}, {"--json", "default"}}) {
    SCOPED_TRACE(Joined(args));
    const RunnerResult run = RunRunner(args);
    EXPECT_EQ(run.ExitStatus(), 1) << run.Shown();
    const std::string report = std::string(TPHPEngine::LibraryName()) + " not found.";
    EXPECT_EQ(run.err.substr(0, run.err.find('\n')), report) << run.Shown();
    if (args.front() == "--json") {
      // The run ran nothing: its record says why, as reported.
      const std::vector<Json> records = JsonLines(run.out);
      ASSERT_EQ(records.size(), 1u) << run.Shown();
      EXPECT_EQ(records[0]["ended"], "report");
      EXPECT_EQ(records[0]["report"], report);
    }
  }
}

// --version: ours, and the version of the runtime that the runner loads, as php-cli of the same
// runtime reports it.
TEST(RunnerFormsTest, VersionNamesOursAndTheRuntimes) {
  const std::string php_version = RunProcess({KESTRIN_PHP_CLI, "-r", "echo PHP_VERSION;"}).out;
  ASSERT_NE(php_version, "");
  const RunnerResult run = RunRunner({"--version"});
  EXPECT_EQ(run.ExitStatus(), 0) << run.Shown();
  EXPECT_EQ(run.out, "kestrin_run " KESTRIN_PROJECT_VERSION "\nPHP " + php_version + " (" +
                         TPHPEngine::LibraryName() + ")\n");
}

// --help and -h print the whole usage on stdout: every option, the variable line, the exit
// statuses and the folder where the functions are found.
TEST(RunnerFormsTest, HelpMentionsEveryOption) {
  const std::string functions =
      std::filesystem::canonical(KESTRIN_RUN).parent_path().string() + "/php/";
  for (const char* option : {"--help", "-h"}) {
    SCOPED_TRACE(option);
    const RunnerResult run = RunRunner({option, "no_such"});
    EXPECT_EQ(run.ExitStatus(), 0);
    EXPECT_EQ(run.err, "");
    for (const std::string& mention :
         {"--php-dir DIR"s, "--vars-file FILE"s, "--NAME=VALUE"s, "--repeat N"s, "-n "s,
          "-d NAME[=VALUE]"s, "--raw"s, "--json"s, "-h, --help"s, "--version"s, "  --  "s,
          "FUNCTION"s, "VARIABLES"s, "NAME=VALUE"s, "Exit status: 0"s, "1 when a run failed"s,
          "2 for a usage error"s, functions}) {
      EXPECT_NE(run.out.find(mention), std::string::npos) << mention << "\n" << run.out;
    }
  }
}

// GNU long options: --NAME=VALUE as --NAME VALUE, options after the arguments, abbreviations;
// and the usage errors they can give.
TEST(RunnerFormsTest, OptionsAreReadAsGnuLongOptions) {
  struct Case {
    std::vector<std::string> args;  // after kestrin_run, without the fixtures' --php-dir
    int status;
    std::string line;  // a line of stdout, or the first of stderr on a usage error
  };
  const std::string fixtures = kFixtures.substr(0, kFixtures.size() - 1);
  for (const Case& c : std::vector<Case>{
           {{"--php-dir=" + fixtures, "default"}, 0, "  ... -> x=1, y=2, z=3"},
           {{"--php-dir", fixtures, "default"}, 0, "  ... -> x=1, y=2, z=3"},
           {{"default", "--php-dir=" + fixtures}, 0, "  ... -> x=1, y=2, z=3"},
           {{"--php-dir=" + fixtures, "--repeat=2", "--json", "default"}, 0, ""},
           {{"--php-d=" + fixtures, "--rep", "2", "--json", "default"}, 0, ""},
           {{"--php-dir=" + fixtures, "-dprecision=3", "default"}, 0, "  ... -> x=1, y=2, z=3"},
           {{"--php-dir"}, 2, "kestrin_run: --php-dir needs a value"},
           {{"--repeat=x"}, 2, "kestrin_run: --repeat needs a count of 0 or more"},
           {{"--json=1"}, 2, "kestrin_run: --json takes no value"},
           {{"--help=1"}, 2, "kestrin_run: --help takes no value"},
           {{"--bogus=1"}, 2, "kestrin_run: unknown option --bogus=1"},
           {{"-x"}, 2, "kestrin_run: unknown option -x"},
           {{"--vars-file"}, 2, "kestrin_run: --vars-file needs a value"},
       }) {
    SCOPED_TRACE(Joined(c.args));
    std::vector<std::string> words = {KESTRIN_RUN};
    words.insert(words.end(), c.args.begin(), c.args.end());
    const RunnerResult run = RunProcess(words);
    EXPECT_EQ(run.ExitStatus(), c.status) << run.Shown();
    if (c.status == 2) {
      EXPECT_EQ(run.err.substr(0, run.err.find('\n')), c.line) << run.Shown();
    } else if (c.line.empty()) {
      EXPECT_EQ(JsonLines(run.out).size(), 2u) << run.Shown();
    } else {
      EXPECT_NE(run.out.find("\n" + c.line + "\n"), std::string::npos) << run.Shown();
    }
  }
}

// --vars-file gives the variable line from a file or standard input, however long: here longer
// than one string of the command line may be.
TEST(RunnerFormsTest, VarsFileGivesALineOfAnyLength) {
  TempDir dir("kestrin_vars_file");
  const std::string line = "$text=" + std::string(200 * 1024, 'v') + "; $after=1";
  std::ofstream(dir / "vars", std::ios::binary) << line << "\n";
  for (const std::string& how : {"file"s, "stdin"s}) {
    SCOPED_TRACE(how);
    const std::string runner = KESTRIN_RUN + " --php-dir "s + kFixtures + " --vars-file " +
                               (how == "file" ? dir / "vars" : "- < " + dir / "vars") + " length";
    const RunnerResult run = RunProcess({"/bin/sh", "-c", runner});
    EXPECT_EQ(run.ExitStatus(), 0) << run.err;
    EXPECT_NE(run.out.find("\n  $after = 1\n"), std::string::npos);
    EXPECT_NE(run.out.find("\n  ... -> text: 999, after: 1\n"), std::string::npos)
        << run.out.substr(run.out.size() - 200);
  }
  const RunnerResult both = RunRunner({"--vars-file", dir / "vars", "length", "$x=1"});
  EXPECT_EQ(both.ExitStatus(), 2);
  EXPECT_EQ(both.err.substr(0, both.err.find('\n')),
            "kestrin_run: VARIABLES and --vars-file exclude each other");
  const RunnerResult missing = RunRunner({"--vars-file", dir / "missing", "length"});
  EXPECT_EQ(missing.ExitStatus(), 2);
  EXPECT_EQ(missing.err.substr(0, missing.err.find('\n')),
            "kestrin_run: cannot read " + dir / "missing" + ": No such file or directory");
}

}  // namespace
}  // namespace kestrin::testing
