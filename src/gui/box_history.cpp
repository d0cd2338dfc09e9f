/*
 * Steps an edit box through its earlier texts by an index, at_, into a list with the newest first,
 * where -1 stands for the user's own text. An event filter on the box turns keys into Step or
 * OpenList before the box sees them. Typing, Add and SetEntries put the index back to -1, so the
 * next Up starts from the newest again.
 */
#include "box_history.h"

#include <QAbstractItemView>
#include <QCompleter>
#include <QKeyEvent>
#include <QLineEdit>
#include <algorithm>

#include "function_names.h"

namespace kestrin {

BoxHistory::BoxHistory(QLineEdit& box) : QObject(&box), box_(box) {
  box.installEventFilter(this);
  list_ = new PickingCompleter(&list_entries_, this);
  list_->setWidget(&box);
  list_->setCompletionMode(QCompleter::UnfilteredPopupCompletion);
  list_->popup()->setAccessibleName(QStringLiteral("History"));
  connect(list_, qOverload<const QString&>(&QCompleter::activated), this,
          [this](const QString& text) {
            box_.setText(text);
            // Stepping goes on from the picked entry; a text no longer in the history gives -1.
            at_ = static_cast<int>(entries_.indexOf(text));
          });
  // Typing leaves the history.
  connect(&box, &QLineEdit::textEdited, this, [this] { at_ = -1; });
}

void BoxHistory::Add(const QString& text) {
  entries_.removeAll(text);
  entries_.prepend(text);
  while (entries_.size() > kMostEntries) entries_.removeLast();
  at_ = -1;
}

void BoxHistory::SetEntries(const QStringList& entries) {
  entries_.clear();
  for (const QString& entry : entries) {
    if (!entries_.contains(entry) && entries_.size() < kMostEntries) entries_.push_back(entry);
  }
  at_ = -1;
}

void BoxHistory::OpenList() {
  if (entries_.isEmpty()) return;
  // Hides the box's own completion popup, so that two lists are not up at once.
  if (box_.completer()) box_.completer()->popup()->hide();
  list_entries_.setStringList(entries_);
  list_->setCompletionPrefix(QString());
  list_->complete();
}

bool BoxHistory::eventFilter(QObject* watched, QEvent* event) {
  if (watched != &box_ || event->type() != QEvent::KeyPress) return false;
  const auto* key = static_cast<const QKeyEvent*>(event);
  // Arrow keys can carry the keypad modifier on some platforms, so it is masked out.
  const bool alt_down =
      key->key() == Qt::Key_Down && (key->modifiers() & ~Qt::KeypadModifier) == Qt::AltModifier;
  if (alt_down || (key->key() == Qt::Key_F4 && key->modifiers() == Qt::NoModifier)) {
    OpenList();
    return true;
  }
  if ((key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) return false;
  if (key->key() != Qt::Key_Up && key->key() != Qt::Key_Down) return false;
  if (box_.completer() && box_.completer()->popup()->isVisible()) return false;
  if (list_->popup()->isVisible()) return false;
  Step(key->key() == Qt::Key_Up ? 1 : -1);
  return true;
}

void BoxHistory::Step(int by) {
  // With 3 entries the index stays within -1 to 2; with none both bounds are -1 and the step ends
  // below.
  int next = std::clamp(at_ + by, -1, static_cast<int>(entries_.size()) - 1);
  // The newest entry is often what the box holds already: Up then goes one further.
  if (at_ == -1 && next == 0 && entries_[0] == box_.text() && entries_.size() > 1) next = 1;
  if (next == at_) return;
  // Saved only on leaving -1, so that moving between entries does not overwrite it.
  if (at_ == -1) typed_ = box_.text();
  at_ = next;
  // setText does not emit textEdited, so at_ keeps its value here.
  box_.setText(at_ == -1 ? typed_ : entries_[at_]);
}

}  // namespace kestrin
