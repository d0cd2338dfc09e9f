#pragma once

// The variable line of the core: "$x=1; $y=2; $z=3;" taken apart into the items that the run
// turns into the variable list. Pure text work, no engine.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin {

// The longest name (after a leading "$") and value that an assignment keeps.
inline constexpr std::size_t kMaxVariableText = 999;

// One non-empty item of the variable line: an assignment, or text without "=" that is skipped.
struct VariableItem {
  bool is_assignment = false;
  std::string name;   // assignment: the name without one leading "$"
  std::string value;  // assignment: the value
  std::string text;   // skipped item: the trimmed item
};

// Removes leading and trailing bytes with a code of 32 or less.
std::string_view TrimControl(std::string_view text);

// Parses "$x=1; $y=2; $z=3;": items separated by ";", CR, LF or CRLF, each trimmed; empty items
// are left out, the first "=" splits name and value.
std::vector<VariableItem> ParseVariableLine(std::string_view line);

}  // namespace kestrin
