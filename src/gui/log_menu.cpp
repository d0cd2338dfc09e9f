#include "log_menu.h"

#include <QFileDialog>
#include <QMenu>
#include <QPlainTextEdit>
#include <QSaveFile>
#include <QTextDocument>

#include "error_report.h"

namespace kestrin {

namespace {

QString AskForFile(QWidget* parent) {
  return QFileDialog::getSaveFileName(parent, QStringLiteral("Save log as"),
                                      QStringLiteral("log.txt"),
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

}  // namespace

SaveFileDialog SetSaveFileDialog(SaveFileDialog dialog) {
  SaveFileDialog previous = std::move(CurrentDialog());
  CurrentDialog() = dialog ? std::move(dialog) : SaveFileDialog(AskForFile);
  return previous;
}

void InstallLogMenu(QPlainTextEdit& pane) {
  pane.setContextMenuPolicy(Qt::CustomContextMenu);
  QObject::connect(&pane, &QWidget::customContextMenuRequested, &pane,
                   [&pane](const QPoint& position) {
                     QMenu* menu = CreateLogMenu(pane, position);
                     menu->setAttribute(Qt::WA_DeleteOnClose);
                     menu->popup(pane.viewport()->mapToGlobal(position));
                   });
}

QMenu* CreateLogMenu(QPlainTextEdit& pane, const QPoint& position) {
  QMenu* menu = pane.createStandardContextMenu(position);
  menu->addSeparator();
  const bool has_text = !pane.document()->isEmpty();
  QAction* clear = menu->addAction(QStringLiteral("Clear log"), &pane, [&pane] { ClearLog(pane); });
  clear->setEnabled(has_text);
  QAction* save =
      menu->addAction(QStringLiteral("Save log as..."), &pane, [&pane] { SaveLogAs(pane); });
  save->setEnabled(has_text);
  return menu;
}

void ClearLog(QPlainTextEdit& pane) {
  pane.clear();
}

void SaveLogAs(QPlainTextEdit& pane) {
  QWidget* parent = pane.window();
  const QString file_name = CurrentDialog()(parent);
  if (file_name.isEmpty()) return;
  // Written aside and put in place only when whole, so a failure leaves any old file as it was.
  QSaveFile file(file_name);
  if (file.open(QIODevice::WriteOnly)) {
    file.write(LogFileContents(pane));
    if (file.commit()) return;
  }
  ReportFailure(
      parent,
      ("Cannot save the log to " + file_name + ": " + file.errorString()).toUtf8().toStdString());
}

}  // namespace kestrin
