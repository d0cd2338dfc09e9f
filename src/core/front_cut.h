#pragma once

// Where the log is cut at its front when an entry is added: the rule of the run log's cap, on
// display-line counts alone, so that every pane cuts alike and without deleting line by line.
// A pane holds paragraphs (blocks of text between line breaks), each one or more display lines.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <ranges>
#include <span>

namespace kestrin {

// What goes from the front: `whole` paragraphs, counted from the oldest across those held and
// then the new entry's, and `lines` display lines of the paragraph after them (fewer than it has).
struct FrontCut {
  std::size_t whole = 0;
  std::int64_t lines = 0;

  friend bool operator==(const FrontCut&, const FrontCut&) = default;
};

namespace front_cut_detail {

// Takes whole paragraphs from the front of `lines` while `over` covers them; returns how many.
template <typename Lines>
std::size_t TakeWhole(Lines&& lines, std::int64_t& over) {
  std::size_t taken = 0;
  for (auto it = std::ranges::begin(lines); it != std::ranges::end(lines) && over >= *it; ++it) {
    over -= *it;
    ++taken;
  }
  return taken;
}

}  // namespace front_cut_detail

// The cut that leaves the newest `max_lines` display lines (none when it is not positive) of
// the paragraphs `held` (oldest first, `held_lines` in all) followed by `added`, the new entry's.
// The same as deleting the first display line while more than `max_lines` remain. Every
// paragraph has at least one line; `held` is read only as far as the cut reaches into it.
template <std::ranges::sized_range Held>
FrontCut CutFront(std::int64_t held_lines, Held&& held, std::span<const std::int64_t> added,
                  std::int64_t max_lines) {
  std::int64_t over = held_lines - std::max<std::int64_t>(0, max_lines);
  for (const std::int64_t lines : added) over += lines;
  if (over <= 0) return {};
  if (over < held_lines) {
    const std::size_t whole = front_cut_detail::TakeWhole(held, over);
    return {whole, over};
  }
  over -= held_lines;
  const std::size_t whole =
      static_cast<std::size_t>(std::ranges::size(held)) + front_cut_detail::TakeWhole(added, over);
  return {whole, over};
}

}  // namespace kestrin
