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

// A completer whose list never costs a click or a key: Enter on a highlighted entry picks it,
// as a click does (Qt would first pass the Enter on to the edit box, which would act on the
// text as typed so far, a run, and only then take the pick); a click outside the list closes
// it and acts where it was aimed (Qt's completer drops it); Escape closes the list only.
class PickingCompleter : public QCompleter {
 public:
  using QCompleter::QCompleter;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool PassClickOn(const QMouseEvent& press);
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
