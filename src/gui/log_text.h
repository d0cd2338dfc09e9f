#pragma once

#include <QString>
#include <cstddef>
#include <string_view>

namespace kestrin {

// How the log pane shows the bytes of an entry, line by line (lines end at CR LF, a lone LF or a
// lone CR): a line of valid UTF-8 as UTF-8, any other line byte by byte as Windows-1251 (the
// pane's Cyrillic character set). The bytes themselves are never changed, only shown.
QString DecodeLogText(std::string_view bytes);

// The end of an entry as DecodeLogText shows it within the whole entry, from byte `from` on, or
// from the next character's first byte when `from` falls inside one: the line that `from`
// falls in is decoded as that whole line is, so only the bytes after `from` are decoded.
struct LogTextTail {
  QString text;
  // Where the text starts in the bytes, and where the line it starts in does.
  std::size_t from = 0;
  std::size_t line_start = 0;
};
LogTextTail DecodeLogTextTail(std::string_view bytes, std::size_t from);

}  // namespace kestrin
