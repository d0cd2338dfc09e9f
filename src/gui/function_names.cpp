#include "function_names.h"

#include <QDir>
#include <QFileInfo>

namespace kestrin {

namespace {

constexpr QLatin1StringView kScriptSuffix(".php");

}  // namespace

FunctionNames::FunctionNames(QObject* parent) : QObject(parent) {
  connect(&watcher_, &QFileSystemWatcher::directoryChanged, this, [this] { Reload(); });
}

void FunctionNames::SetFolder(const QString& folder) {
  if (!watcher_.directories().isEmpty()) watcher_.removePaths(watcher_.directories());
  folder_ = folder.isEmpty() ? QString() : QDir::cleanPath(folder);
  Reload();
}

void FunctionNames::Reload() {
  QStringList names;
  if (!folder_.isEmpty()) {
    // The folder itself is watched while it exists, the one it lies in all along.
    const QStringList watched = watcher_.directories();
    const QString parent = QFileInfo(folder_).absolutePath();
    for (const QString& path : {parent, folder_}) {
      if (!watched.contains(path) && QFileInfo(path).isDir()) watcher_.addPath(path);
    }
    const QStringList files = QDir(folder_).entryList({QStringLiteral("*") + kScriptSuffix},
                                                      QDir::Files | QDir::CaseSensitive);
    for (const QString& file : files) names.push_back(file.chopped(kScriptSuffix.size()));
    names.sort();
  }
  if (names != model_.stringList()) model_.setStringList(names);
}

}  // namespace kestrin
