// libFuzzer target: the run log's rules over a pane of fixed width, dropping its oldest lines
// one at a time and at once, which must agree line for line. The first byte picks the width;
// the rest is a sequence of entries separated by 0xff bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "run_log.h"
#include "wrapping_pane.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t width = 1 + data[0] % 64;
  kestrin::WrappingPane line_by_line(width, kestrin::WrappingPane::Cut::kLineByLine);
  kestrin::WrappingPane at_once(width, kestrin::WrappingPane::Cut::kAtOnce);
  kestrin::RunLog literal_log(line_by_line);
  kestrin::RunLog log(at_once);
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  for (;;) {
    const std::size_t end = rest.find('\xff');
    const std::string_view entry = rest.substr(0, end);
    literal_log.AddLog(entry);
    log.AddLog(entry);
    Check(line_by_line.lines.size() <= static_cast<std::size_t>(kestrin::MaxLogLines));
    Check(!line_by_line.lines.empty());
    Check(at_once.lines == line_by_line.lines);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return 0;
}
