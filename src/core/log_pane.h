#pragma once

#include <string_view>

namespace kestrin {

// The pane that shows the run log. It holds the lines itself and decides what a line is: a line
// is a line as the pane displays it, so an entry wider than the pane or with line breaks in it
// occupies several. The run log drives it only through these operations.
class LogPane {
 public:
  virtual ~LogPane() = default;

  // Stop and restart repainting while the lines change.
  virtual void BeginUpdate() = 0;
  virtual void EndUpdate() = 0;

  // Appends an entry as the last line(s). The entry holds no zero byte; line breaks are "\r\n".
  virtual void AppendLine(std::string_view entry) = 0;
  virtual int LineCount() = 0;
  virtual void DeleteFirstLine() = 0;

  // Puts the caret at a character position, clamped to the end of the text.
  virtual void SetSelStart(int position) = 0;
  // Scrolls by columns and lines; the pane stops at its last line.
  virtual void ScrollLines(int columns, int lines) = 0;
};

}  // namespace kestrin
