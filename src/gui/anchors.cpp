/*
 * Sets each control's rectangle on a resize of the form from the geometry recorded by Add or
 * Remeasure, not from where the last resize left it, so a length clamped at a small size comes
 * back when the form grows. An event filter on the form starts this, and Place works out each axis
 * on its own.
 */
#include "anchors.h"

#include <QEvent>
#include <algorithm>

namespace kestrin {

namespace {

// One axis: where the control starts and how long it is, for a form grown by `growth`.
std::pair<int, int> Place(int start, int length, int growth, bool near_edge, bool far_edge) {
  // With start 10, length 100 and growth -120 this gives {10, 0}: a length never goes negative.
  if (near_edge && far_edge) return {start, std::max(0, length + growth)};
  if (far_edge) return {start + growth, length};
  return {start, length};
}

}  // namespace

Anchoring::Anchoring(QWidget* form) : QObject(form), form_(form) {
  form_->installEventFilter(this);
}

void Anchoring::Add(QWidget* control, unsigned anchors) {
  entries_.push_back({control, anchors, control->geometry(), form_->size()});
}

void Anchoring::Remeasure() {
  for (Entry& entry : entries_) {
    // The QPointer turns null when the control is deleted; its entry stays and is skipped.
    if (!entry.control) continue;
    entry.design = entry.control->geometry();
    entry.design_form = form_->size();
  }
}

bool Anchoring::eventFilter(QObject* watched, QEvent* event) {
  if (watched == form_ && event->type() == QEvent::Resize) Apply(form_->size());
  return false;
}

void Anchoring::Apply(QSize form_size) {
  for (const Entry& entry : entries_) {
    if (!entry.control) continue;
    const auto [x, width] =
        Place(entry.design.x(), entry.design.width(), form_size.width() - entry.design_form.width(),
              entry.anchors & akLeft, entry.anchors & akRight);
    const auto [y, height] = Place(entry.design.y(), entry.design.height(),
                                   form_size.height() - entry.design_form.height(),
                                   entry.anchors & akTop, entry.anchors & akBottom);
    entry.control->setGeometry(x, y, width, height);
  }
}

}  // namespace kestrin
