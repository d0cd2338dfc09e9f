// The window when the PHP runtime cannot be loaded (the test runs with it hidden): one error
// report, the real message box with a stop icon, and a window that opens and runs anyway.

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "error_report.h"
#include "kestrin_host_main.h"
#include "log_memo.h"
#include "report_recorder.h"

namespace kestrin {

class FailedStartTest : public QObject {
  Q_OBJECT

 private slots:
  void reportIsAStopBoxWithOk();
  void windowOpensWithTheEngineStopped();
};

namespace {

QString ExpectedText() {
  return QString::fromLatin1(TPHPEngine::LibraryName()) + " not found.";
}

}  // namespace

void FailedStartTest::reportIsAStopBoxWithOk() {
  // The default report, not the test's: look at the box while it is up, then press OK.
  struct Seen {
    QString caption, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
    bool modal = false;
  } seen;
  QTimer poll;
  connect(&poll, &QTimer::timeout, this, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    seen = {box->windowTitle(), box->text(), box->icon(), box->standardButtons(), box->isModal()};
    QTest::keyClick(box, Qt::Key_Return);
  });
  poll.start(10);
  TKestrinHostWin win;
  poll.stop();
  QCOMPARE(seen.caption, ApplicationTitle());
  QCOMPARE(seen.text, ExpectedText());
  QCOMPARE(seen.icon, QMessageBox::Critical);
  QCOMPARE(seen.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
  QVERIFY(seen.modal);
}

void FailedStartTest::windowOpensWithTheEngineStopped() {
  ReportRecorder recorder;
  TKestrinHostWin win;
  QCOMPARE(recorder.reports.size(), 1);
  QCOMPARE(recorder.reports[0].caption, ApplicationTitle());
  QCOMPARE(recorder.reports[0].text, ExpectedText());
  QVERIFY(!win.PHPEngine().EngineActive());

  win.show();
  QVERIFY(QTest::qWaitForWindowExposed(&win));
  QVERIFY(win.LogBox->toPlainText().isEmpty());
  QCOMPARE(win.LogBox->LineCount(), 0);

  QTest::mouseClick(win.butStart, Qt::LeftButton);
  QCOMPARE(win.LogBox->toPlainText().split(u'\n'),
           (QStringList{"Append variables...", "  $x = 1", "  $y = 2", "  $z = 3", "Execute ...",
                        "  ... -> ", "Get $result ...", "  ... -> "}));

  // The stop does nothing: no line, no report.
  QVERIFY(win.close());
  QCOMPARE(win.LogBox->toPlainText().split(u'\n').last(), "  ... -> ");
  QCOMPARE(recorder.reports.size(), 1);
}

}  // namespace kestrin

QTEST_MAIN(kestrin::FailedStartTest)
#include "failed_start_test.moc"
