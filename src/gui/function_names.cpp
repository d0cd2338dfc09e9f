#include "function_names.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPointer>

namespace kestrin {

namespace {

constexpr QLatin1StringView kScriptSuffix(".php");

}  // namespace

// While a list is up: a press anywhere outside it closes it and goes on to where it was aimed,
// and the box's window moving or changing size closes it (the list would stay behind).
class ListCloser : public QObject {
 public:
  ListCloser(QWidget& list, QObject* parent) : QObject(parent), list_(&list) {}

  void Watch(QWidget* box_window) {
    box_window_ = box_window;
    qApp->installEventFilter(this);
  }
  void Stop() { qApp->removeEventFilter(this); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (!list_) return false;  // gone with its completer
    switch (event->type()) {
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonDblClick: {
        const QPointF at = static_cast<const QMouseEvent*>(event)->globalPosition();
        if (!list_->rect().contains(list_->mapFromGlobal(at).toPoint())) list_->hide();
        break;
      }
      case QEvent::Move:
      case QEvent::Resize:
        if (watched == box_window_) list_->hide();
        break;
      default:
        break;
    }
    return false;
  }

 private:
  QPointer<QWidget> list_;
  QPointer<QWidget> box_window_;
};

PickingCompleter::PickingCompleter(QObject* parent) : QCompleter(parent) {
  KeepListFromGrabbing();
}

PickingCompleter::PickingCompleter(QAbstractItemModel* model, QObject* parent)
    : QCompleter(model, parent) {
  KeepListFromGrabbing();
}

void PickingCompleter::SetNames(QAbstractItemModel* model) {
  setModel(model);
  KeepListFromGrabbing();
}

void PickingCompleter::KeepListFromGrabbing() {
  QAbstractItemView* list = popup();
  // A tool tip's window: above the box's window and without a frame, never activated and never
  // given the focus, so that the box keeps it.
  list->setWindowFlags(Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus);
  list->setAttribute(Qt::WA_ShowWithoutActivating);
  if (!closer_) closer_ = new ListCloser(*list, this);
}

bool PickingCompleter::IsListKey(const QKeyEvent& key) {
  if ((key.modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) return false;
  switch (key.key()) {
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Escape:
      return true;
    default:
      return false;
  }
}

bool PickingCompleter::eventFilter(QObject* watched, QEvent* event) {
  // The event's type first: popup() creates the popup if there is none, which sends events here.
  switch (event->type()) {
    case QEvent::Show:
      if (watched == popup()) closer_->Watch(widget() ? widget()->window() : nullptr);
      break;
    case QEvent::Hide:
      if (watched == popup()) closer_->Stop();
      break;
    case QEvent::FocusOut:
      // The box has the focus all the while the list is up: the focus going elsewhere (a click,
      // Tab, a mnemonic, another window) closes the list, and the box then takes its loss of
      // focus as any box does (Qt's completer would drop it, its popup having taken the focus).
      if (watched == widget() && popup()->isVisible()) popup()->hide();
      break;
    case QEvent::ShortcutOverride:
      // Escape while the list is up is the list's: it closes the list, and no shortcut of the
      // window (the stop of a run) takes it first.
      if (popup()->isVisible()) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier) {
          key->accept();
          return true;
        }
      }
      break;
    case QEvent::KeyPress: {
      auto* key = static_cast<QKeyEvent*>(event);
      if (watched == widget() && popup()->isVisible() && IsListKey(*key)) {
        QCoreApplication::sendEvent(popup(), key);
        return true;
      }
      const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
      const bool plain = (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
      if (watched == popup() && enter && plain && popup()->currentIndex().isValid()) {
        // Taken as a click takes it, without passing anything on.
        const QString text = popup()->currentIndex().data(completionRole()).toString();
        popup()->hide();
        emit activated(text);
        return true;
      }
      break;
    }
    default:
      break;
  }
  return QCompleter::eventFilter(watched, event);
}

FunctionNameCompleter::FunctionNameCompleter(QObject* parent) : PickingCompleter(parent) {
  SetNames(&names_);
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
