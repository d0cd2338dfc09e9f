// The main window against the real widgets, offscreen: its controls, anchors, the start
// button's run, the error report of a failure outside the run, and closing.

#include <QApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include "alloc_fault.h"
#include "error_report.h"
#include "kestrin_host_main.h"
#include "log_memo.h"
#include "report_recorder.h"
#include "window_log.h"

namespace kestrin {

class WindowTest : public QObject {
  Q_OBJECT

 private slots:
  void controlTable_data();
  void controlTable();
  void windowAndPaneSettings();
  void labelsShowTheirWholeText();
  void tabOrderStartsInLogBox();
  void anchorsFollowTheWindow();
  void startRunsTheDefaultFunction();
  void failureOutsideTheRunIsReported();
  void closeHidesAndStopsTheEngine();
  void closeDuringARunWaitsForIt();
  void applicationTitle_data();
  void applicationTitle();
};

void WindowTest::controlTable_data() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<QString>("kind");
  QTest::addColumn<QRect>("geometry");
  QTest::addColumn<QString>("text");
  // Labels size themselves to their text: only their position is fixed.
  QTest::newRow("Label1") << "Label1"
                          << "QLabel" << QRect(8, 8, 0, 0) << "Function (filename):";
  QTest::newRow("Label2") << "Label2"
                          << "QLabel" << QRect(136, 8, 0, 0) << "Variables:";
  QTest::newRow("edFunction") << "edFunction"
                              << "QLineEdit" << QRect(8, 24, 121, 21) << "test_1";
  QTest::newRow("edVars") << "edVars"
                          << "QLineEdit" << QRect(136, 24, 393, 21) << "$x=1; $y=2; $z=3;";
  QTest::newRow("butStart") << "butStart"
                            << "QPushButton" << QRect(538, 20, 78, 25) << "start";
  QTest::newRow("LogBox") << "LogBox"
                          << "kestrin::LogMemo" << QRect(8, 56, 610, 465) << "";
}

void WindowTest::controlTable() {
  QFETCH(QString, name);
  QFETCH(QString, kind);
  QFETCH(QRect, geometry);
  QFETCH(QString, text);
  ReportRecorder recorder;
  TKestrinHostWin win;
  win.show();
  QVERIFY(QTest::qWaitForWindowExposed(&win));

  auto* control = win.findChild<QWidget*>(name);
  QVERIFY2(control, qPrintable(name));
  QCOMPARE(control->parentWidget(), &win);
  QCOMPARE(control->metaObject()->className(), kind);
  if (geometry.isEmpty()) {
    QCOMPARE(control->pos(), geometry.topLeft());
  } else {
    QCOMPARE(control->geometry(), geometry);
  }
  if (auto* label = qobject_cast<QLabel*>(control)) QCOMPARE(label->text(), text);
  if (auto* edit = qobject_cast<QLineEdit*>(control)) QCOMPARE(edit->text(), text);
  if (auto* button = qobject_cast<QPushButton*>(control)) QCOMPARE(button->text(), text);

  // The public members are the same controls.
  const QList<QWidget*> members = {win.Label1, win.Label2,   win.edFunction,
                                   win.edVars, win.butStart, win.LogBox};
  QVERIFY(members.contains(control));
}

void WindowTest::windowAndPaneSettings() {
  ReportRecorder recorder;
  TKestrinHostWin win;
  win.show();
  QVERIFY(QTest::qWaitForWindowExposed(&win));

  QCOMPARE(win.objectName(), "KestrinHostWin");
  QCOMPARE(win.windowTitle(), "kestrin host");
  QCOMPARE(win.size(), QSize(626, 530));
  QCOMPARE(win.frameGeometry().topLeft(), QPoint(357, 104));

  const QColor button_face = QApplication::palette().color(QPalette::Button);
  QCOMPARE(win.palette().color(QPalette::Window), button_face);
  QCOMPARE(win.LogBox->palette().color(QPalette::Base), button_face);
  QCOMPARE(win.LogBox->palette().color(QPalette::Text),
           QApplication::palette().color(QPalette::WindowText));

  // The Windows fonts where present, else their DejaVu stand-ins, at 8 and 9 points.
  const QFontInfo window_font(win.font());
  const QFontInfo log_font(win.LogBox->font());
  QCOMPARE(window_font.family(),
           QFontDatabase::hasFamily("MS Sans Serif") ? "MS Sans Serif" : "DejaVu Sans");
  QCOMPARE(log_font.family(),
           QFontDatabase::hasFamily("Lucida Console") ? "Lucida Console" : "DejaVu Sans Mono");
  QCOMPARE(window_font.pointSize(), 8);
  QCOMPARE(log_font.pointSize(), 9);
  QVERIFY(log_font.fixedPitch());
  if (win.logicalDpiY() == 96) {
    QCOMPARE(window_font.pixelSize(), 11);
    QCOMPARE(log_font.pixelSize(), 12);
  }
  // The other controls use the window's font.
  QCOMPARE(win.edVars->font(), win.font());
  QCOMPARE(win.butStart->font(), win.font());

  LogMemo& pane = *win.LogBox;
  QCOMPARE(pane.lineWrapMode(), QPlainTextEdit::WidgetWidth);
  QCOMPARE(pane.verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  QCOMPARE(pane.horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  QVERIFY(pane.verticalScrollBar()->isVisible());
  QVERIFY(!pane.isReadOnly());
  QVERIFY(pane.tabChangesFocus());
  QVERIFY(!pane.isUndoRedoEnabled());
  QVERIFY(!pane.document()->isUndoRedoEnabled());
  QVERIFY(recorder.reports.isEmpty());
}

void WindowTest::labelsShowTheirWholeText() {
  ReportRecorder recorder;
  TKestrinHostWin win;
  for (QLabel* label : {win.Label1, win.Label2}) {
    const QFontMetrics metrics(label->font());
    QVERIFY2(label->width() >= metrics.horizontalAdvance(label->text()), qPrintable(label->text()));
    QVERIFY(label->height() >= metrics.height());
  }
  // Label1 still ends before Label2 begins.
  QVERIFY(win.Label1->geometry().right() < win.Label2->x());
}

void WindowTest::tabOrderStartsInLogBox() {
  ReportRecorder recorder;
  TKestrinHostWin win;
  win.show();
  win.activateWindow();
  QVERIFY(QTest::qWaitForWindowActive(&win));
  QCOMPARE(QApplication::focusWidget(), win.LogBox);
  const QList<QWidget*> order = {win.butStart, win.edFunction, win.edVars, win.LogBox};
  for (QWidget* next : order) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), next);
  }
}

void WindowTest::anchorsFollowTheWindow() {
  ReportRecorder recorder;
  TKestrinHostWin win;
  win.show();
  QVERIFY(QTest::qWaitForWindowExposed(&win));
  const QList<QWidget*> controls = {win.Label1, win.Label2,   win.edFunction,
                                    win.edVars, win.butStart, win.LogBox};
  QList<QRect> before;
  for (QWidget* control : controls) before.push_back(control->geometry());

  win.resize(826, 630);
  QTRY_COMPARE(win.size(), QSize(826, 630));
  QCOMPARE(win.LogBox->geometry(), QRect(8, 56, 810, 565));
  QCOMPARE(win.edVars->geometry(), QRect(136, 24, 593, 21));
  QCOMPARE(win.butStart->geometry(), QRect(738, 20, 78, 25));
  QCOMPARE(win.Label1->geometry(), before[0]);
  QCOMPARE(win.Label2->geometry(), before[1]);
  QCOMPARE(win.edFunction->geometry(), before[2]);

  win.resize(626, 530);
  QTRY_COMPARE(win.size(), QSize(626, 530));
  for (int i = 0; i < controls.size(); ++i) QCOMPARE(controls[i]->geometry(), before[i]);
}

void WindowTest::startRunsTheDefaultFunction() {
  ReportRecorder recorder;
  TKestrinHostWin win;
  win.show();
  QVERIFY(QTest::qWaitForWindowExposed(&win));
  QVERIFY2(win.PHPEngine().EngineActive(), "the PHP runtime did not start");
  QCOMPARE(Lines(*win.LogBox), QStringList{"phpEngine: startup"});
  QCOMPARE(win.PhpDir(), win.AppDir() + "php/");

  QTest::mouseClick(win.butStart, Qt::LeftButton);
  QCOMPARE(Lines(*win.LogBox), QStringList{"phpEngine: startup"} + kDefaultRun);
  // What the user types is what runs, as UTF-8 (the script's sum then fails on "Ж").
  win.edFunction->setText("  test_1 ");
  win.edVars->setText(QString::fromUtf8("$x=Ж; $y=2; $z=3"));
  QTest::mouseClick(win.butStart, Qt::LeftButton);
  const QStringList lines = Lines(*win.LogBox);
  const QStringList run = lines.mid(lines.lastIndexOf("Append variables..."));
  QCOMPARE(run.mid(0, 5), (QStringList{"Append variables...", QString::fromUtf8("  $x = Ж"),
                                       "  $y = 2", "  $z = 3", "Execute ..."}));
  QVERIFY(run.contains(QString::fromUtf8("  ... -> x=Ж, y=2, z=3")));
  QVERIFY(recorder.reports.isEmpty());
}

void WindowTest::failureOutsideTheRunIsReported() {
  ReportRecorder recorder;
  recorder.on_report = [] { StopFailingAllocations(); };
  TKestrinHostWin win;
  win.show();
  QVERIFY(QTest::qWaitForWindowExposed(&win));

  // An item without "=" is kept whole for its skip line: a long one needs a large allocation
  // while the variables are appended, before the guarded part of the run.
  win.edVars->setText("$x=1; " + QString(20000, u'a'));
  FailNextAllocationOfAtLeast(16 * 1024);
  QTest::mouseClick(win.butStart, Qt::LeftButton);
  StopFailingAllocations();
  QCOMPARE(recorder.reports.size(), 1);
  QCOMPARE(recorder.reports[0].text, "std::bad_alloc.");
  QCOMPARE(recorder.reports[0].caption, ApplicationTitle());
  QCOMPARE(Lines(*win.LogBox).last(), "Append variables...");

  // The window goes on: the next run is whole.
  win.edVars->setText("$x=1; $y=2; $z=3;");
  QTest::mouseClick(win.butStart, Qt::LeftButton);
  const QStringList lines = Lines(*win.LogBox);
  QCOMPARE(lines.mid(lines.size() - kDefaultRun.size()), kDefaultRun);
  QCOMPARE(recorder.reports.size(), 1);
}

void WindowTest::closeHidesAndStopsTheEngine() {
  ReportRecorder recorder;
  TKestrinHostWin win;
  win.show();
  QVERIFY(QTest::qWaitForWindowExposed(&win));
  bool visible_at_shutdown = true;
  connect(win.LogBox, &QPlainTextEdit::textChanged, this, [&] {
    if (win.LogBox->toPlainText().endsWith("phpEngine: shutdown")) {
      visible_at_shutdown = win.isVisible();
    }
  });
  QVERIFY(win.close());
  QVERIFY(win.isHidden());
  QVERIFY(!visible_at_shutdown);
  QVERIFY(!win.PHPEngine().EngineActive());
  QCOMPARE(Lines(*win.LogBox), (QStringList{"phpEngine: startup", "phpEngine: shutdown"}));
  QVERIFY(recorder.reports.isEmpty());
}

void WindowTest::closeDuringARunWaitsForIt() {
  ReportRecorder recorder;
  TKestrinHostWin win;
  win.show();
  QVERIFY(QTest::qWaitForWindowExposed(&win));
  // A close asked in the middle of the run, as from a nested event loop.
  bool asked = false;
  bool closed_while_running = true;
  connect(win.LogBox, &QPlainTextEdit::textChanged, this, [&] {
    if (!asked && win.LogBox->toPlainText().endsWith("Execute ...")) {
      asked = true;
      closed_while_running = win.close();
    }
  });
  QTest::mouseClick(win.butStart, Qt::LeftButton);
  QVERIFY(asked);
  QVERIFY(!closed_while_running);
  QVERIFY(win.isHidden());
  QVERIFY(!win.PHPEngine().EngineActive());
  QCOMPARE(Lines(*win.LogBox),
           QStringList{"phpEngine: startup"} + kDefaultRun + QStringList{"phpEngine: shutdown"});
}

void WindowTest::applicationTitle_data() {
  QTest::addColumn<QString>("file_name");
  QTest::addColumn<QString>("title");
  QTest::newRow("the host") << "kestrin_host"
                            << "Kestrin_host";
  QTest::newRow("upper case") << "KESTRIN_HOST"
                              << "Kestrin_host";
  QTest::newRow("up to the first dot") << "Kestrin.Host.bin"
                                       << "Kestrin";
  QTest::newRow("one character") << "k"
                                 << "K";
  QTest::newRow("dot first") << ".kestrin"
                             << "";
}

void WindowTest::applicationTitle() {
  QFETCH(QString, file_name);
  QFETCH(QString, title);
  QCOMPARE(ApplicationTitle(file_name), title);
}

}  // namespace kestrin

QTEST_MAIN(kestrin::WindowTest)
#include "window_test.moc"
