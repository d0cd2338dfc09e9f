/*
 * Passes a failure's message to a replaceable box function held in one static, so that a caller of
 * ReportFailure need not know whether a real message box or a substitute shows it. An exception
 * from the box or from preparing its text ends here, with the message on stderr.
 */
#include "error_report.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMessageBox>
#include <cstdio>

#include "failure.h"
#include "log_text.h"

namespace kestrin {

namespace {

void ShowMessageBox(QWidget* parent, const QString& caption, const QString& text) {
  QMessageBox::critical(parent, caption, text);
}

ErrorReportBox& CurrentBox() {
  static ErrorReportBox box = ShowMessageBox;
  return box;
}

}  // namespace

QString ApplicationTitle(const QString& executable_file_name) {
  // "my.app.bin" gives "my", then "My"; a name that starts with "." gives an empty title.
  const QString title = executable_file_name.section(u'.', 0, 0);
  return title.left(1).toUpper() + title.mid(1).toLower();
}

QString ApplicationTitle() {
  return ApplicationTitle(QFileInfo(QCoreApplication::applicationFilePath()).fileName());
}

ErrorReportBox SetErrorReportBox(ErrorReportBox box) {
  ErrorReportBox previous = std::move(CurrentBox());
  // Never leaves an empty function in place, which would throw when called.
  CurrentBox() = box ? std::move(box) : ErrorReportBox(ShowMessageBox);
  return previous;
}

void ReportFailure(QWidget* parent, const std::string& message) noexcept {
  try {
    CurrentBox()(parent, ApplicationTitle(), DecodeLogText(ReportText(message)));
  } catch (...) {
    // The report itself failed (out of memory): say so where it can still be seen.
    std::fprintf(stderr, "%s\n", message.c_str());
  }
}

}  // namespace kestrin
