#pragma once

// A pane for the run log's own rules: display lines of a fixed width, an entry broken at
// "\r\n" and wrapped every `width` characters. It drops its oldest lines either one at a time,
// counting again before each, as the rule is written, or all at once where CutFront says.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "front_cut.h"
#include "log_pane.h"

namespace kestrin {

class WrappingPane : public LogPane {
 public:
  enum class Cut { kLineByLine, kAtOnce };

  explicit WrappingPane(std::size_t width, Cut cut = Cut::kLineByLine) : width_(width), cut_(cut) {}

  void Append(LogEntry pieces, std::int32_t max_lines) override {
    if (fail_next_append) throw std::runtime_error("append failed");
    const std::string joined = JoinedEntry(pieces);
    const std::string_view entry = joined;
    const auto held_lines = static_cast<std::int64_t>(lines.size());
    std::vector<std::int64_t> added;
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = entry.find("\r\n", start);
      std::string_view paragraph =
          entry.substr(start, end == entry.npos ? entry.npos : end - start);
      added.push_back(0);
      do {
        lines.emplace_back(paragraph.substr(0, width_));
        paragraph.remove_prefix(std::min(width_, paragraph.size()));
        ++added.back();
      } while (!paragraph.empty());
      if (end == entry.npos) break;
      start = end + 2;
    }
    if (cut_ == Cut::kLineByLine) {
      while (static_cast<std::int64_t>(lines.size()) > max_lines) lines.erase(lines.begin());
      return;
    }
    const FrontCut front = CutFront(held_lines, paragraph_lines_, added, max_lines);
    paragraph_lines_.insert(paragraph_lines_.end(), added.begin(), added.end());
    std::int64_t gone = front.lines;
    for (std::size_t i = 0; i < front.whole; ++i) gone += paragraph_lines_[i];
    paragraph_lines_.erase(paragraph_lines_.begin(),
                           paragraph_lines_.begin() + static_cast<std::ptrdiff_t>(front.whole));
    if (!paragraph_lines_.empty()) paragraph_lines_.front() -= front.lines;
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(gone));
  }

  std::vector<std::string> lines;
  bool fail_next_append = false;

 private:
  std::size_t width_;
  Cut cut_;
  // Display lines of each paragraph held, oldest first (kept when cutting at once).
  std::deque<std::int64_t> paragraph_lines_;
};

}  // namespace kestrin
