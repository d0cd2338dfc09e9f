#pragma once

#include <QString>
#include <string_view>

namespace kestrin {

// How the log pane shows the bytes of an entry, line by line (lines end at CR LF, a lone LF or a
// lone CR): a line of valid UTF-8 as UTF-8, any other line byte by byte as Windows-1251 (the
// pane's Cyrillic character set). The bytes themselves are never changed, only shown.
QString DecodeLogText(std::string_view bytes);

}  // namespace kestrin
