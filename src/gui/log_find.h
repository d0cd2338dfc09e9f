#pragma once

// Find in the log: Ctrl+F opens a find box over the log's top right corner; what it holds is
// highlighted wherever the log shows it, Enter and F3 go to the next place, Shift+Enter and
// Shift+F3 to the one before, both wrapping round at the log's ends; Escape closes the box and
// its highlight and gives the focus back to the log.

#include <QObject>
#include <QString>

class QLineEdit;

namespace kestrin {

class LogMemo;

class LogFind : public QObject {
 public:
  // The box is a child of `form`, over `pane`.
  LogFind(QWidget& form, LogMemo& pane);

  QLineEdit* Box() const { return box_; }
  // Shows the box, its text selected, with the keyboard focus.
  void Open();
  // Goes to the next place of the box's text (the one before when `backwards`), from the
  // selection or the caret, wrapping round; opens the box when it holds nothing. False when
  // the text is nowhere in the log.
  bool Next(bool backwards = false);
  void Close();
  // How many places of the text the log highlights.
  int Highlighted() const { return highlighted_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void Highlight();
  void PlaceBox();

  QWidget& form_;
  LogMemo& pane_;
  QLineEdit* box_;
  int highlighted_ = 0;
};

}  // namespace kestrin
