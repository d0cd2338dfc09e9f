// Where the front of the log is cut, on display-line counts of paragraphs.

#include "front_cut.h"

#include <gtest/gtest.h>

#include <vector>

namespace kestrin {
namespace {

TEST(CutFront, LeavesTheNewestLines) {
  struct Case {
    const char* what;
    std::vector<std::int64_t> held;
    std::vector<std::int64_t> added;
    std::int64_t max_lines;
    // Whole paragraphs that go first, then display lines cut from the next one. Held 1, 2, 5 plus
    // added 3 make 11 lines; a cap of 6 drops 5: the 1 and the 2 go whole, and 2 more come off the
    // 5, giving {2, 2}.
    FrontCut cut;
  };
  const Case cases[] = {
      {"under the cap nothing goes", {1, 1}, {1}, 5, {0, 0}},
      {"exactly the cap keeps all", {2, 3}, {5}, 10, {0, 0}},
      {"one over drops the oldest line", {1, 1, 1}, {1}, 3, {1, 0}},
      {"lines of the oldest paragraph", {4, 1}, {1}, 4, {0, 2}},
      {"whole paragraphs, then lines of the next", {1, 2, 5}, {3}, 6, {2, 2}},
      {"all held and lines of the new entry", {2, 2}, {3, 4}, 5, {2, 2}},
      {"the new entry's older paragraphs whole", {1}, {2, 2, 3}, 3, {3, 0}},
      {"into an empty pane", {}, {3}, 2, {0, 1}},
      {"a cap of zero drops everything", {1, 2}, {1}, 0, {3, 0}},
      {"a negative cap drops everything", {1}, {2}, -5, {2, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // CutFront takes the held total beside the counts, so the two must agree; the added lines are
    // passed without one.
    std::int64_t held_lines = 0;
    for (const std::int64_t lines : c.held) held_lines += lines;
    EXPECT_EQ(CutFront(held_lines, c.held, c.added, c.max_lines), c.cut);
  }
}

}  // namespace
}  // namespace kestrin
