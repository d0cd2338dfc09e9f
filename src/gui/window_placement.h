#pragma once

#include <QRect>

namespace kestrin {

// Where a window goes in a screen's available area (both in the same units): where it is wanted,
// if it fits there; else each side longer than the area shrinks to the area's, and the window
// moves as little as it must to lie inside it.
QRect FitIntoArea(const QRect& available, const QRect& wanted);

}  // namespace kestrin
