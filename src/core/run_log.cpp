#include "run_log.h"

#include <string>

#include "failure.h"

namespace kestrin {

std::string FormatLog(std::string_view format, std::initializer_list<LogArg> args) {
  std::string text;
  text.reserve(format.size());
  auto next = args.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%') {
      text += c;
      continue;
    }
    if (++i == format.size()) throw Failure("Format '" + std::string(format) + "' invalid");
    const char conversion = format[i];
    if (conversion == '%') {
      text += '%';
      continue;
    }
    if (next == args.end() || (conversion != 's' && conversion != 'd') ||
        (conversion == 's') != std::holds_alternative<std::string_view>(*next)) {
      throw Failure("Format '" + std::string(format) + "' invalid or incompatible with argument");
    }
    if (conversion == 's') {
      text += std::get<std::string_view>(*next);
    } else {
      text += std::to_string(std::get<std::int64_t>(*next));
    }
    ++next;
  }
  return text;
}

void RunLog::AddLog(std::string_view message) {
  pane_.Append(message.substr(0, message.find('\0')), MaxLogLines);
}

}  // namespace kestrin
