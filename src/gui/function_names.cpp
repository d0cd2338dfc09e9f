#include "function_names.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QWindow>

namespace kestrin {

namespace {

constexpr QLatin1StringView kScriptSuffix(".php");

}  // namespace

bool PickingCompleter::eventFilter(QObject* watched, QEvent* event) {
  // The event's type first: popup() creates the popup if there is none, which sends events here.
  if (event->type() == QEvent::MouseButtonPress && watched == popup() && !popup()->underMouse()) {
    return PassClickOn(*static_cast<QMouseEvent*>(event));
  }
  // Escape while the list is up is the list's: it closes the list, and no shortcut of the window
  // (the stop of a run) takes it first.
  if (event->type() == QEvent::ShortcutOverride && popup()->isVisible()) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier) {
      key->accept();
      return true;
    }
  }
  if (event->type() == QEvent::KeyPress && watched == popup()) {
    const auto* key = static_cast<const QKeyEvent*>(event);
    const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
    const bool plain = (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
    if (enter && plain && popup()->currentIndex().isValid()) {
      // Taken as a click takes it, without passing anything on.
      const QString text = popup()->currentIndex().data(completionRole()).toString();
      popup()->hide();
      emit activated(text);
      return true;
    }
  }
  return QCompleter::eventFilter(watched, event);
}

FunctionNameCompleter::FunctionNameCompleter(QObject* parent) : PickingCompleter(parent) {
  setModel(&names_);
  connect(&watcher_, &QFileSystemWatcher::directoryChanged, this, [this] { Reload(); });
}

void FunctionNameCompleter::SetFolder(const QString& folder) {
  if (!watcher_.directories().isEmpty()) watcher_.removePaths(watcher_.directories());
  folder_ = folder.isEmpty() ? QString() : QDir::cleanPath(folder);
  Reload();
}

QString FunctionNameCompleter::FirstName() const {
  const QStringList& names = names_.stringList();
  return names.isEmpty() ? QString() : names.front();
}

bool FunctionNameCompleter::eventFilter(QObject* watched, QEvent* event) {
  // The event's type first: popup() creates the popup if there is none, which sends events here.
  if (event->type() == QEvent::KeyPress && watched == popup()) {
    const auto* key = static_cast<const QKeyEvent*>(event);
    const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
    const bool plain = (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
    // The sole name shown, none highlighted, is taken, and the Enter goes on to the box (a run
    // of that name).
    if (enter && plain && !popup()->currentIndex().isValid() && completionCount() == 1) {
      if (auto* edit = qobject_cast<QLineEdit*>(widget())) {
        edit->setText(completionModel()->index(0, 0).data().toString());
      }
    }
  }
  return PickingCompleter::eventFilter(watched, event);
}

bool PickingCompleter::PassClickOn(const QMouseEvent& press) {
  // Qt's completer would close the list and drop the click: the list closes, and the press goes
  // to the edit box's window as if the list had not been there, so that the control under it
  // gets the press and then the release, and takes the focus as a click gives it.
  popup()->hide();
  QWidget* window = widget() ? widget()->window() : nullptr;
  QWindow* handle = window ? window->windowHandle() : nullptr;
  if (!handle) return true;
  const QPointF global = press.globalPosition();
  QWidget* target = QApplication::widgetAt(global.toPoint());
  if (!target || target->window() != window) return true;
  if (!window->isActiveWindow()) window->activateWindow();
  if (target->isEnabled() && (target->focusPolicy() & Qt::ClickFocus) == Qt::ClickFocus) {
    target->setFocus(Qt::MouseFocusReason);
  }
  const QPointF local = handle->mapFromGlobal(global);
  QMouseEvent replayed(QEvent::MouseButtonPress, local, local, global, press.button(),
                       press.buttons(), press.modifiers());
  QCoreApplication::sendEvent(handle, &replayed);
  return true;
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
