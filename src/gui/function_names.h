#pragma once

// The completion of function names in edFunction: the names of the functions in a folder (its
// .php files without the extension), kept up to date as files come and go. The folder and the
// one it lies in are watched, so the folder may also appear later.

#include <QCompleter>
#include <QFileSystemWatcher>
#include <QString>
#include <QStringListModel>

class QMouseEvent;

namespace kestrin {

class FunctionNameCompleter : public QCompleter {
 public:
  explicit FunctionNameCompleter(QObject* parent = nullptr);

  // Follows another folder; an empty name has no functions.
  void SetFolder(const QString& folder);
  // The folder's first function by name; empty when it has none.
  QString FirstName() const;

 protected:
  // Enter on a highlighted name picks it, as a click does. Qt would first pass the Enter on to
  // the edit box, which would act on the name as typed so far and only then take the pick. A
  // click outside the list closes it and acts too (Qt's completer drops it). Escape closes the
  // list only. Enter with nothing highlighted and one name shown takes that name and runs it.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // A click outside the open list: closes the list and acts where it was aimed.
  bool PassClickOn(const QMouseEvent& press);
  void Reload();

  QString folder_;
  QFileSystemWatcher watcher_;
  QStringListModel names_;
};

}  // namespace kestrin
