#include "run_log.h"

#include <cstring>
#include <string>

#include "failure.h"
#include "huge_pages.h"

namespace kestrin {

namespace {

// The formatting itself; with `to_zero`, the text ends before its first zero byte, looked for
// in each piece as it is copied rather than in the whole text after. The text is sized once,
// for all of it.
std::string Format(std::string_view format, std::initializer_list<LogArg> args, bool to_zero) {
  std::size_t size = format.size();
  for (const LogArg& arg : args) {
    size +=
        std::holds_alternative<std::string_view>(arg) ? std::get<std::string_view>(arg).size() : 20;
  }
  std::string text;
  text.reserve(size);
  AdviseHugePages(text.data(), text.capacity());
  bool cut = false;
  // Appends a piece; with `to_zero`, only up to a zero byte in it, which ends the text.
  auto append = [&](std::string_view piece) {
    if (to_zero) {
      const void* zero = std::memchr(piece.data(), '\0', piece.size());
      if (zero != nullptr) {
        piece = piece.substr(
            0, static_cast<std::size_t>(static_cast<const char*>(zero) - piece.data()));
        cut = true;
      }
    }
    text += piece;
  };
  auto next = args.begin();
  for (std::size_t i = 0; i < format.size() && !cut; ++i) {
    const char c = format[i];
    if (c != '%') {
      append(std::string_view(&c, 1));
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
      append(std::get<std::string_view>(*next));
    } else {
      text += std::to_string(std::get<std::int64_t>(*next));
    }
    ++next;
  }
  return text;
}

}  // namespace

std::string FormatLog(std::string_view format, std::initializer_list<LogArg> args) {
  return Format(format, args, false);
}

void RunLog::AddLogFmt(std::string_view format, std::initializer_list<LogArg> args) {
  Append(Format(format, args, true));
}

void RunLog::AddLog(std::string_view message) {
  Append(message.substr(0, message.find('\0')));
}

void RunLog::Append(std::string_view entry) {
  pane_.Append(entry, MaxLogLines);
}

}  // namespace kestrin
