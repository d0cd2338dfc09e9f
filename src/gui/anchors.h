#pragma once

// Anchoring of controls to the edges of their form, without layouts: each control keeps the
// distances to the edges it is anchored to, measured when it is anchored; a control anchored to
// both opposite edges stretches, one anchored to the far edge only moves with it.

#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QWidget>
#include <vector>

namespace kestrin {

enum Anchor : unsigned {
  akLeft = 1,
  akTop = 2,
  akRight = 4,
  akBottom = 8,
};

class Anchoring : public QObject {
 public:
  // Follows the resizes of form (its client area).
  explicit Anchoring(QWidget* form);

  // Anchors a child of the form at its present geometry, against the form's present size.
  void Add(QWidget* control, unsigned anchors);
  // Measures every control's distances again, from the present geometries and size (after the
  // form has been laid out anew).
  void Remeasure();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Entry {
    QPointer<QWidget> control;
    unsigned anchors;
    QRect design;       // the control's geometry when anchored
    QSize design_form;  // the form's client size then
  };

  void Apply(QSize form_size);

  QWidget* form_;
  std::vector<Entry> entries_;
};

}  // namespace kestrin
