// libFuzzer target: CutFront against deleting the first display line while more than the cap
// remain. The first byte is the cap (signed), the second how many of the paragraphs are held;
// each further byte is a paragraph of 1 to 64 display lines, oldest first.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <span>
#include <vector>

#include "front_cut.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// The rule as written, on paragraphs' line counts: returns how many paragraphs went whole and
// how many lines of the next.
kestrin::FrontCut LineByLine(std::span<const std::int64_t> paragraphs, std::int64_t max_lines) {
  std::deque<std::int64_t> kept(paragraphs.begin(), paragraphs.end());
  std::int64_t lines = 0;
  for (const std::int64_t n : kept) lines += n;
  kestrin::FrontCut cut;
  while (lines > max_lines && lines > 0) {
    --lines;
    ++cut.lines;
    if (--kept.front() == 0) {
      kept.pop_front();
      ++cut.whole;
      cut.lines = 0;
    }
  }
  return cut;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::int64_t max_lines = static_cast<std::int8_t>(data[0]);
  std::vector<std::int64_t> paragraphs;
  for (std::size_t i = 2; i < size; ++i) paragraphs.push_back(1 + data[i] % 64);
  const std::size_t held = std::min<std::size_t>(data[1], paragraphs.size());
  const std::span<const std::int64_t> all(paragraphs);
  std::int64_t held_lines = 0;
  for (const std::int64_t n : all.first(held)) held_lines += n;

  const kestrin::FrontCut cut =
      kestrin::CutFront(held_lines, all.first(held), all.subspan(held), max_lines);
  Check(cut == LineByLine(all, max_lines));
  Check(cut.whole <= paragraphs.size());
  Check(cut.whole == paragraphs.size() ? cut.lines == 0 : cut.lines < paragraphs[cut.whole]);
  return 0;
}
