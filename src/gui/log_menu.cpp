#include "log_menu.h"

#include <QFileDialog>
#include <QKeyEvent>
#include <QMenu>
#include <QPlainTextEdit>
#include <QSaveFile>
#include <QTextDocument>

#include "error_report.h"
#include "log_memo.h"

namespace kestrin {

namespace {

QString AskForFile(QWidget* parent, const QString& caption, const QString& file_name) {
  return QFileDialog::getSaveFileName(parent, caption, file_name,
                                      QStringLiteral("Text files (*.txt);;All files (*)"));
}

SaveFileDialog& CurrentDialog() {
  static SaveFileDialog dialog = AskForFile;
  return dialog;
}

// The pane's text as written: its lines, each ended by "\n". The raw text, as Qt's plain text
// would turn non-breaking spaces into spaces.
QByteArray LogFileContents(const QPlainTextEdit& pane) {
  if (pane.document()->isEmpty()) return QByteArray();
  QString text = pane.document()->toRawText();
  text.replace(QChar::ParagraphSeparator, u'\n');
  text += u'\n';
  return text.toUtf8();
}

// The menu's keys: the Menu key and Shift+F10 open it at the caret, or at the pane's top left
// when the caret is out of view. On X11 Qt turns the Menu key into a context menu event of its
// own before the key arrives; the key then goes to the menu already open, not here.
class LogMenuKeys final : public QObject {
 public:
  explicit LogMenuKeys(LogMemo& pane) : QObject(&pane), pane_(pane) {
    pane.installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != &pane_ || event->type() != QEvent::KeyPress) return false;
    const auto* key = static_cast<const QKeyEvent*>(event);
    const Qt::KeyboardModifiers modifiers = key->modifiers() & ~Qt::KeypadModifier;
    const bool menu_key = key->key() == Qt::Key_Menu && modifiers == Qt::NoModifier;
    const bool shift_f10 = key->key() == Qt::Key_F10 && modifiers == Qt::ShiftModifier;
    if (!menu_key && !shift_f10) return false;
    const QRect caret = pane_.cursorRect();
    const QPoint at =
        pane_.viewport()->rect().contains(caret.bottomLeft()) ? caret.bottomLeft() : QPoint(2, 2);
    emit pane_.customContextMenuRequested(at);
    return true;
  }

 private:
  LogMemo& pane_;
};

}  // namespace

SaveFileDialog SetSaveFileDialog(SaveFileDialog dialog) {
  SaveFileDialog previous = std::move(CurrentDialog());
  CurrentDialog() = dialog ? std::move(dialog) : SaveFileDialog(AskForFile);
  return previous;
}

void InstallLogMenu(LogMemo& pane, QList<QAction*> more) {
  pane.setContextMenuPolicy(Qt::CustomContextMenu);
  new LogMenuKeys(pane);
  QObject::connect(&pane, &QWidget::customContextMenuRequested, &pane,
                   [&pane, more](const QPoint& position) {
                     RunReported(pane.window(), [&pane, position, &more] {
                       QMenu* menu = CreateLogMenu(pane, position);
                       if (!more.isEmpty()) {
                         menu->addSeparator();
                         menu->addActions(more);
                       }
                       menu->setAttribute(Qt::WA_DeleteOnClose);
                       menu->popup(pane.viewport()->mapToGlobal(position));
                     });
                   });
}

QMenu* CreateLogMenu(LogMemo& pane, const QPoint& position) {
  pane.Flush();
  QMenu* menu = pane.createStandardContextMenu(position);
  menu->addSeparator();
  const bool has_text = !pane.document()->isEmpty();
  QAction* clear = menu->addAction(QStringLiteral("Clear log"), &pane, [&pane] {
    RunReported(pane.window(), [&pane] { ClearLog(pane); });
  });
  clear->setEnabled(has_text);
  QAction* save = menu->addAction(QStringLiteral("Save log as..."), &pane, [&pane] {
    RunReported(pane.window(), [&pane] { SaveLogAs(pane); });
  });
  save->setEnabled(has_text);
  return menu;
}

void ClearLog(LogMemo& pane) {
  pane.Flush();  // what would have been shown goes too
  pane.clear();
}

void SaveLogAs(LogMemo& pane) {
  QWidget* parent = pane.window();
  const QString file_name =
      AskForSaveFile(parent, QStringLiteral("Save log as"), QStringLiteral("log.txt"));
  if (file_name.isEmpty()) return;
  pane.Flush();
  SaveFile(parent, file_name, LogFileContents(pane), QStringLiteral("the log"));
}

QString AskForSaveFile(QWidget* parent, const QString& caption, const QString& file_name) {
  return CurrentDialog()(parent, caption, file_name);
}

void SaveFile(QWidget* parent, const QString& file_name, const QByteArray& contents,
              const QString& what) {
  SaveFile(
      parent, file_name,
      [&contents](const std::function<void(std::string_view)>& write) {
        write(std::string_view(contents.constData(), static_cast<std::size_t>(contents.size())));
      },
      what);
}

void SaveFile(QWidget* parent, const QString& file_name, const ContentsInPieces& contents,
              const QString& what) {
  // Written aside and put in place only when whole, so a failure leaves any old file as it was
  // (a QSaveFile not committed takes its file with it).
  QSaveFile file(file_name);
  if (file.open(QIODevice::WriteOnly)) {
    bool written = true;
    contents([&file, &written](std::string_view piece) {
      const auto size = static_cast<qint64>(piece.size());
      if (written) written = file.write(piece.data(), size) == size;
    });
    if (written && file.commit()) return;
  }
  ReportFailure(parent, ("Cannot save " + what + " to " + file_name + ": " + file.errorString())
                            .toUtf8()
                            .toStdString());
}

}  // namespace kestrin
