#pragma once

// The completion of function names in edFunction: the names of the functions in a folder (its
// .php files without the extension), kept up to date as files come and go. The folder and the
// one it lies in are watched, so the folder may also appear later.

#include <QCompleter>
#include <QFileSystemWatcher>
#include <QString>
#include <QStringListModel>

class QKeyEvent;

namespace kestrin {

class ListCloser;

// A completer whose list never costs a click or a key. The list is a window that takes neither
// the keyboard nor the mouse (Qt's is a popup that grabs both, and drops the click that closes
// it): the box keeps the focus and passes the list's keys on to it (Up, Down, Page Up, Page Down,
// Enter, Escape), a press anywhere outside the list closes it and acts where it was aimed, and
// the box losing the focus closes it. Enter on a highlighted entry picks it, as a click does (Qt
// would first pass the Enter on to the box, which would act on the text as typed so far, a run,
// and only then take the pick); Escape closes the list only.
class PickingCompleter : public QCompleter {
 public:
  explicit PickingCompleter(QObject* parent = nullptr);
  PickingCompleter(QAbstractItemModel* model, QObject* parent);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  // QCompleter::setModel makes the list a grabbing popup again: this sets the model and keeps
  // the list as it should be.
  void SetNames(QAbstractItemModel* model);

 private:
  void KeepListFromGrabbing();
  static bool IsListKey(const QKeyEvent& key);

  ListCloser* closer_ = nullptr;
};

class FunctionNameCompleter : public PickingCompleter {
 public:
  explicit FunctionNameCompleter(QObject* parent = nullptr);

  // Follows another folder; an empty name has no functions.
  void SetFolder(const QString& folder);
  // The folder's first function by name; empty when it has none.
  QString FirstName() const;

 protected:
  // Enter with nothing highlighted and one name shown takes that name and runs it.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void Reload();

  QString folder_;
  QFileSystemWatcher watcher_;
  QStringListModel names_;
};

}  // namespace kestrin
