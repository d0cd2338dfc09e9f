#pragma once

// A pane for the run log's own rules: display lines of a fixed width, an entry broken at
// "\r\n" and wrapped every `width` characters.

#include <algorithm>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log_pane.h"

namespace kestrin {

class WrappingPane : public LogPane {
 public:
  explicit WrappingPane(std::size_t width) : width_(width) {}

  void BeginUpdate() override { ++suspended; }
  void EndUpdate() override { --suspended; }
  void AppendLine(std::string_view entry) override {
    if (fail_next_append) throw std::runtime_error("append failed");
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = entry.find("\r\n", start);
      std::string_view paragraph =
          entry.substr(start, end == entry.npos ? entry.npos : end - start);
      do {
        lines.emplace_back(paragraph.substr(0, width_));
        paragraph.remove_prefix(std::min(width_, paragraph.size()));
      } while (!paragraph.empty());
      if (end == entry.npos) break;
      start = end + 2;
    }
  }
  int LineCount() override {
    ++counts_taken;
    return static_cast<int>(lines.size());
  }
  void DeleteFirstLine() override { lines.erase(lines.begin()); }
  void SetSelStart(int position) override {
    if (suspended <= 0) throw std::logic_error("caret moved outside an update");
    sel_start = position;
  }
  void ScrollLines(int columns, int rows) override {
    if (suspended <= 0) throw std::logic_error("scrolled outside an update");
    scrolled = {columns, rows};
  }

  std::vector<std::string> lines;
  int suspended = 0;
  int counts_taken = 0;
  int sel_start = -1;
  std::pair<int, int> scrolled{-1, -1};
  bool fail_next_append = false;

 private:
  std::size_t width_;
};

}  // namespace kestrin
