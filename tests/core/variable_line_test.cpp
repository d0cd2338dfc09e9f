/*
 * Pins how a line splits into items at semicolons and line breaks, which items count as
 * assignments, and how names and values are trimmed and cut. The table of cases flattens the
 * parsed items to strings through Describe and compares whole lists; the length limits are checked
 * on the items' own fields.
 */
#include "variable_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrin {
namespace {

// An item as the run logs it: "name=value" for an assignment, "skip:text" for a skipped item.
std::vector<std::string> Describe(std::string_view line) {
  std::vector<std::string> described;
  for (const VariableItem& item : ParseVariableLine(line)) {
    described.push_back(item.is_assignment ? item.name + "=" + item.value : "skip:" + item.text);
  }
  return described;
}

TEST(VariableLine, Items) {
  struct Case {
    std::string line;
    std::vector<std::string> items;
  };
  // The first "=" splits, so "x = a=b" has the value "a=b". One leading "$" is taken off, so "$$x"
  // is named "$x", and a blank right after it stays in the name.
  const Case cases[] = {
      {"$x=1; $y=2; $z=3;", {"x=1", "y=2", "z=3"}},
      {"a; b=2", {"skip:a", "b=2"}},
      {"x = a=b", {"x=a=b"}},
      {"x=", {"x="}},
      {"=5", {"=5"}},
      {"$$x=1", {"$x=1"}},
      {";;", {}},
      {"", {}},
      {"$ x=1", {" x=1"}},
      {"$=1", {"=1"}},
      {"$result=7", {"result=7"}},
      {"a=1\r\nb=2\nc=3\rd=4", {"a=1", "b=2", "c=3", "d=4"}},
      {"a=1;\r\n\n;b=2", {"a=1", "b=2"}},
      {"\t\x01 x\x1f = \x02y\x7f \x00", {"x=y\x7f"}},
      {std::string("n\0m=v\0w", 7), {std::string("n\0m=v\0w", 7)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(Describe(c.line), c.items);
  }
}

TEST(VariableLine, NamesAfterADollarAndValuesKeepAtMost999Characters) {
  const std::string long_name(1200, 'n');
  // The cut at 999 leaves 998 v's and one blank; trimming before the cut would leave that blank at
  // the end.
  const std::string value = std::string(998, 'v') + "  " + std::string(50, 'w');
  const auto items = ParseVariableLine("$" + long_name + "=" + value);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].name, std::string(999, 'n'));
  // Cut to 999 characters first, then trimmed: the blank at the cut goes too.
  EXPECT_EQ(items[0].value, std::string(998, 'v'));

  const auto plain = ParseVariableLine(long_name + "=1");
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].name, long_name);  // without "$" there is no limit
}

TEST(VariableLine, TrimRemovesControlCharactersAndBlanksOnly) {
  EXPECT_EQ(TrimControl(std::string(" \t\r\n\0a b\x1f", 9)), "a b");
  // These bytes are negative where char is signed, so a signed comparison with the blank would
  // wrongly trim them.
  EXPECT_EQ(TrimControl("\x80x\xff"), "\x80x\xff");
  EXPECT_EQ(TrimControl("   "), "");
}

}  // namespace
}  // namespace kestrin
