#pragma once

// The host's one default error report: every failure that leaves a handler of the window ends
// here, shown in a modal message box, and the host goes on. Qt never sees an exception.

#include <QString>
#include <exception>
#include <functional>
#include <string>

class QWidget;

namespace kestrin {

// The application's title, as the error report's caption shows it: the executable's file name
// up to its first ".", its first character in upper case and every other in lower case.
QString ApplicationTitle(const QString& executable_file_name);
// ApplicationTitle of the running executable ("Kestrin_host" for kestrin_host).
QString ApplicationTitle();

// Shows a report: caption and text, stop icon, OK button.
using ErrorReportBox =
    std::function<void(QWidget* parent, const QString& caption, const QString& text)>;

// Replaces the message box, for tests that must not block; an empty box restores the default.
// Returns the box that was in place.
ErrorReportBox SetErrorReportBox(ErrorReportBox box);

// Reports a failure's message: text ReportText(message), caption ApplicationTitle().
void ReportFailure(QWidget* parent, const std::string& message) noexcept;

// Runs one handler of the window; a failure that leaves it is reported.
template <typename Handler>
void RunReported(QWidget* parent, Handler&& handler) noexcept {
  try {
    handler();
  } catch (const std::exception& failure) {
    ReportFailure(parent, failure.what());
  } catch (...) {
    ReportFailure(parent, "Unknown failure");
  }
}

}  // namespace kestrin
