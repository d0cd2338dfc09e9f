/*
 * Fits a wanted rectangle into an area one axis at a time, so one side can shrink or move without
 * affecting the other.
 */
#include "window_placement.h"

#include <algorithm>

namespace kestrin {

namespace {

// One axis: the start and length of the window along it.
struct Span {
  int start;
  int length;
};

Span FitSpan(int area_start, int area_length, Span wanted) {
  const int length = std::min(wanted.length, area_length);
  // The length is cut first, so the upper bound cannot fall below the lower: in an area from 0 to
  // 1000, a start of 900 with length 300 becomes 700.
  const int start = std::clamp(wanted.start, area_start, area_start + area_length - length);
  return {start, length};
}

}  // namespace

QRect FitIntoArea(const QRect& available, const QRect& wanted) {
  if (available.isEmpty()) return wanted;
  const Span x = FitSpan(available.x(), available.width(), {wanted.x(), wanted.width()});
  const Span y = FitSpan(available.y(), available.height(), {wanted.y(), wanted.height()});
  return QRect(x.start, y.start, x.length, y.length);
}

}  // namespace kestrin
