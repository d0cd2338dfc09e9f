// SIGTERM and SIGINT close the window cleanly: the engine is stopped in the hidden pane, also
// when the signal comes while a script runs (the script is asked to end first).

#include "stop_signals.h"

#include <signal.h>
#include <unistd.h>

#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <filesystem>
#include <thread>

#include "kestrin_host_main.h"
#include "log_memo.h"
#include "report_recorder.h"

namespace kestrin {

class StopSignalsTest : public QObject {
  Q_OBJECT

 private slots:
  void signalClosesTheWindow_data();
  void signalClosesTheWindow();
  // After the others: an interrupt they left pending must not reach this window's engine.
  void signalDuringARunEndsItThenCloses();
};

void StopSignalsTest::signalClosesTheWindow_data() {
  QTest::addColumn<int>("signal_number");
  QTest::newRow("SIGTERM") << SIGTERM;
  QTest::newRow("SIGINT") << SIGINT;
}

void StopSignalsTest::signalClosesTheWindow() {
  QFETCH(int, signal_number);
  ReportRecorder recorder;
  TKestrinHostWin win;
  StopSignals stop_signals(win);
  win.show();
  QVERIFY(QTest::qWaitForWindowExposed(&win));
  raise(signal_number);
  QTRY_VERIFY(!win.isVisible());
  QCOMPARE(win.LogBox->toPlainText().split(u'\n').last(), QString("phpEngine: shutdown"));
  QVERIFY(!win.PHPEngine().EngineActive());
  QVERIFY(recorder.reports.isEmpty());
}

void StopSignalsTest::signalDuringARunEndsItThenCloses() {
  ReportRecorder recorder;
  TKestrinHostWin win;
  StopSignals stop_signals(win);
  win.show();
  QVERIFY(QTest::qWaitForWindowExposed(&win));
  // The function name is used as typed, so a relative path reaches the fixture folder.
  const std::filesystem::path endless = std::filesystem::relative(
      KESTRIN_PHP_FIXTURES "endless", std::filesystem::path(win.PhpDir()));
  win.edFunction->setText(QString::fromStdString(endless.string()));
  win.edVars->setText("$ready=");
  std::thread signaller([] {
    usleep(300 * 1000);
    kill(getpid(), SIGTERM);
  });
  QTest::mouseClick(win.butStart, Qt::LeftButton);
  signaller.join();
  QTRY_VERIFY(!win.isVisible());
  const QStringList lines = win.LogBox->toPlainText().split(u'\n');
  QVERIFY2(lines.filter("interrupted by SIGTERM").size() == 1, qPrintable(lines.join('\n')));
  QVERIFY(lines.contains("Get $result ..."));
  QCOMPARE(lines.last(), QString("phpEngine: shutdown"));
  QVERIFY(recorder.reports.isEmpty());
}

}  // namespace kestrin

QTEST_MAIN(kestrin::StopSignalsTest)
#include "stop_signals_test.moc"
