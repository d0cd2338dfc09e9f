#pragma once

// The names of the functions in a folder, for completing a function name as it is typed: the
// folder's .php files without the extension, kept up to date as files come and go (the folder
// and the one it lies in are watched, so the folder may also appear later).

#include <QFileSystemWatcher>
#include <QObject>
#include <QString>
#include <QStringListModel>

namespace kestrin {

class FunctionNames : public QObject {
 public:
  explicit FunctionNames(QObject* parent = nullptr);

  // Follows another folder; an empty name has no functions.
  void SetFolder(const QString& folder);
  // One row per function, sorted.
  QStringListModel* Model() { return &model_; }

 private:
  void Reload();

  QString folder_;
  QFileSystemWatcher watcher_;
  QStringListModel model_;
};

}  // namespace kestrin
