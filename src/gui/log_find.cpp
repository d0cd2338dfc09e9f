/*
 * Searches the log pane's document in two independent ways for the text of one edit box. Highlight
 * walks the document from its start and marks what it finds as extra selections, which change
 * neither the text nor the caret. Next moves the pane's own text cursor, and that cursor is the
 * only record of where the search stands. The event filter turns the box's keys into Next and
 * Close.
 */
#include "log_find.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include "log_memo.h"

namespace kestrin {

namespace {

// A log of 1000 lines has at most this many places highlighted; going to the next place finds
// every one.
constexpr int kMostHighlighted = 2000;

}  // namespace

LogFind::LogFind(QWidget& form, LogMemo& pane) : QObject(&form), form_(form), pane_(pane) {
  box_ = new QLineEdit(&form);
  box_->setObjectName(QStringLiteral("edFind"));
  box_->setPlaceholderText(QStringLiteral("Find in the log"));
  box_->setAccessibleName(QStringLiteral("Find in the log"));
  box_->setAccessibleDescription(
      QStringLiteral("Enter or F3 goes to the next place, Shift+Enter or Shift+F3 to the one "
                     "before; Escape closes"));
  box_->hide();
  box_->installEventFilter(this);
  form.installEventFilter(this);
  connect(box_, &QLineEdit::textChanged, this, [this] { Highlight(); });
  // New lines in the log may hold the text too.
  connect(pane_.document(), &QTextDocument::contentsChanged, this, [this] {
    // A hidden box costs no search per log entry; Open highlights afresh.
    if (box_->isVisible()) Highlight();
  });
}

void LogFind::Open() {
  // Its clear button loads the icon theme: at the first use, not at the window's launch.
  box_->setClearButtonEnabled(true);
  PlaceBox();
  box_->show();
  box_->raise();
  box_->setFocus(Qt::ShortcutFocusReason);
  box_->selectAll();
  // Text left from an earlier search raises no textChanged, so it is highlighted here.
  Highlight();
}

bool LogFind::Next(bool backwards) {
  if (box_->text().isEmpty()) {
    Open();
    return false;
  }
  // Entries still waiting in the pane are not in its document yet, and the search would miss them.
  pane_.Flush();
  QTextDocument* document = pane_.document();
  const QTextDocument::FindFlags flags =
      backwards ? QTextDocument::FindBackward : QTextDocument::FindFlags();
  // A search from a selection starts past it, or before it when backwards, so repeated calls move
  // on.
  QTextCursor found = document->find(box_->text(), pane_.textCursor(), flags);
  if (found.isNull()) {
    // Round from the other end.
    QTextCursor from(document);
    // A new cursor stands at position 0, already right for a forward search.
    if (backwards) from.movePosition(QTextCursor::End);
    found = document->find(box_->text(), from, flags);
  }
  if (found.isNull()) return false;
  pane_.setTextCursor(found);
  pane_.ensureCursorVisible();
  return true;
}

// The text stays in the hidden box, so Next still works after closing.
void LogFind::Close() {
  box_->hide();
  pane_.setExtraSelections({});
  highlighted_ = 0;
  pane_.setFocus(Qt::OtherFocusReason);
}

void LogFind::Highlight() {
  QList<QTextEdit::ExtraSelection> places;
  const QString text = box_->text();
  if (!text.isEmpty()) {
    QTextCharFormat format;
    QColor colour = pane_.palette().color(QPalette::Highlight);
    colour.setAlpha(96);
    format.setBackground(colour);
    // Each search resumes after the last match, so matches never overlap: "aa" in "aaaa" gives two
    // places.
    for (QTextCursor at = pane_.document()->find(text, 0);
         !at.isNull() && places.size() < kMostHighlighted; at = pane_.document()->find(text, at)) {
      places.push_back({at, format});
    }
  }
  highlighted_ = static_cast<int>(places.size());
  pane_.setExtraSelections(places);
}

void LogFind::PlaceBox() {
  // A pane 400 wide gives a box 200 wide; from 480 on it stays at 240.
  const QSize size(std::min(240, pane_.width() / 2), box_->sizeHint().height());
  const QPoint top_right = pane_.geometry().topRight();
  box_->setGeometry(top_right.x() - size.width() - 24, top_right.y() + 2, size.width(),
                    size.height());
}

bool LogFind::eventFilter(QObject* watched, QEvent* event) {
  if (watched == &form_ && event->type() == QEvent::Resize && box_->isVisible()) PlaceBox();
  if (watched != box_) return false;
  if (event->type() != QEvent::ShortcutOverride && event->type() != QEvent::KeyPress) {
    return false;
  }
  auto* key = static_cast<QKeyEvent*>(event);
  // Enter on the keypad carries this modifier, which would defeat the exact comparisons below.
  const Qt::KeyboardModifiers modifiers = key->modifiers() & ~Qt::KeypadModifier;
  const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
  const bool escape = key->key() == Qt::Key_Escape && modifiers == Qt::NoModifier;
  // Enter and Escape are the box's here, not the window's (a run's start and stop).
  if (!enter && !escape) return false;
  if (event->type() == QEvent::ShortcutOverride) {
    // Accepting the override makes Qt deliver the key as a KeyPress instead of firing a shortcut;
    // the action waits for that second event.
    key->accept();
    return true;
  }
  if (escape) {
    Close();
  } else {
    Next(modifiers == Qt::ShiftModifier);
  }
  return true;
}

}  // namespace kestrin
