// SIGTERM and SIGINT close the window cleanly: the engine is stopped in the hidden pane, also
// when the signal comes while a script runs (the script is asked to end first). A second signal
// ends a window whose script is blocked in C code at once.

#include "stop_signals.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <cstring>
#include <thread>

#include "fixture_name.h"
#include "kestrin_host_main.h"
#include "log_memo.h"
#include "report_recorder.h"
#include "temp_dir.h"

namespace kestrin {

namespace {

// The child of aSecondSignalEndsAWindowBlockedInC: the window, its stop signals and a click on
// "start" that runs the blocked fixture, which creates the file `ready` once it runs.
int RunBlockedWindow(const char* ready) {
  TKestrinHostWin win;
  StopSignals stop_signals(win);
  win.edFunction->setText(FixtureName(win, "blocked"));
  win.edVars->setText(QStringLiteral("$ready=") + QString::fromUtf8(ready));
  win.show();
  QTimer::singleShot(0, &win, [&win] { win.butStart->click(); });
  return QApplication::exec();
}

constexpr const char* kBlockedWindowOption = "--blocked-window";

}  // namespace

class StopSignalsTest : public QObject {
  Q_OBJECT

 private slots:
  void signalClosesTheWindow_data();
  void signalClosesTheWindow();
  void aSignalEndsAWindowBlockedInCWithin2s_data();
  void aSignalEndsAWindowBlockedInCWithin2s();
  void aSecondSignalEndsAWindowBlockedInC();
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
  win.edFunction->setText(FixtureName(win, "endless"));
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

namespace {

// Starts this program as a window whose run is blocked in C (RunBlockedWindow) and waits until
// the run has begun; -1 if it did not.
pid_t StartBlockedWindow(const std::string& ready) {
  const QByteArray self = QCoreApplication::applicationFilePath().toLocal8Bit();
  const pid_t child = fork();
  if (child == 0) {
    // A process group of its own, so that the script's sleep ends with it.
    setpgid(0, 0);
    execl(self.constData(), self.constData(), kBlockedWindowOption, ready.c_str(),
          static_cast<char*>(nullptr));
    _exit(98);
  }
  const auto started = std::chrono::steady_clock::now();
  while (access(ready.c_str(), F_OK) != 0 &&
         std::chrono::steady_clock::now() - started < std::chrono::seconds(20)) {
    QTest::qWait(5);
  }
  if (access(ready.c_str(), F_OK) == 0) return child;
  kill(-child, SIGKILL);
  waitpid(child, nullptr, 0);
  return -1;
}

}  // namespace

// One signal stops the run, which a kill ends 1 s later, and the window closes with status 0.
void StopSignalsTest::aSignalEndsAWindowBlockedInCWithin2s_data() {
  QTest::addColumn<int>("signal_number");
  QTest::newRow("SIGTERM") << SIGTERM;
  QTest::newRow("SIGINT") << SIGINT;
}

void StopSignalsTest::aSignalEndsAWindowBlockedInCWithin2s() {
  QFETCH(int, signal_number);
  testing::TempDir dir("kestrin_window");
  const pid_t child = StartBlockedWindow(dir / "ready");
  QVERIFY2(child > 0, "the run did not start");
  kill(child, signal_number);
  const auto signalled = std::chrono::steady_clock::now();
  int status = 0;
  pid_t ended = 0;
  while ((ended = waitpid(child, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() - signalled < std::chrono::seconds(10)) {
    QTest::qWait(10);
  }
  const auto took = std::chrono::steady_clock::now() - signalled;
  kill(-child, SIGKILL);
  if (ended == 0) waitpid(child, nullptr, 0);
  QVERIFY2(ended == child, "the window did not end");
  QVERIFY2(WIFEXITED(status) && WEXITSTATUS(status) == 0, qPrintable(QString::number(status)));
  QVERIFY2(took < std::chrono::seconds(2),
           qPrintable(QString::number(std::chrono::duration<double>(took).count()) + " s"));
}

// The first signal asks the script to end, which it cannot while blocked; the second ends the
// process by that signal, without waiting for the script, before the stop's kill.
void StopSignalsTest::aSecondSignalEndsAWindowBlockedInC() {
  testing::TempDir dir("kestrin_window");
  const pid_t child = StartBlockedWindow(dir / "ready");
  const bool running = child > 0;
  int status = 0;
  bool first_ended_it = false;
  pid_t ended = 0;
  if (running) {
    kill(child, SIGTERM);
    QTest::qWait(200);
    first_ended_it = waitpid(child, &status, WNOHANG) != 0;
    if (!first_ended_it) {
      kill(child, SIGTERM);
      // The script's sleep lasts 15 seconds; the process must end well before.
      const auto signalled = std::chrono::steady_clock::now();
      while ((ended = waitpid(child, &status, WNOHANG)) == 0 &&
             std::chrono::steady_clock::now() - signalled < std::chrono::seconds(10)) {
        QTest::qWait(10);
      }
    }
  }
  if (running) kill(-child, SIGKILL);
  if (running && ended == 0 && !first_ended_it) waitpid(child, nullptr, 0);
  QVERIFY2(running, "the run did not start");
  QVERIFY2(!first_ended_it, "the first signal ended the process");
  QVERIFY2(ended == child, "the second signal did not end the process");
  QVERIFY2(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM, qPrintable(QString::number(status)));
}

}  // namespace kestrin

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  if (argc == 3 && std::strcmp(argv[1], kestrin::kBlockedWindowOption) == 0) {
    return kestrin::RunBlockedWindow(argv[2]);
  }
  kestrin::StopSignalsTest test;
  return QTest::qExec(&test, argc, argv);
}
#include "stop_signals_test.moc"
