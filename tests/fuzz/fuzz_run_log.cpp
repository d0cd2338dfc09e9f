// libFuzzer target: the run log's rules over a pane of fixed width. The first byte picks the
// width; the rest is a sequence of entries separated by 0xff bytes.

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
  kestrin::WrappingPane pane(1 + data[0] % 64);
  kestrin::RunLog log(pane);
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  for (;;) {
    const std::size_t end = rest.find('\xff');
    const std::string_view entry = rest.substr(0, end);
    log.AddLog(entry);
    Check(pane.lines.size() <= static_cast<std::size_t>(kestrin::MaxLogLines));
    Check(!pane.lines.empty() && pane.suspended == 0);
    Check(pane.sel_start == 9999999);
    Check(pane.scrolled.first == 0 && pane.scrolled.second == static_cast<int>(pane.lines.size()));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return 0;
}
