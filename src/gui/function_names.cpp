#include "function_names.h"

#include <QAbstractItemView>
#include <QDir>
#include <QFileInfo>
#include <QKeyEvent>

namespace kestrin {

namespace {

constexpr QLatin1StringView kScriptSuffix(".php");

}  // namespace

FunctionNameCompleter::FunctionNameCompleter(QObject* parent) : QCompleter(parent) {
  setModel(&names_);
  connect(&watcher_, &QFileSystemWatcher::directoryChanged, this, [this] { Reload(); });
}

void FunctionNameCompleter::SetFolder(const QString& folder) {
  if (!watcher_.directories().isEmpty()) watcher_.removePaths(watcher_.directories());
  folder_ = folder.isEmpty() ? QString() : QDir::cleanPath(folder);
  Reload();
}

bool FunctionNameCompleter::eventFilter(QObject* watched, QEvent* event) {
  // The event's type first: popup() creates the popup if there is none, which sends events here.
  if (event->type() == QEvent::KeyPress && watched == popup()) {
    const auto* key = static_cast<const QKeyEvent*>(event);
    const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
    const bool plain = (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
    if (enter && plain && popup()->currentIndex().isValid()) {
      // Tab picks the highlighted name without passing anything on.
      QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
      QCompleter::eventFilter(watched, &tab);
      return true;
    }
  }
  return QCompleter::eventFilter(watched, event);
}

void FunctionNameCompleter::Reload() {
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
  if (names != names_.stringList()) names_.setStringList(names);
}

}  // namespace kestrin
