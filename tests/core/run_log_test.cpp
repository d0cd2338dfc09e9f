// The run log's own rules, over a pane that wraps at a fixed number of characters.

#include "run_log.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "failure.h"
#include "wrapping_pane.h"

namespace kestrin {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

// Both ways of dropping the oldest lines: the rule as written, and at once.
constexpr WrappingPane::Cut kCuts[] = {WrappingPane::Cut::kLineByLine, WrappingPane::Cut::kAtOnce};

TEST(RunLog, CapKeepsTheNewestLines) {
  struct Case {
    const char* what;
    int entries;
    // A captureless lambda converts to this pointer, so a case makes its entries by index instead
    // of holding a thousand strings.
    std::string (*entry)(int index);
    std::string first_line;
    std::string last_line;
  };
  const Case cases[] = {
      {"1000 one-line entries keep all", 1000, [](int i) { return std::to_string(i); }, "0", "999"},
      {"the 1001st drops exactly the oldest", 1001, [](int i) { return std::to_string(i); }, "1",
       "1000"},
      {"a three-line entry drops three lines", 1000,
       [](int i) { return i == 999 ? std::string("a\r\nb\r\nc") : std::to_string(i); }, "2", "c"},
      {"a wide entry is cut inside, at the display line", 1000,
       [](int i) { return i == 0 ? std::string(25, 'w') : std::to_string(i); }, "wwwww", "999"},
  };
  // Both ways of cutting must leave the same lines. The wide entry wraps at 10 into 10, 10 and 5
  // characters, so with the 999 others there are 1002 lines; two go and "wwwww" is left in front.
  for (const WrappingPane::Cut cut : kCuts) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      WrappingPane pane(10, cut);
      RunLog log(pane);
      for (int i = 0; i < c.entries; ++i) log.AddLog(c.entry(i));
      // Asserted, not expected: front() and back() on an empty vector are undefined.
      ASSERT_EQ(pane.lines.size(), static_cast<std::size_t>(MaxLogLines));
      EXPECT_EQ(pane.lines.front(), c.first_line);
      EXPECT_EQ(pane.lines.back(), c.last_line);
    }
  }
}

TEST(RunLog, EntryLongerThanTheCapKeepsItsTail) {
  std::string entry;
  // The break goes before each number but the first, so the entry has exactly 2500 lines and no
  // empty last one. With "before" that makes 2501: 1501 go, namely "before" and 0 to 1499.
  for (int i = 0; i < 2500; ++i) entry += (i ? "\r\n" : "") + std::to_string(i);
  for (const WrappingPane::Cut cut : kCuts) {
    WrappingPane pane(80, cut);
    RunLog log(pane);
    log.AddLog("before");
    log.AddLog(entry);
    ASSERT_EQ(pane.lines.size(), static_cast<std::size_t>(MaxLogLines));
    EXPECT_EQ(pane.lines.front(), "1500");
    EXPECT_EQ(pane.lines.back(), "2499");
  }
}

TEST(RunLog, EntriesAreShownWithEveryByteAfterAZeroByte) {
  WrappingPane pane(80);
  RunLog log(pane);
  log.AddLog("");
  // The length, 5 + 1 + 10 = 16, is given because a string built from the bare literal would end
  // at the zero byte.
  log.AddLog(std::string("shown\0also shown", 16));
  log.AddLog("next");
  EXPECT_EQ(pane.lines, (std::vector<std::string>{"", "shown\0also shown"s, "next"}));
}

// A zero byte cuts nothing: an entry keeps every byte after it, in a "%s" argument, a plain
// entry and the format itself.
TEST(RunLog, EntriesKeepEveryByteAfterAZeroByte) {
  struct Case {
    const char* what;
    std::string text;
  };
  const Case cases[] = {
      {"no zero byte", "abc"},    {"empty", ""},
      {"at the start", "\0abc"s}, {"in the middle", "a\0bc"s},
      {"at the end", "abc\0"s},   {"two", "a\0b\0c"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WrappingPane pane(80);
    RunLog log(pane);
    log.AddLogFmt("> %s <", {c.text});
    log.AddLog("> " + c.text + " <");
    const std::string shown = "> " + c.text + " <";
    EXPECT_EQ(pane.lines, (std::vector<std::string>{shown, shown}));
  }
  WrappingPane pane(80);
  RunLog log(pane);
  // The sv suffix carries the length; read as a C string, the format would end after "a" and leave
  // the argument without a conversion.
  log.AddLogFmt("a\0%s"sv, {"b"});
  EXPECT_EQ(pane.lines, std::vector<std::string>{"a\0b"s});
}

TEST(RunLog, AFailedAppendReachesTheCallerAndTheLogGoesOn) {
  WrappingPane pane(80);
  RunLog log(pane);
  pane.fail_next_append = true;
  EXPECT_THROW(log.AddLog("lost"), std::runtime_error);
  pane.fail_next_append = false;
  // The failed entry must leave neither text nor a blank line, so "next" is the only line.
  log.AddLog("next");
  EXPECT_EQ(pane.lines, std::vector<std::string>{"next"});
}

TEST(FormatLog, SubstitutesStringsAndIntegers) {
  const std::string long_text(5000, 'v');
  EXPECT_EQ(FormatLog("  $%s = %s", {"x", "1"}), "  $x = 1");
  EXPECT_EQ(FormatLog("phpEngine: %s at line %d", {"oops", std::int64_t{-3}}),
            "phpEngine: oops at line -3");
  EXPECT_EQ(FormatLog("100%% %s", {"done"}), "100% done");
  EXPECT_EQ(FormatLog("  ... -> %s", {long_text}), "  ... -> " + long_text);
  EXPECT_EQ(FormatLog("%s", {std::string_view("a\0b", 3)}), std::string("a\0b", 3));
  EXPECT_EQ(
      FormatLog("%d %d %d", {std::int64_t{INT64_MIN}, std::int64_t{0}, std::int64_t{INT64_MAX}}),
      "-9223372036854775808 0 9223372036854775807");
  // More conversions than most formats have.
  EXPECT_EQ(FormatLog("%d%d %d %d %d %s", {std::int64_t{1}, std::int64_t{2}, std::int64_t{3},
                                           std::int64_t{4}, std::int64_t{5}, "six"}),
            "12 3 4 5 six");
  // Read left to right: %% gives %, %s gives a, three %% pairs give %%%, then come a space, b and
  // a last %.
  EXPECT_EQ(FormatLog("%%%s%%%%%% %s%%", {"a", "b"}), "%a%%% b%");
}

// In order: an argument missing, a string for %d, an integer for %s, an unknown conversion, and a
// percent sign with nothing after it. Each throws instead of returning partial text.
TEST(FormatLog, FormatsThatDoNotFitTheirArgumentsFail) {
  EXPECT_THROW(FormatLog("%s %s", {"one"}), Failure);
  EXPECT_THROW(FormatLog("%d", {"text"}), Failure);
  EXPECT_THROW(FormatLog("%s", {std::int64_t{1}}), Failure);
  EXPECT_THROW(FormatLog("%x", {std::int64_t{1}}), Failure);
  EXPECT_THROW(FormatLog("trailing %", {}), Failure);
}

// The last character decides: "/" is 0x2F, one above "." at 0x2E, and gets a period, while "!" at
// 0x21 is below it and does not. An empty text has no last character and stays empty.
TEST(ReportText, AppendsAPeriodAfterCharactersThatSortAfterIt) {
  EXPECT_EQ(ReportText("libphp8.2.so not found"), "libphp8.2.so not found.");
  EXPECT_EQ(ReportText("done."), "done.");
  EXPECT_EQ(ReportText("what!"), "what!");
  EXPECT_EQ(ReportText("a/"), "a/.");
  EXPECT_EQ(ReportText(""), "");
}

}  // namespace
}  // namespace kestrin
