#include "log_text.h"

#include <QStringDecoder>
#include <algorithm>
#include <cstring>
#include <vector>

namespace kestrin {

namespace {

// Stateless, so that a sequence cut short at the end counts as an error; a leading BOM is part
// of the text and stays.
QStringDecoder& Utf8Decoder() {
  static QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless |
                                                       QStringDecoder::Flag::ConvertInitialBom);
  return utf8;
}

// Debian's Qt takes Windows-1251 from ICU; a build without ICU falls back to Latin-1.
QStringDecoder& Cp1251Decoder() {
  static QStringDecoder cp1251 = [] {
    QStringDecoder decoder("windows-1251", QStringDecoder::Flag::Stateless);
    return decoder.isValid()
               ? std::move(decoder)
               : QStringDecoder(QStringDecoder::Latin1, QStringDecoder::Flag::Stateless);
  }();
  return cp1251;
}

bool IsLineBreak(char c) {
  return c == '\n' || c == '\r';
}

// The end of the line that starts at `from`, after its CR or LF (a CR LF ends as two lines, the
// second empty: the line break is ASCII either way, so this splits nothing that matters).
const char* LineEnd(const char* from, const char* end) {
  for (const char* p = from; p < end; ++p) {
    if (IsLineBreak(*p)) return p + 1;
  }
  return end;
}

// Lines in a row that decode the same way.
struct Run {
  QByteArrayView bytes;
  bool utf8;
};

// Where the line that holds byte `at` starts (the line may be long: memrchr for each break).
std::size_t LineStart(std::string_view bytes, std::size_t at) {
  std::size_t start = 0;
  for (const int line_break : {'\n', '\r'}) {
    if (const void* found = memrchr(bytes.data(), line_break, at)) {
      start = std::max(
          start, static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data()) + 1);
    }
  }
  return start;
}

}  // namespace

// A zero byte shows as the symbol for it, U+2400.
QString& ShowZeroBytes(QString& text) {
  return text.replace(QChar(u'\0'), QChar(0x2400));
}

QString DecodeLogText(std::string_view bytes) {
  const QByteArrayView view(bytes.data(), static_cast<qsizetype>(bytes.size()));
  QStringDecoder& utf8 = Utf8Decoder();
  utf8.resetState();
  // Most entries are UTF-8 throughout: one decode.
  QString whole = utf8.decode(view);
  if (!utf8.hasError()) return ShowZeroBytes(whole);
  whole = QString();

  // Otherwise line by line: runs of lines of the same kind, each decoded into one string in place.
  std::vector<Run> runs;
  qsizetype space = 0;
  QStringDecoder& cp1251 = Cp1251Decoder();
  const char* const end = bytes.data() + bytes.size();
  for (const char* line = bytes.data(); line < end;) {
    const char* const line_end = LineEnd(line, end);
    const QByteArrayView line_bytes(line, line_end - line);
    const bool is_utf8 = line_bytes.isValidUtf8();
    if (!runs.empty() && runs.back().utf8 == is_utf8) {
      runs.back().bytes = QByteArrayView(runs.back().bytes.data(), line_end);
    } else {
      runs.push_back({line_bytes, is_utf8});
    }
    line = line_end;
  }
  for (const Run& run : runs) {
    space += (run.utf8 ? utf8 : cp1251).requiredSpace(run.bytes.size());
  }
  QString text(space, Qt::Uninitialized);
  QChar* out = text.data();
  for (const Run& run : runs) {
    QStringDecoder& decoder = run.utf8 ? utf8 : cp1251;
    decoder.resetState();
    out = decoder.appendToBuffer(out, run.bytes);
  }
  text.truncate(out - text.constData());
  return ShowZeroBytes(text);
}

LogTextTail DecodeLogTextTail(std::string_view bytes, std::size_t from) {
  LogTextTail tail;
  from = std::min(from, bytes.size());
  const std::size_t line_start = LineStart(bytes, from);
  tail.line_start = line_start;
  const std::size_t line_end = static_cast<std::size_t>(
      LineEnd(bytes.data() + from, bytes.data() + bytes.size()) - bytes.data());
  const std::string_view rest = bytes.substr(line_end);
  if (from == line_start) {
    tail.from = from;
    tail.text = DecodeLogText(bytes.substr(from));
    return tail;
  }
  // Inside a line: its kind is that of the whole line, and a UTF-8 line is decoded from the
  // first byte of a character.
  const std::string_view line = bytes.substr(line_start, line_end - line_start);
  const bool is_utf8 =
      QByteArrayView(line.data(), static_cast<qsizetype>(line.size())).isValidUtf8();
  if (is_utf8) {
    while (from < line_end && (static_cast<unsigned char>(bytes[from]) & 0xC0) == 0x80) ++from;
  }
  tail.from = from;
  QStringDecoder& decoder = is_utf8 ? Utf8Decoder() : Cp1251Decoder();
  decoder.resetState();
  tail.text =
      decoder.decode(QByteArrayView(bytes.data() + from, static_cast<qsizetype>(line_end - from)));
  ShowZeroBytes(tail.text);
  tail.text += DecodeLogText(rest);
  return tail;
}

}  // namespace kestrin
