#include "variable_line.h"

namespace kestrin {

namespace {

bool IsControlOrBlank(char c) {
  return static_cast<unsigned char>(c) <= 32;
}

bool IsItemSeparator(char c) {
  return c == ';' || c == '\r' || c == '\n';
}

VariableItem ParseItem(std::string_view item) {
  VariableItem parsed;
  const std::size_t equals = item.find('=');
  if (equals == std::string_view::npos) {
    parsed.text = item;
    return parsed;
  }
  parsed.is_assignment = true;
  std::string_view name = TrimControl(item.substr(0, equals));
  if (!name.empty() && name.front() == '$') name = name.substr(1, kMaxVariableText);
  parsed.name = name;
  parsed.value = TrimControl(item.substr(equals + 1, kMaxVariableText));
  return parsed;
}

}  // namespace

std::string_view TrimControl(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && IsControlOrBlank(text[begin])) ++begin;
  while (end > begin && IsControlOrBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

std::vector<VariableItem> ParseVariableLine(std::string_view line) {
  // ";" counts as a carriage return; CR, LF and the pair CR LF each end one item, and a
  // separator at the very end opens no further item.
  std::vector<VariableItem> items;
  std::size_t start = 0;
  while (start < line.size()) {
    std::size_t end = start;
    while (end < line.size() && !IsItemSeparator(line[end])) ++end;
    const std::string_view item = TrimControl(line.substr(start, end - start));
    if (!item.empty()) items.push_back(ParseItem(item));
    if (end < line.size() && line[end] != '\n' && end + 1 < line.size() && line[end + 1] == '\n') {
      ++end;  // CR (or ";") followed by LF is one separator
    }
    start = end + 1;
  }
  return items;
}

}  // namespace kestrin
