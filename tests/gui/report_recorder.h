#pragma once

// Replaces the error report's message box for the lifetime of a test, recording each report.

#include <QList>
#include <QString>

#include "error_report.h"

namespace kestrin {

struct RecordedReport {
  QString caption;
  QString text;
};

class ReportRecorder {
 public:
  ReportRecorder() {
    previous_ = SetErrorReportBox([this](QWidget*, const QString& caption, const QString& text) {
      if (on_report) on_report();
      reports.push_back({caption, text});
    });
  }
  ~ReportRecorder() { SetErrorReportBox(std::move(previous_)); }
  ReportRecorder(const ReportRecorder&) = delete;
  ReportRecorder& operator=(const ReportRecorder&) = delete;

  QList<RecordedReport> reports;
  std::function<void()> on_report;

 private:
  ErrorReportBox previous_;
};

}  // namespace kestrin
