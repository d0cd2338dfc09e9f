#pragma once

// The history of an edit box: the texts it ran with, newest first, without repeats and at most
// kMostEntries of them. Up in the box shows the one before, Down the one after, and Down past the
// newest gives back what was typed; while the box's list of names is up, the keys are the list's.
// Alt+Down (or F4) opens the history as a list, where Up and Down move and Enter or a click takes
// an entry into the box (and starts nothing).

#include <QObject>
#include <QString>
#include <QStringList>
#include <QStringListModel>

class QLineEdit;

namespace kestrin {

class PickingCompleter;

class BoxHistory : public QObject {
 public:
  static constexpr int kMostEntries = 50;

  explicit BoxHistory(QLineEdit& box);

  // A text that ran: first now, an older copy dropped; the oldest go beyond the bound.
  void Add(const QString& text);
  const QStringList& Entries() const { return entries_; }
  // Entries kept from before (the user's settings), newest first; bounded and without repeats.
  void SetEntries(const QStringList& entries);
  // The history as a list below the box.
  void OpenList();
  PickingCompleter& List() const { return *list_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void Step(int by);

  QLineEdit& box_;
  QStringListModel list_entries_;
  PickingCompleter* list_;
  QStringList entries_;
  int at_ = -1;  // the entry shown; -1: what was typed
  QString typed_;
};

}  // namespace kestrin
