#pragma once

// The pane that shows the run log, as the GUI-free core sees it: the window's pane, the
// runner's stdout and the tests' panes all take whole entries through this one call.

#include <cstdint>
#include <string_view>

namespace kestrin {

// The pane holds the lines itself and decides what a line is: a line as the pane displays it,
// so an entry wider than the pane or with line breaks in it occupies several.
class LogPane {
 public:
  virtual ~LogPane() = default;

  // Appends an entry as the last line(s) and keeps only the newest `max_lines` display lines
  // (CutFront tells which go), with the newest line brought into view: the caret at the end
  // and the view at the last line. Repainting is suspended during the change and resumed
  // however it ends. The entry holds no zero byte; line breaks are "\r\n".
  virtual void Append(std::string_view entry, std::int32_t max_lines) = 0;
};

}  // namespace kestrin
