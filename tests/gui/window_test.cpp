// The main window against the real widgets, offscreen: its controls, anchors, the start
// button's run in a process of its own while the window goes on, its stop, the error report of
// a failure outside the run, and closing.

#include <signal.h>

#include <QAccessible>
#include <QApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTextDocument>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <vector>

#include "alloc_fault.h"
#include "error_report.h"
#include "fixture_name.h"
#include "kestrin_host_main.h"
#include "log_memo.h"
#include "process_table.h"
#include "report_recorder.h"
#include "run_log.h"
#include "sanitizer.h"
#include "temp_dir.h"
#include "window_log.h"

namespace kestrin {
namespace {

bool RunOn(const TKestrinHostWin& win) {
  return win.butStart->text() == "stop";
}

// The lines of the last run, from its "Append variables...".
QStringList LastRun(const TKestrinHostWin& win) {
  const QStringList lines = Lines(*win.LogBox);
  return lines.mid(lines.lastIndexOf("Append variables..."));
}

// The window, shown, with the fixture `function` and the variable line typed in.
void TypeFixture(TKestrinHostWin& win, const char* function, const QString& variables) {
  win.edFunction->setText(FixtureName(win, function));
  win.edVars->setText(variables);
}

// A label's text as shown: its mnemonic marks not.
QString ShownText(QString text) {
  return text.remove(QRegularExpression("&(?!&)"));
}

}  // namespace

class WindowTest : public QObject {
  Q_OBJECT

 private slots:
  void controlTable_data();
  void controlTable();
  void windowAndPaneSettings();
  void labelsShowTheirWholeText();
  void layoutGrowsWithALargerDesktopFont_data();
  void layoutGrowsWithALargerDesktopFont();
  void layoutFollowsAChangeOfTheDesktopFont();
  void labelsTakeTheirBoxesFocus_data();
  void labelsTakeTheirBoxesFocus();
  void accessibleTree_data();
  void accessibleTree();
  void startPressedByAssistiveTechnology();
  void tabOrderFollowsTheEye();
  void anchorsFollowTheWindow();
  void startRunsTheDefaultFunction();
  void statusLineTellsOfTheLastRun_data();
  void statusLineTellsOfTheLastRun();
  void aRunShowsInOneUpdate_data();
  void aRunShowsInOneUpdate();
  void failureOutsideTheRunIsReported();
  void aRunLeavesTheWindowResponsive_data();
  void aRunLeavesTheWindowResponsive();
  void aRunsOutputShowsWhileItRuns();
  void aKilledRunEndsAloneAndTheNextRunWorks();
  void closeHidesAndStopsTheEngine();
  void closeDuringARunStopsItThenCloses_data();
  void closeDuringARunStopsItThenCloses();
  void closeDuringALargeOutputKeepsItAndCloses_data();
  void closeDuringALargeOutputKeepsItAndCloses();
  void applicationTitle_data();
  void applicationTitle();
  void aStoppedEngineProcessStallsNothing();
};

void WindowTest::controlTable_data() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<QString>("kind");
  QTest::addColumn<QRect>("geometry");
  QTest::addColumn<QString>("text");
  // Labels size themselves to their text: only their position is fixed (the status line has its
  // size).
  QTest::newRow("Label1") << "Label1"
                          << "QLabel" << QRect(8, 8, 0, 0) << "&Function (filename):";
  QTest::newRow("Label2") << "Label2"
                          << "QLabel" << QRect(136, 8, 0, 0) << "&Variables:";
  QTest::newRow("edFunction") << "edFunction"
                              << "QLineEdit" << QRect(8, 24, 121, 21) << "test_1";
  QTest::newRow("edVars") << "edVars"
                          << "QLineEdit" << QRect(136, 24, 393, 21) << "$x=1; $y=2; $z=3;";
  QTest::newRow("butStart") << "butStart"
                            << "QPushButton" << QRect(538, 20, 78, 25) << "start";
  QTest::newRow("LogBox") << "LogBox"
                          << "kestrin::LogMemo" << QRect(8, 56, 610, 445) << "";
  QTest::newRow("StatusLine") << "StatusLine"
                              << "QLabel" << QRect(8, 505, 610, 17) << "No run yet";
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
  if (geometry.width() == 0) {
    QCOMPARE(control->pos(), geometry.topLeft());
  } else {
    QCOMPARE(control->geometry(), geometry);
  }
  if (auto* label = qobject_cast<QLabel*>(control)) QCOMPARE(label->text(), text);
  if (auto* edit = qobject_cast<QLineEdit*>(control)) QCOMPARE(edit->text(), text);
  if (auto* button = qobject_cast<QPushButton*>(control)) QCOMPARE(button->text(), text);

  // The public members are the same controls.
  const QList<QWidget*> members = {win.Label1,   win.Label2, win.edFunction, win.edVars,
                                   win.butStart, win.LogBox, win.StatusLine};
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
  QVERIFY(pane.isReadOnly());
  QCOMPARE(pane.textInteractionFlags(), Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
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
    const QString shown = ShownText(label->text());
    QVERIFY2(label->width() >= metrics.horizontalAdvance(shown), qPrintable(shown));
    QVERIFY(label->height() >= metrics.height());
  }
  // Label1 still ends before Label2 begins.
  QVERIFY(win.Label1->geometry().right() < win.Label2->x());
}

// The first focus is in the function box; Tab goes as the eye reads (the status line last),
// Shift+Tab back.
void WindowTest::tabOrderFollowsTheEye() {
  ReportRecorder recorder;
  TKestrinHostWin win;
  win.show();
  win.activateWindow();
  QVERIFY(QTest::qWaitForWindowActive(&win));
  QCOMPARE(QApplication::focusWidget(), win.edFunction);
  const QList<QWidget*> order = {win.edVars, win.butStart, win.LogBox, win.StatusLine,
                                 win.edFunction};
  for (QWidget* next : order) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), next);
  }
  for (auto it = order.rbegin() + 1; it != order.rend(); ++it) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
    QCOMPARE(QApplication::focusWidget(), *it);
  }
}

// A desktop font larger than Qt's own 9 points gives the window its size and the log one size
// up, and the layout grows in the same measure; 9 points and less keep the design.
void WindowTest::layoutGrowsWithALargerDesktopFont_data() {
  QTest::addColumn<qreal>("desktop");  // points
  QTest::addColumn<qreal>("window");
  QTest::addColumn<qreal>("log");
  QTest::addColumn<QRect>("edFunction");
  QTest::addColumn<QSize>("client");
  QTest::newRow("7 points") << 7.0 << 8.0 << 9.0 << QRect(8, 24, 121, 21) << QSize(626, 530);
  QTest::newRow("9 points") << 9.0 << 8.0 << 9.0 << QRect(8, 24, 121, 21) << QSize(626, 530);
  QTest::newRow("12 points") << 12.0 << 12.0 << 13.5 << QRect(12, 36, 182, 32) << QSize(939, 795);
}

void WindowTest::layoutGrowsWithALargerDesktopFont() {
  QFETCH(qreal, desktop);
  QFETCH(qreal, window);
  QFETCH(qreal, log);
  QFETCH(QRect, edFunction);
  QFETCH(QSize, client);
  const QFont original = QApplication::font();
  QFont desktop_font = original;
  desktop_font.setPointSizeF(desktop);
  QApplication::setFont(desktop_font);
  const auto restore = qScopeGuard([&] { QApplication::setFont(original); });
  ReportRecorder recorder;
  TKestrinHostWin win;
  win.show();
  QVERIFY(QTest::qWaitForWindowExposed(&win));

  QCOMPARE(win.font().pointSizeF(), window);
  QCOMPARE(win.LogBox->font().pointSizeF(), log);
  QCOMPARE(win.edFunction->geometry(), edFunction);
  QCOMPARE(win.size(), client);
  // Every control holds its text: the boxes and the button are higher than a line of it, the
  // labels end above their boxes and before each other.
  for (QWidget* control : QList<QWidget*>{win.edFunction, win.edVars, win.butStart}) {
    QVERIFY2(control->height() >= QFontMetrics(control->font()).height() + 4,
             qPrintable(control->objectName()));
  }
  QVERIFY(win.Label1->geometry().bottom() < win.edFunction->y());
  QVERIFY(win.Label2->geometry().bottom() < win.edVars->y());
  QVERIFY(win.Label1->geometry().right() < win.Label2->x());
  QVERIFY(win.edFunction->geometry().right() < win.edVars->x());
  QVERIFY(win.edVars->geometry().right() < win.butStart->x());
  QVERIFY(recorder.reports.isEmpty());
}

// The desktop's font changed while the window is open: the window is laid out anew in its
// measure, and back; the anchors follow the new layout.
void WindowTest::layoutFollowsAChangeOfTheDesktopFont() {
  const QFont original = QApplication::font();
  const auto restore = qScopeGuard([&] { QApplication::setFont(original); });
  ReportRecorder recorder;
  TKestrinHostWin win;
  win.show();
  QVERIFY(QTest::qWaitForWindowExposed(&win));
  QFont larger = original;
  larger.setPointSizeF(12);
  QApplication::setFont(larger);
  QTRY_COMPARE(win.font().pointSizeF(), 12.0);
  QCOMPARE(win.LogBox->font().pointSizeF(), 13.5);
  QCOMPARE(win.edFunction->geometry(), QRect(12, 36, 182, 32));
  QCOMPARE(win.size(), QSize(939, 795));
  win.resize(1039, 795);
  QTRY_COMPARE(win.edVars->width(), 590 + 100);
  QCOMPARE(win.butStart->x(), 807 + 100);

  QApplication::setFont(original);
  QTRY_COMPARE(win.font().pointSizeF(), 8.0);
  QCOMPARE(win.edFunction->geometry(), QRect(8, 24, 121, 21));
  QCOMPARE(win.LogBox->geometry(), QRect(8, 56, 610, 445));
  QCOMPARE(win.size(), QSize(626, 530));
  QVERIFY(recorder.reports.isEmpty());
}

// Each label names its box and takes the focus there by its mnemonic.
void WindowTest::labelsTakeTheirBoxesFocus_data() {
  QTest::addColumn<QString>("label");
  QTest::addColumn<QString>("shown");
  QTest::addColumn<int>("key");
  QTest::addColumn<QString>("box");
  QTest::newRow("Alt+F") << "Label1"
                         << "Function (filename):" << int(Qt::Key_F) << "edFunction";
  QTest::newRow("Alt+V") << "Label2"
                         << "Variables:" << int(Qt::Key_V) << "edVars";
}

void WindowTest::labelsTakeTheirBoxesFocus() {
  QFETCH(QString, label);
  QFETCH(QString, shown);
  QFETCH(int, key);
  QFETCH(QString, box);
  ReportRecorder recorder;
  TKestrinHostWin win;
  win.show();
  win.activateWindow();
  QVERIFY(QTest::qWaitForWindowActive(&win));
  auto* caption = win.findChild<QLabel*>(label);
  auto* edit = win.findChild<QLineEdit*>(box);
  QCOMPARE(caption->buddy(), edit);
  QCOMPARE(ShownText(caption->text()), shown);
  win.LogBox->setFocus();
  QTRY_COMPARE(QApplication::focusWidget(), win.LogBox);
  QTest::keyClick(win.LogBox, Qt::Key(key), Qt::AltModifier);
  QCOMPARE(QApplication::focusWidget(), edit);
  QVERIFY(recorder.reports.isEmpty());
}

// What assistive technology reads, through Qt's accessibility interface: the named main window,
// and each control's role, name, description and label.
void WindowTest::accessibleTree_data() {
  QTest::addColumn<QString>("control");
  QTest::addColumn<int>("role");
  QTest::addColumn<QString>("name");
  QTest::addColumn<QString>("label");  // the label it is labelled by, if any
  QTest::newRow("edFunction") << "edFunction" << int(QAccessible::EditableText)
                              << "Function (filename)"
                              << "Label1";
  QTest::newRow("edVars") << "edVars" << int(QAccessible::EditableText) << "Variables"
                          << "Label2";
  QTest::newRow("butStart") << "butStart" << int(QAccessible::Button) << "start"
                            << "";
  QTest::newRow("LogBox") << "LogBox" << int(QAccessible::EditableText) << "Run log"
                          << "";
}

void WindowTest::accessibleTree() {
  QFETCH(QString, control);
  QFETCH(int, role);
  QFETCH(QString, name);
  QFETCH(QString, label);
  ReportRecorder recorder;
  TKestrinHostWin win;
  win.show();
  QVERIFY(QTest::qWaitForWindowExposed(&win));

  QAccessibleInterface* window = QAccessible::queryAccessibleInterface(&win);
  QVERIFY(window);
  QCOMPARE(window->role(), QAccessible::Window);
  QCOMPARE(window->text(QAccessible::Name), "kestrin host");
  QVERIFY(!window->text(QAccessible::Description).isEmpty());

  auto* widget = win.findChild<QWidget*>(control);
  QAccessibleInterface* item = QAccessible::queryAccessibleInterface(widget);
  QVERIFY(item);
  QCOMPARE(item->parent(), window);
  QCOMPARE(int(item->role()), role);
  QCOMPARE(item->text(QAccessible::Name), name);
  QVERIFY(!item->text(QAccessible::Description).isEmpty());
  const auto labels = item->relations(QAccessible::Label);
  if (label.isEmpty()) {
    QVERIFY(labels.isEmpty());
  } else {
    QCOMPARE(labels.size(), 1);
    QCOMPARE(labels.first().first->object(), win.findChild<QLabel*>(label));
  }
  if (widget == win.LogBox) QVERIFY(item->state().readOnly);
  if (widget == win.edFunction) QVERIFY(item->state().focused);
}

// The button pressed through its accessible action runs, and reads and is named "stop" during
// a run that goes on.
void WindowTest::startPressedByAssistiveTechnology() {
  ReportRecorder recorder;
  TKestrinHostWin win;
  win.show();
  QVERIFY(QTest::qWaitForWindowExposed(&win));
  QAccessibleInterface* button = QAccessible::queryAccessibleInterface(win.butStart);
  QAccessibleActionInterface* actions = button->actionInterface();
  QVERIFY(actions);
  actions->doAction(QAccessibleActionInterface::pressAction());
  QTRY_COMPARE(LastRun(win), kDefaultRun);

  TypeFixture(win, "blocking", "$how=loop");
  actions->doAction(QAccessibleActionInterface::pressAction());
  QTRY_VERIFY(RunOn(win));
  QCOMPARE(button->text(QAccessible::Name), "stop");
  actions->doAction(QAccessibleActionInterface::pressAction());
  QTRY_VERIFY_WITH_TIMEOUT(!RunOn(win), 5000);
  QCOMPARE(button->text(QAccessible::Name), "start");
  QVERIFY(recorder.reports.isEmpty());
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
  QCOMPARE(win.LogBox->geometry(), QRect(8, 56, 810, 545));
  QCOMPARE(win.StatusLine->geometry(), QRect(8, 605, 810, 17));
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
  QTRY_COMPARE(Lines(*win.LogBox), QStringList{"phpEngine: startup"} + kDefaultRun);
  QTRY_VERIFY(!RunOn(win));
  // What the user types is what runs, as UTF-8 (the script's sum then fails on "Ж").
  win.edFunction->setText("  test_1 ");
  win.edVars->setText(QString::fromUtf8("$x=Ж; $y=2; $z=3"));
  QTest::mouseClick(win.butStart, Qt::LeftButton);
  QTRY_VERIFY(!RunOn(win) && Lines(*win.LogBox).last().startsWith("  ... -> "));
  const QStringList run = LastRun(win);
  QCOMPARE(run.mid(0, 5), (QStringList{"Append variables...", QString::fromUtf8("  $x = Ж"),
                                       "  $y = 2", "  $z = 3", "Execute ..."}));
  QVERIFY(run.contains(QString::fromUtf8("  ... -> x=Ж, y=2, z=3")));
  QVERIFY(recorder.reports.isEmpty());
}

void WindowTest::statusLineTellsOfTheLastRun_data() {
  QTest::addColumn<QString>("fixture");  // empty: the default function
  QTest::addColumn<QString>("status");   // a pattern, after "FILE - TIME, peak memory N MiB, "
  QTest::newRow("clean") << ""
                         << "ended cleanly";
  QTest::newRow("a diagnostic") << "warning_line3"
                                << "ended by a diagnostic";
  QTest::newRow("a failure") << "no_such_function"
                             << "failed: File .*no_such_function\\.php does not exists";
}

void WindowTest::statusLineTellsOfTheLastRun() {
  QFETCH(QString, fixture);
  QFETCH(QString, status);
  ReportRecorder recorder;
  TKestrinHostWin win;
  win.show();
  QVERIFY(QTest::qWaitForWindowExposed(&win));
  if (!fixture.isEmpty()) TypeFixture(win, fixture.toUtf8().constData(), "$x=1; $y=2; $z=3;");
  win.butStart->click();
  QTRY_VERIFY(!RunOn(win));
  const QString file = fixture.isEmpty() ? "test_1.php" : fixture + ".php";
  const QRegularExpression expected("^" + QRegularExpression::escape(file) +
                                    " - \\d+\\.\\d m?s, peak memory \\d+\\.\\d MiB, " + status +
                                    "$");
  QVERIFY2(expected.match(win.StatusLine->text()).hasMatch(), qPrintable(win.StatusLine->text()));
  QAccessibleInterface* line = QAccessible::queryAccessibleInterface(win.StatusLine);
  QCOMPARE(line->text(QAccessible::Name), win.StatusLine->text());
  QVERIFY(!line->text(QAccessible::Description).isEmpty());

  // During a run: which one.
  TypeFixture(win, "blocking", "$how=loop");
  win.butStart->click();
  QTRY_VERIFY(RunOn(win));
  QCOMPARE(win.StatusLine->text(), "Running blocking.php ...");
  win.butStart->click();
  QTRY_VERIFY_WITH_TIMEOUT(!RunOn(win), 5000);
  QVERIFY2(win.StatusLine->text().startsWith("blocking.php - "),
           qPrintable(win.StatusLine->text()));
}

// All of a run's lines show in one update of the pane, at its end, when it ends within a frame:
// here the engine is pumped to the run's end without the event loop, whatever the machine's load.
void WindowTest::aRunShowsInOneUpdate_data() {
  QTest::addColumn<QString>("fixture");  // empty: the default function
  QTest::addColumn<int>("lines_before");
  QTest::addColumn<QString>("last_line");  // how it starts
  QTest::newRow("the default run") << "" << 0 << "  ... -> 6";
  QTest::newRow("the default run, the cap in force") << "" << MaxLogLines << "  ... -> 6";
  QTest::newRow("a run with an engine line") << "fatal_error" << 0 << "  ... -> set before";
  QTest::newRow("a run that ends as it begins") << "no_such_function" << 10 << "  x: File ";
}

void WindowTest::aRunShowsInOneUpdate() {
  QFETCH(QString, fixture);
  QFETCH(int, lines_before);
  QFETCH(QString, last_line);
  ReportRecorder recorder;
  TKestrinHostWin win;
  win.show();
  QVERIFY(QTest::qWaitForWindowExposed(&win));
  for (int i = 0; i < lines_before; ++i) win.AddLog("before " + std::to_string(i));
  if (!fixture.isEmpty()) TypeFixture(win, fixture.toUtf8().constData(), "$x=1; $y=2; $z=3;");
  int updates = 0;
  connect(win.LogBox->document(), &QTextDocument::contentsChange, this,
          [&](int, int, int added) { updates += added > 0 ? 1 : 0; });

  win.butStart->click();
  win.PHPEngine().WaitRun();
  QVERIFY(!RunOn(win));
  QTest::qWait(50);  // nothing shows later
  QCOMPARE(updates, 1);
  const QStringList run = LastRun(win);
  if (fixture.isEmpty()) QCOMPARE(run, kDefaultRun);
  QVERIFY2(run.last().startsWith(last_line), qPrintable(run.join('\n')));
  // Nothing lost: the startup line, those before and the run's, up to the cap (all short).
  QCOMPARE(Lines(*win.LogBox).size(),
           std::min<qsizetype>(1 + lines_before + run.size(), MaxLogLines));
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

  QVERIFY(!RunOn(win));

  // The window goes on: the next run is whole.
  win.edVars->setText("$x=1; $y=2; $z=3;");
  QTest::mouseClick(win.butStart, Qt::LeftButton);
  QTRY_COMPARE(LastRun(win), kDefaultRun);
  QCOMPARE(recorder.reports.size(), 1);
}

// While a run is on, the window takes input and shows the run's lines as they come; "start"
// reads "stop", and it or Escape stops the run: the script's interrupt ends a PHP loop, a kill
// what waits in C. Nothing given during the run becomes a run.
void WindowTest::aRunLeavesTheWindowResponsive_data() {
  QTest::addColumn<QString>("how");
  QTest::addColumn<bool>("by_escape");
  QTest::addColumn<QString>("end");  // the last run's line after "phpEngine: blocking"
  QTest::newRow("loop, stop") << "loop" << false
                              << "phpEngine: The script was interrupted by SIGTERM at line 11";
  QTest::newRow("loop, Escape") << "loop" << true
                                << "phpEngine: The script was interrupted by SIGTERM at line 11";
  QTest::newRow("system, stop") << "system" << false << "  x: The run was stopped";
  QTest::newRow("system, Escape") << "system" << true << "  x: The run was stopped";
}

void WindowTest::aRunLeavesTheWindowResponsive() {
  QFETCH(QString, how);
  QFETCH(bool, by_escape);
  QFETCH(QString, end);
  ReportRecorder recorder;
  TKestrinHostWin win;
  win.show();
  win.activateWindow();
  QVERIFY(QTest::qWaitForWindowActive(&win));
  TypeFixture(win, "blocking", "$how=" + how);
  QTest::mouseClick(win.butStart, Qt::LeftButton);
  QVERIFY(RunOn(win));
  // The script's first line comes while it runs.
  QTRY_VERIFY(Lines(*win.LogBox).contains("phpEngine: blocking"));
  QVERIFY(RunOn(win));
  // The script reaches its wait; a stop before it would meet the interrupt's checks first.
  QTest::qWait(200);
  // Typing goes on; what was typed does not run.
  win.edFunction->setFocus();
  win.edFunction->selectAll();
  QTest::keyClicks(win.edFunction, "test_1");
  win.edVars->setFocus();
  win.edVars->selectAll();
  QTest::keyClicks(win.edVars, "$x=1; $y=2; $z=3;");
  QCOMPARE(win.edFunction->text(), "test_1");

  const auto stop_asked = std::chrono::steady_clock::now();
  if (by_escape) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  } else {
    QTest::mouseClick(win.butStart, Qt::LeftButton);
  }
  QTRY_VERIFY_WITH_TIMEOUT(!RunOn(win), 5000);
  QVERIFY(std::chrono::steady_clock::now() - stop_asked < std::chrono::seconds(3));
  const QStringList run = LastRun(win);
  QCOMPARE(Lines(*win.LogBox).count("Append variables..."), 1);
  QCOMPARE(run.at(run.indexOf("phpEngine: blocking") + 1), end);
  if (how == "loop") {
    QCOMPARE(run.mid(run.size() - 3),
             (QStringList{"  ... -> ", "Get $result ...", "  ... -> set before"}));
  } else {
    QCOMPARE(run.last(), end);
  }
  // What was typed runs at the next click.
  QTest::mouseClick(win.butStart, Qt::LeftButton);
  QTRY_COMPARE(LastRun(win), kDefaultRun);
  QVERIFY(recorder.reports.isEmpty());
}

// A run's process that is killed ends that run only: its lines so far stay, one line says how
// it ended, and the next run works.
// The output shows while the run is on, after the run's lines, as a terminal would show it; a
// stop keeps it, and the log that remains is the run's own lines, the output's entry among them.
void WindowTest::aRunsOutputShowsWhileItRuns() {
  ReportRecorder recorder;
  TKestrinHostWin win;
  win.show();
  QVERIFY(QTest::qWaitForWindowExposed(&win));
  TypeFixture(win, "streamed", "$wait=30");
  QTest::mouseClick(win.butStart, Qt::LeftButton);
  QTRY_COMPARE(Lines(*win.LogBox).mid(Lines(*win.LogBox).size() - 4),
               (QStringList{"phpEngine: between", "  ... -> first", "second", ""}));
  QVERIFY(RunOn(win));
  QTest::mouseClick(win.butStart, Qt::LeftButton);
  QTRY_VERIFY(!RunOn(win));
  QCOMPARE(LastRun(win),
           (QStringList{"Append variables...", "  $wait = 30", "Execute ...", "phpEngine: between",
                        "  ... -> first", "second", "", "  x: The run was stopped"}));
  QVERIFY(recorder.reports.isEmpty());
}

void WindowTest::aKilledRunEndsAloneAndTheNextRunWorks() {
  ReportRecorder recorder;
  testing::TempDir dir("kestrin_killed_run");
  const std::string pid_file = dir / "pid";
  TKestrinHostWin win;
  win.show();
  QVERIFY(QTest::qWaitForWindowExposed(&win));
  TypeFixture(win, "pid_file", "$pid_file=" + QString::fromStdString(pid_file));
  QTest::mouseClick(win.butStart, Qt::LeftButton);
  QTRY_VERIFY(Lines(*win.LogBox).contains("phpEngine: running"));
  pid_t child = 0;
  std::ifstream(pid_file) >> child;
  QVERIFY(child > 0);
  QCOMPARE(kill(child, SIGKILL), 0);
  QTRY_VERIFY(!RunOn(win));
  QCOMPARE(LastRun(win).mid(3), (QStringList{"phpEngine: running",
                                             "  x: The PHP process ended: killed by signal 9 "
                                             "(SIGKILL)"}));
  win.edFunction->setText("test_1");
  win.edVars->setText("$x=1; $y=2; $z=3;");
  QTest::mouseClick(win.butStart, Qt::LeftButton);
  QTRY_COMPARE(LastRun(win), kDefaultRun);
  QCOMPARE(Lines(*win.LogBox).count("phpEngine: startup"), 1);
  QVERIFY(recorder.reports.isEmpty());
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

// A close during a run stops the run, then closes as always, within 2 s whatever the script
// waits for; also a close asked while the run is being begun (from a handler, as from a nested
// event loop).
void WindowTest::closeDuringARunStopsItThenCloses_data() {
  QTest::addColumn<QString>("how");
  QTest::addColumn<QString>("close_at");   // the line whose arrival asks for the close
  QTest::addColumn<QString>("stop_line");  // a pattern
  QTest::newRow("loop") << "loop"
                        << "phpEngine: blocking"
                        << "^phpEngine: The script was interrupted by SIGTERM at line 11$";
  QTest::newRow("system") << "system"
                          << "phpEngine: blocking"
                          << "^  x: The run was stopped$";
  // Whether the interrupt or the kill ends it depends on where the script is when it comes.
  QTest::newRow("system, as it begins")
      << "system"
      << "Execute ..."
      << "^(phpEngine: The script was interrupted by SIGTERM at line \\d+|  x: The run was "
         "stopped)$";
}

void WindowTest::closeDuringARunStopsItThenCloses() {
  QFETCH(QString, how);
  QFETCH(QString, close_at);
  QFETCH(QString, stop_line);
  ReportRecorder recorder;
  TKestrinHostWin win;
  win.show();
  QVERIFY(QTest::qWaitForWindowExposed(&win));
  TypeFixture(win, "blocking", "$how=" + how);
  bool asked = false;
  bool closed_at_once = true;
  std::chrono::steady_clock::time_point close_asked;
  connect(win.LogBox, &LogMemo::entryAppended, this, [&](std::string_view entry) {
    if (!asked && QString::fromUtf8(entry.data(), qsizetype(entry.size())) == close_at) {
      asked = true;
      const auto close = [&] {
        close_asked = std::chrono::steady_clock::now();
        closed_at_once = win.close();
      };
      // Once the script waits; or at once, as from a handler inside the run's start.
      if (close_at == "Execute ...") {
        close();
      } else {
        QTimer::singleShot(200, &win, close);
      }
    }
  });
  QTest::mouseClick(win.butStart, Qt::LeftButton);
  QTRY_VERIFY(asked);
  QTRY_VERIFY(close_asked != std::chrono::steady_clock::time_point());
  QVERIFY(!closed_at_once);
  QTRY_VERIFY_WITH_TIMEOUT(win.isHidden(), 5000);
  QVERIFY(std::chrono::steady_clock::now() - close_asked < std::chrono::seconds(2));
  QVERIFY(!win.PHPEngine().EngineActive());
  const QStringList lines = Lines(*win.LogBox);
  QVERIFY2(lines.filter(QRegularExpression(stop_line)).size() == 1, qPrintable(lines.join('\n')));
  QCOMPARE(lines.last(), "phpEngine: shutdown");
  QCOMPARE(lines.count("phpEngine: shutdown"), 1);
  QVERIFY(recorder.reports.isEmpty());
}

// A close while a run prints a megabyte at a time, its output streaming in: the window still
// closes within 2 s, and the log keeps what had come, then the stop's lines. Also when the
// output is one endless line, of which the live view can show only a part.
void WindowTest::closeDuringALargeOutputKeepsItAndCloses_data() {
  QTest::addColumn<QString>("variables");
  QTest::newRow("lines") << "";
  QTest::newRow("one line") << "$lines=0";
}

void WindowTest::closeDuringALargeOutputKeepsItAndCloses() {
  QFETCH(QString, variables);
  ReportRecorder recorder;
  TKestrinHostWin win;
  win.show();
  QVERIFY(QTest::qWaitForWindowExposed(&win));
  TypeFixture(win, "endless_output", variables);
  QTest::mouseClick(win.butStart, Qt::LeftButton);
  QVERIFY(RunOn(win));
  // Output keeps coming meanwhile.
  QTest::qWait(500);
  QVERIFY(RunOn(win));
  const auto close_asked = std::chrono::steady_clock::now();
  QVERIFY(!win.close());
  QTRY_VERIFY_WITH_TIMEOUT(win.isHidden(), 5000);
  const auto closing = std::chrono::steady_clock::now() - close_asked;
  QVERIFY2(closing < std::chrono::seconds(2),
           qPrintable(QString::number(std::chrono::duration<double>(closing).count()) + " s"));
  const QStringList lines = Lines(*win.LogBox);
  // The interrupt's line stands before the output, beyond the pane's last 1000 lines.
  QVERIFY2(lines.contains("Get $result ...") || lines.contains("  x: The run was stopped"),
           qPrintable(lines.mid(lines.size() - 8)
                          .replaceInStrings(QRegularExpression("^e+$"), "e...")
                          .join('|')));
  // The output's last lines, shown before the run's end.
  QVERIFY(lines.filter(QRegularExpression("^e+$")).size() > 0);
  QCOMPARE(lines.last(), "phpEngine: shutdown");
  QVERIFY(recorder.reports.isEmpty());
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

// A script that holds the engine process stopped stalls nothing: the next clicks each begin a
// run at once, and it works within 2 s (the engine process is replaced); closing the window
// while its engine process is held stopped is over within 2 s too.
void WindowTest::aStoppedEngineProcessStallsNothing() {
#ifdef KESTRIN_TEST_ASAN
  QSKIP("needs Debian's posix extension, which the address sanitizer keeps out");
#endif
  using std::chrono::steady_clock;
  ReportRecorder recorder;
  auto win = std::make_unique<TKestrinHostWin>();
  win->show();
  QVERIFY(QTest::qWaitForWindowExposed(win.get()));
  TypeFixture(*win, "signal_engine", "$signal=" + QString::number(SIGSTOP));
  QTest::mouseClick(win->butStart, Qt::LeftButton);
  QTRY_VERIFY(!RunOn(*win) && LastRun(*win).last() == "  ... -> sent");
  win->edFunction->setText("test_1");
  win->edVars->setText("$x=1; $y=2; $z=3;");
  for (int run = 0; run < 2; ++run) {
    const auto clicked = steady_clock::now();
    QTest::mouseClick(win->butStart, Qt::LeftButton);
    QVERIFY(steady_clock::now() - clicked < std::chrono::milliseconds(500));
    QTRY_VERIFY_WITH_TIMEOUT(!RunOn(*win) && LastRun(*win) == kDefaultRun, 2000);
  }
  const std::vector<pid_t> engine = testing::ChildrenNamed(getpid(), "kestrin_php_eng");
  QCOMPARE(engine.size(), std::size_t{1});
  QCOMPARE(kill(engine[0], SIGSTOP), 0);
  QTRY_VERIFY(testing::ReadProcessStat(engine[0]).value_or(testing::ProcessStat{}).state == 'T');
  const auto closing = steady_clock::now();
  QVERIFY(win->close());
  win.reset();
  QVERIFY(steady_clock::now() - closing < std::chrono::seconds(2));
  QVERIFY(recorder.reports.isEmpty());
}

}  // namespace kestrin

QTEST_MAIN(kestrin::WindowTest)
#include "window_test.moc"
