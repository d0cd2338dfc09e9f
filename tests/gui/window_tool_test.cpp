// The window as a tool, against the real widgets offscreen: the keys that start a run, the
// completion of function names from the function folder, the log's context menu, the desktop's
// palette, the minimum size, and a variable line of any length.

#include <unistd.h>

#include <QAbstractItemView>
#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCompleter>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QScrollBar>
#include <QSettings>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QUrl>
#include <QWindow>
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "box_history.h"
#include "host_arguments.h"
#include "kestrin_host_main.h"
#include "log_find.h"
#include "log_memo.h"
#include "log_menu.h"
#include "report_recorder.h"
#include "run_output.h"
#include "temp_dir.h"
#include "window_log.h"

namespace kestrin {
namespace {

using testing::TempDir;

// Counts runs by the line that a run writes first, so a run counts from its start, before its
// output has come. The whole line must match, and lines that were cleared or dropped from the log
// no longer count.
int Runs(const QPlainTextEdit& pane) {
  return static_cast<int>(Lines(pane).count("Append variables..."));
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Sets the prefix on the box's own completer and reads back the filtered model, so the result is
// what the list would offer at this moment. It reads anew on each call, so a QTRY_COMPARE around
// it sees files come and go. An empty prefix yields the whole folder, and the prefix stays set
// afterwards.
QStringList Completions(QCompleter& completer, const QString& prefix) {
  completer.setCompletionPrefix(prefix);
  QStringList names;
  QAbstractItemModel* model = completer.completionModel();
  for (int row = 0; row < model->rowCount(); ++row) {
    names.push_back(model->index(row, 0).data().toString());
  }
  return names;
}

// The list shown below a box (names or history), if one is up.
QAbstractItemView* VisibleList() {
  // A list of this kind is a window of its own, not a child of the box, so it is looked for among
  // the top-level widgets. One that was closed can still be among them, hidden, hence the check of
  // isVisible().
  for (QWidget* window : QApplication::topLevelWidgets()) {
    auto* list = qobject_cast<QAbstractItemView*>(window);
    if (list && list->isVisible()) return list;
  }
  return nullptr;
}

// The window, shown and active, with the keyboard focus where a key is to go.
struct ActiveWindow {
  // Declared before the window, so it is built first and destroyed last: a report made while the
  // window is being built or torn down still has its recorder.
  ReportRecorder recorder;
  TKestrinHostWin win;

  // False if the window does not become active within the wait's time limit. Call it before giving
  // a control the focus: QApplication::focusWidget() names a control only while its window is
  // active, so without this the focus checks would time out.
  bool Activate() {
    win.show();
    win.activateWindow();
    return QTest::qWaitForWindowActive(&win);
  }
  // Looks a control up by its object name, which is how the data rows name it. The result is null
  // if no control has that name, so a misspelt row fails at the focus check or crashes on
  // setFocus().
  QWidget* Control(const QString& name) { return win.findChild<QWidget*>(name); }
};

// A palette unlike the default one: light text on dark faces.
QPalette DarkPalette() {
  // The roles that the window could confuse have different colours here: Window 30,30,30, Button
  // 50,50,60 and Base 20,20,20. A check can therefore tell which role a control took its colour
  // from.
  QPalette dark;
  dark.setColor(QPalette::Window, QColor(30, 30, 30));
  dark.setColor(QPalette::WindowText, QColor(230, 230, 230));
  dark.setColor(QPalette::Button, QColor(50, 50, 60));
  dark.setColor(QPalette::ButtonText, QColor(240, 240, 240));
  dark.setColor(QPalette::Base, QColor(20, 20, 20));
  dark.setColor(QPalette::Text, QColor(220, 220, 220));
  // Setting a role without a group sets it for Active, Inactive and Disabled together, so these
  // two lines must come after the ones above or they would be overwritten.
  dark.setColor(QPalette::Disabled, QPalette::Button, QColor(40, 40, 40));
  dark.setColor(QPalette::Disabled, QPalette::WindowText, QColor(120, 120, 120));
  return dark;
}

// A change of the desktop's palette: the application's palette, then the event that Qt sends
// every top-level window for it (which Qt 6.4 leaves out here for an application palette set
// more than once, or from within Qt Test).
void SetDesktopPalette(const QPalette& palette) {
  // The palette must be in place before the event goes out, because a window that reacts to the
  // event reads the palette then. It belongs to the whole application and outlasts the test, so
  // callers keep the original and set it again at the end.
  QApplication::setPalette(palette);
  // sendEvent delivers at once, so the windows have reacted by the time this function returns and
  // callers can compare colours without waiting. That also lets one event on the stack serve for
  // all the windows.
  QEvent change(QEvent::ApplicationPaletteChange);
  for (QWidget* window : QApplication::topLevelWidgets()) QApplication::sendEvent(window, &change);
}

}  // namespace

// Qt Test runs the private slots as tests, and a slot with the _data suffix fills the rows for the
// test of the same name. openUrl is a public slot so that it can be called by name without being
// run as a test. Tests build a window of their own; what they share is opened_ and the state of
// the process, such as the clipboard, the palette, the save dialog and the URL handler, which a
// test has to put back or set afresh.
class WindowToolTest : public QObject {
  Q_OBJECT

 public slots:
  // The desktop's file handler, in place of the file manager and the editor.
  void openUrl(const QUrl& url) { opened_.push_back(url); }

 private slots:
  void eachKeyStartsOneRun_data();
  void eachKeyStartsOneRun();
  void keysDuringARunStartNothing_data();
  void keysDuringARunStartNothing();
  void escapeWithoutARunStartsNothing_data();
  void escapeWithoutARunStartsNothing();
  void completionListsTheFolderAndFollowsIt();
  void completionIsPickedThenEnterRuns();
  void clickWhileTheListIsOpenActsAtOnce();
  void escapeClosesTheListOnly();
  void listClosesAsTheFocusOrWindowMoves_data();
  void listClosesAsTheFocusOrWindowMoves();
  void logMenuKeepsQtsEntries();
  void logIsReadOnlyButSelectable_data();
  void logIsReadOnlyButSelectable();
  void logScrollsByKeyboard();
  void statusLineIsReachedAndCopiedByKeyboard();
  void menuKeysOpenTheLogMenu_data();
  void menuKeysOpenTheLogMenu();
  void clearLogThenTheCapHolds();
  void saveLogWritesThePaneAsUtf8();
  void logMenuSeesTheEntriesThatWait();
  void saveLogFailure_data();
  void saveLogFailure();
  void coloursFollowTheDesktopPalette();
  void errorEntriesAreKnownByTheirText_data();
  void errorEntriesAreKnownByTheirText();
  void errorLinesShowInTheErrorColour();
  void minimumSizeKeepsTheControlsApart();
  void longVariableLineArrivesWhole();
  void hostArgumentsNameTheFunctionFolder_data();
  void hostArgumentsNameTheFunctionFolder();
  void commandsHaveKeysAndAreInTheLogMenu();
  void settingsKeepTheWindowAndTheHistories();
  void historiesAreBoundedAndWalkedByUpAndDown();
  void historyListTakesAnEntryAndStartsNothing_data();
  void historyListTakesAnEntryAndStartsNothing();
  void findHighlightsAndWrapsRound();
  void saveOutputWritesTheWholeOutputOfTheLastRun_data();
  void saveOutputWritesTheWholeOutputOfTheLastRun();
  void folderAndFunctionOpenOnTheDesktop();
  void aboutNamesOursAndTheRuntimesVersions();
  void helpAndVersionAreFoundAmongQtsOptions_data();
  void helpAndVersionAreFoundAmongQtsOptions();
  void aNameWithPhpRunsThatFunction_data();
  void aNameWithPhpRunsThatFunction();
  void functionBoxStartsWithTheFoldersFirstFunction();

 private:
  // Filled by openUrl. The test object lives through the whole run of the program, so a test that
  // reads this list clears it first.
  QList<QUrl> opened_;
  // What FocusRowsControl hands back to its caller: the focused control and the key to send it.
  // The target stays null if the helper gives up before it gets that far.
  struct KeyPress {
    QWidget* target = nullptr;
    Qt::Key key{};
    Qt::KeyboardModifiers modifiers;
  };
  // The keys that start a run, shared by two tests: a row added here is checked both with no run
  // on and in the middle of one.
  void AddKeyRows();
  // Returns nothing because QVERIFY and the like leave the function with a bare return. Callers
  // have to ask QTest::currentTestFailed() afterwards.
  static void FocusRowsControl(ActiveWindow& window, KeyPress& press);
};

// The keys and modifiers travel as int, which QFETCH can read without registering further types,
// and FocusRowsControl turns them back into Qt's. The keypad's Enter differs from the main one in
// two ways: it is Key_Enter, not Key_Return, and it carries KeypadModifier, so a test for exactly
// Ctrl in the window would miss it.
void WindowToolTest::AddKeyRows() {
  QTest::addColumn<QString>("control");
  QTest::addColumn<int>("key");
  QTest::addColumn<int>("modifiers");
  const int ctrl = Qt::ControlModifier;
  const int keypad = Qt::KeypadModifier;
  QTest::newRow("Enter in edFunction") << "edFunction" << int(Qt::Key_Return) << 0;
  QTest::newRow("Enter in edVars") << "edVars" << int(Qt::Key_Return) << 0;
  QTest::newRow("keypad Enter in edVars") << "edVars" << int(Qt::Key_Enter) << keypad;
  QTest::newRow("Ctrl+Enter in edFunction") << "edFunction" << int(Qt::Key_Return) << ctrl;
  QTest::newRow("Ctrl+Enter in LogBox") << "LogBox" << int(Qt::Key_Return) << ctrl;
  // The parentheses are needed: << binds tighter than |, so without them the row would get ctrl
  // alone and the result would then be combined with keypad.
  QTest::newRow("Ctrl+keypad Enter in LogBox") << "LogBox" << int(Qt::Key_Enter) << (ctrl | keypad);
  QTest::newRow("Ctrl+Enter on butStart") << "butStart" << int(Qt::Key_Return) << ctrl;
  QTest::newRow("F5 in LogBox") << "LogBox" << int(Qt::Key_F5) << 0;
  QTest::newRow("F5 in edFunction") << "edFunction" << int(Qt::Key_F5) << 0;
  QTest::newRow("F5 on butStart") << "butStart" << int(Qt::Key_F5) << 0;
  QTest::newRow("Enter on butStart") << "butStart" << int(Qt::Key_Return) << 0;
  QTest::newRow("keypad Enter on butStart") << "butStart" << int(Qt::Key_Enter) << keypad;
}

// The current row's key, and the row's control, which has the keyboard focus.
void WindowToolTest::FocusRowsControl(ActiveWindow& window, KeyPress& press) {
  QFETCH(QString, control);
  QFETCH(int, key);
  QFETCH(int, modifiers);
  // A failed check here ends this helper but not the test that called it. QFETCH works in a
  // helper, since it reads the current row of the running test; the row must have the columns
  // control, key and modifiers.
  QVERIFY(window.Activate());
  press = {window.Control(control), Qt::Key(key), Qt::KeyboardModifiers(modifiers)};
  press.target->setFocus();
  // The focus can arrive a moment after setFocus(), so this waits while events are handled.
  // Without it the key could be sent before the control is ready for it.
  QTRY_COMPARE(QApplication::focusWidget(), press.target);
}

void WindowToolTest::eachKeyStartsOneRun_data() {
  // Space is kept out of the shared rows because keysDuringARunStartNothing expects the run to
  // reach its result, and Space on the button would stop that run.
  AddKeyRows();
  // Space presses the button, as a click does (during a run, it stops it).
  QTest::newRow("Space on butStart") << "butStart" << int(Qt::Key_Space) << 0;
}

void WindowToolTest::eachKeyStartsOneRun() {
  ActiveWindow window;
  KeyPress press;
  FocusRowsControl(window, press);
  // Without this line a window that never became active would lead to a key sent to a null target.
  if (QTest::currentTestFailed()) return;

  QTest::keyClick(press.target, press.key, press.modifiers);
  // One run, and nothing else: no line break typed into the log, no text into an edit box. The
  // run ends in its own process, so its last lines may come a moment later.
  QTRY_COMPARE(Lines(*window.win.LogBox), QStringList{"phpEngine: startup"} + kDefaultRun);
  // Both boxes still hold what they start with, so the key was used up as a command and did not
  // edit the text on its way.
  QCOMPARE(window.win.edFunction->text(), "test_1");
  QCOMPARE(window.win.edVars->text(), "$x=1; $y=2; $z=3;");
  QVERIFY(window.recorder.reports.isEmpty());
}

void WindowToolTest::keysDuringARunStartNothing_data() {
  AddKeyRows();
}

// Sends the key from inside the run: a handler on the log waits for the entry that comes just
// before the function is executed. The run must then end as usual and be the only one, so the key
// has neither started a second run nor stopped the first.
void WindowToolTest::keysDuringARunStartNothing() {
  ActiveWindow window;
  KeyPress press;
  FocusRowsControl(window, press);
  if (QTest::currentTestFailed()) return;

  // The key arrives in the middle of the run, as from a nested event loop.
  bool pressed = false;
  // The flag limits this to one press. If the key did start another run, that run's own "Execute
  // ..." would come back here and press again, and the test would recurse instead of failing at
  // the count.
  connect(window.win.LogBox, &LogMemo::entryAppended, this, [&](std::string_view entry) {
    if (!pressed && entry == "Execute ...") {
      pressed = true;
      QTest::keyClick(press.target, press.key, press.modifiers);
    }
  });
  window.win.butStart->click();
  // Checked with no wait: the entries up to "Execute ..." are appended within click(), so the
  // handler has run by the time click() returns. If that changes, this line fails first and the
  // test no longer covers what it is for.
  QVERIFY(pressed);
  QTRY_COMPARE(Lines(*window.win.LogBox).last(), "  ... -> 6");
  QCOMPARE(Runs(*window.win.LogBox), 1);
  QVERIFY(window.recorder.reports.isEmpty());
}

void WindowToolTest::escapeWithoutARunStartsNothing_data() {
  // The same three columns as in AddKeyRows, since FocusRowsControl fetches them by name. The name
  // of the control doubles as the name of the row.
  QTest::addColumn<QString>("control");
  QTest::addColumn<int>("key");
  QTest::addColumn<int>("modifiers");
  for (const char* control : {"edFunction", "edVars", "butStart", "LogBox"}) {
    QTest::newRow(control) << control << int(Qt::Key_Escape) << 0;
  }
}

// Escape stops a run; with none on, it starts none, before or after a run.
void WindowToolTest::escapeWithoutARunStartsNothing() {
  ActiveWindow window;
  KeyPress press;
  FocusRowsControl(window, press);
  if (QTest::currentTestFailed()) return;
  LogMemo& pane = *window.win.LogBox;

  QTest::keyClick(press.target, press.key, press.modifiers);
  // That nothing happens cannot be waited for, so the test gives a wrongly started run 100 ms to
  // write its first lines and then looks.
  QTest::qWait(100);
  QCOMPARE(Lines(pane), QStringList{"phpEngine: startup"});
  window.win.butStart->click();
  QTRY_COMPARE(Lines(pane).last(), "  ... -> 6");
  // The result in the log is not yet the end of the run. The button goes back to "start" when it
  // is over, and only then does the next Escape come with no run on.
  QTRY_COMPARE(window.win.butStart->text(), "start");
  press.target->setFocus();
  QTest::keyClick(press.target, press.key, press.modifiers);
  QTest::qWait(100);
  QCOMPARE(Runs(pane), 1);
  QCOMPARE(Lines(pane).last(), "  ... -> 6");
  QVERIFY(window.recorder.reports.isEmpty());
}

void WindowToolTest::completionListsTheFolderAndFollowsIt() {
  TempDir dir("kestrin_functions");
  // Two of the five names have to stay out of the list: notes.txt has another extension, and
  // alto.PHP shows that the extension is matched with its case. Without that rule "al" would offer
  // alto as well.
  for (const char* file : {"alpha.php", "alpine.php", "beta.php", "notes.txt", "alto.PHP"}) {
    WriteFile(dir / file, "<?php\n");
  }
  // A folder whose name ends in .php is no function, so "also" must not be offered for "al".
  std::filesystem::create_directory(dir / "also.php");
  ActiveWindow window;
  window.win.SetPhpDir(dir.Path() + "/");
  QCompleter* completer = window.win.edFunction->completer();
  QVERIFY(completer);

  QCOMPARE(Completions(*completer, "al"), (QStringList{"alpha", "alpine"}));
  QCOMPARE(Completions(*completer, ""), (QStringList{"alpha", "alpine", "beta"}));
  // The default function test_1 is not in the new folder. An empty result shows that SetPhpDir
  // replaces the names and does not add to those of the folder before.
  QCOMPARE(Completions(*completer, "test"), QStringList{});

  // Files come and go.
  WriteFile(dir / "alder.php", "<?php\n");
  // The window learns of a change in the folder through events, not within WriteFile, so this and
  // the checks like it keep asking until the list is right or the time is up.
  QTRY_COMPARE(Completions(*completer, "al"), (QStringList{"alder", "alpha", "alpine"}));
  std::filesystem::remove(dir / "alpha.php");
  QTRY_COMPARE(Completions(*completer, "al"), (QStringList{"alder", "alpine"}));
  std::filesystem::rename(dir / "beta.php", dir / "gamma.php");
  QTRY_COMPARE(Completions(*completer, ""), (QStringList{"alder", "alpine", "gamma"}));

  // A function folder that appears only later.
  const std::string later = dir / "later";
  // The folder does not exist yet, which is no error: the list is just empty. SetPhpDir is not
  // called again below, so the window itself has to notice that the folder has come into being.
  window.win.SetPhpDir(later + "/");
  QCOMPARE(Completions(*completer, ""), QStringList{});
  std::filesystem::create_directory(later);
  WriteFile(later + "/first.php", "<?php\n");
  QTRY_COMPARE(Completions(*completer, ""), QStringList{"first"});
  // A second file, added once the folder is known, shows that the folder is followed from then on
  // and was not merely read once when it appeared.
  WriteFile(later + "/second.php", "<?php\n");
  QTRY_COMPARE(Completions(*completer, ""), (QStringList{"first", "second"}));
}

void WindowToolTest::completionIsPickedThenEnterRuns() {
  TempDir dir("kestrin_functions");
  WriteFile(dir / "beta.php", "<?php echo 'beta ran';\n");
  WriteFile(dir / "betamax.php", "<?php echo 'betamax ran';\n");
  ActiveWindow window;
  window.win.SetPhpDir(dir.Path() + "/");
  QVERIFY(window.Activate());
  QLineEdit& edit = *window.win.edFunction;
  edit.setFocus();
  // The text is emptied and then typed key by key, because a completer opens its list for text
  // edited by the user and not for setText().
  edit.clear();
  QTest::keyClicks(&edit, "be");
  QAbstractItemView* popup = edit.completer()->popup();
  QTRY_VERIFY(popup->isVisible());
  QCOMPARE(popup->model()->rowCount(), 2);

  // Down and Enter pick the first name; that Enter starts nothing. The keys go to the box, which
  // keeps the focus while the list is up and passes them on to it.
  QCOMPARE(QApplication::focusWidget(), &edit);
  QTest::keyClick(&edit, Qt::Key_Down);
  QCOMPARE(popup->currentIndex().row(), 0);
  QTest::keyClick(&edit, Qt::Key_Return);
  QTRY_VERIFY(!popup->isVisible());
  QCOMPARE(edit.text(), "beta");
  QCOMPARE(Runs(*window.win.LogBox), 0);
  // The same key as before, now with the list closed, goes to the box itself and starts the run.
  QTest::keyClick(&edit, Qt::Key_Return);
  // The run ends in its own process: wait for its output, not for its first line.
  QTRY_VERIFY(Lines(*window.win.LogBox).contains("  ... -> beta ran"));
  QCOMPARE(Runs(*window.win.LogBox), 1);

  // A name typed whole, the list still up with nothing picked: Enter runs what is typed.
  edit.clear();
  QTest::keyClicks(&edit, "betamax");
  QTRY_VERIFY(popup->isVisible());
  QTest::keyClick(&edit, Qt::Key_Return);
  QTRY_VERIFY(Lines(*window.win.LogBox).contains("  ... -> betamax ran"));
  QCOMPARE(Runs(*window.win.LogBox), 2);
  QVERIFY(!popup->isVisible());

  // Part of a name that only one function has: Enter takes that name and runs it.
  edit.clear();
  QTest::keyClicks(&edit, "betam");
  QTRY_VERIFY(popup->isVisible());
  // One match is what lets Enter complete the name: "betam" fits betamax alone, while "be" above
  // fits two names and would leave the choice open.
  QCOMPARE(popup->model()->rowCount(), 1);
  QTest::keyClick(&edit, Qt::Key_Return);
  QCOMPARE(edit.text(), "betamax");
  // The line "betamax ran" is already there once from the step before, so contains() would pass at
  // once; the count has to reach two for the new run to be seen.
  QTRY_COMPARE(Lines(*window.win.LogBox).count("  ... -> betamax ran"), 2);
  QCOMPARE(Runs(*window.win.LogBox), 3);
  QVERIFY(!popup->isVisible());
  QVERIFY(window.recorder.reports.isEmpty());
}

// A click as the platform gives it: to the control's window, which passes it on to the control
// (a click sent to the control itself would bypass what the window does with it).
void ClickThroughItsWindow(QWidget* control) {
  // The handle is null until the window has been created on the platform, so the window must have
  // been shown first. The click is given in the window's coordinates, which is why the centre of
  // the control is mapped from its own.
  QWindow* window = control->window()->windowHandle();
  QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier,
                    control->mapTo(control->window(), control->rect().center()));
}

// A window whose function folder has beta and betamax, with "beta" typed whole: the list is up.
struct ListOpen : ActiveWindow {
  // The folder exists as soon as the struct is built, before Open(), so a test can put further
  // functions into it first, as escapeClosesTheListOnly does.
  TempDir dir{"kestrin_functions"};

  // The order counts: the files are written before SetPhpDir so that the first listing has them,
  // and the window is active before the box gets the focus and the keys. "beta" fits both names,
  // so the list has something to show although the typed name is complete. False means that the
  // window did not become active or the list did not come up in time.
  bool Open() {
    WriteFile(dir / "beta.php", "<?php echo 'beta ran';\n");
    WriteFile(dir / "betamax.php", "<?php echo 'betamax ran';\n");
    win.SetPhpDir(dir.Path() + "/");
    if (!Activate()) return false;
    win.edFunction->setFocus();
    win.edFunction->clear();
    QTest::keyClicks(win.edFunction, "beta");
    return QTest::qWaitFor([this] { return Popup().isVisible(); });
  }
  QAbstractItemView& Popup() { return *win.edFunction->completer()->popup(); }
};

// One click while the list is up: the list closes and the click acts where it was aimed.
void WindowToolTest::clickWhileTheListIsOpenActsAtOnce() {
  ListOpen window;
  QVERIFY(window.Open());
  // The list takes neither the keyboard nor the mouse.
  QCOMPARE(QApplication::activePopupWidget(), nullptr);
  QCOMPARE(QApplication::focusWidget(), window.win.edFunction);
  // A single click has to do two things, close the list and press the button. A Qt popup would
  // take the first click outside it just to close itself, which is why the two checks above come
  // first.
  ClickThroughItsWindow(window.win.butStart);
  QTRY_VERIFY(Lines(*window.win.LogBox).contains("  ... -> beta ran"));
  QVERIFY(!window.Popup().isVisible());
  QCOMPARE(Runs(*window.win.LogBox), 1);

  window.win.edFunction->setFocus();
  // Takes the last letter off and types it again. The text ends as "beta", as before, but it has
  // been edited, and that is what brings the list up again.
  QTest::keyClick(window.win.edFunction, Qt::Key_Backspace);
  QTest::keyClicks(window.win.edFunction, "a");
  QTRY_VERIFY(window.Popup().isVisible());
  ClickThroughItsWindow(window.win.edVars);
  QVERIFY(!window.Popup().isVisible());
  QTRY_COMPARE(QApplication::focusWidget(), window.win.edVars);
  // The list closed without putting one of its names into the box.
  QCOMPARE(window.win.edFunction->text(), "beta");
  QCOMPARE(Runs(*window.win.LogBox), 1);
  QVERIFY(window.recorder.reports.isEmpty());
}

// Escape while the list is up closes the list and does nothing else: a run that is on goes on.
// The next Escape is the window's again and stops it.
void WindowToolTest::escapeClosesTheListOnly() {
  ListOpen window;
  // Loops in steps of 10 ms and does not end by itself, so the button can return to "start" only
  // because the run was stopped. It is written before Open() so that the folder is complete when
  // the window first reads it.
  WriteFile(window.dir / "waits.php", "<?php\nwhile (true) {\n  usleep(10000);\n}\n");
  QVERIFY(window.Open());
  QLineEdit& edit = *window.win.edFunction;
  QTest::keyClick(&edit, Qt::Key_Escape);
  QVERIFY(!window.Popup().isVisible());
  QCOMPARE(edit.text(), "beta");
  QCOMPARE(QApplication::focusWidget(), &edit);

  // setText() does not open the list, so the run starts with the list closed. The list is brought
  // up afterwards, by typing, while the run is on.
  edit.setText("waits");
  window.win.butStart->click();
  QCOMPARE(window.win.butStart->text(), "stop");
  edit.clear();
  QTest::keyClicks(&edit, "beta");
  QTRY_VERIFY(window.Popup().isVisible());
  QTest::keyClick(&edit, Qt::Key_Escape);
  QVERIFY(!window.Popup().isVisible());
  // Stopping takes a moment to show on the button, so the check comes after 200 ms; at once, it
  // would pass even if Escape had also asked the run to stop.
  QTest::qWait(200);
  QCOMPARE(window.win.butStart->text(), "stop");
  QTest::keyClick(&edit, Qt::Key_Escape);
  QTRY_COMPARE_WITH_TIMEOUT(window.win.butStart->text(), "start", 5000);
  // The stop reaches the process as SIGTERM and is logged once. A second such line would mean that
  // the first Escape, the one meant for the list, had asked for a stop too.
  QCOMPARE(Lines(*window.win.LogBox).filter("interrupted by SIGTERM").size(), 1);
  QCOMPARE(Runs(*window.win.LogBox), 1);
  QVERIFY(window.recorder.reports.isEmpty());
}

// The list closes at whatever takes the focus from the box or leaves the list behind, and what
// did it acts at once; the box's text stays as typed.
void WindowToolTest::listClosesAsTheFocusOrWindowMoves_data() {
  QTest::addColumn<QString>("what");
  QTest::addColumn<QString>("focus");  // the control with the focus after it
  QTest::newRow("Tab") << "tab"
                       << "edVars";
  QTest::newRow("Alt+V") << "alt+v"
                         << "edVars";
  // A label does not take the focus, so the box keeps it and no change of focus can close the list
  // here. The same holds for the moved window below. These two rows check that the list is also
  // closed for other reasons than losing the focus.
  QTest::newRow("a click on a label") << "click label"
                                      << "edFunction";
  QTest::newRow("a click into the log") << "click log"
                                        << "LogBox";
  QTest::newRow("the window moving") << "move"
                                     << "edFunction";
}

void WindowToolTest::listClosesAsTheFocusOrWindowMoves() {
  QFETCH(QString, what);
  QFETCH(QString, focus);
  ListOpen window;
  QVERIFY(window.Open());
  if (what == "tab") {
    QTest::keyClick(window.win.edFunction, Qt::Key_Tab);
  } else if (what == "alt+v") {
    QTest::keyClick(window.win.edFunction, Qt::Key_V, Qt::AltModifier);
  } else if (what == "click label") {
    ClickThroughItsWindow(window.win.Label2);
  } else if (what == "click log") {
    ClickThroughItsWindow(window.win.LogBox);
  } else {
    // This branch takes whatever is not named above, so a new row with a new word needs its own
    // branch or it will just move the window.
    window.win.move(window.win.pos() + QPoint(10, 10));
  }
  // A move comes back from the platform as an event, so the list may still be up when move()
  // returns.
  QTRY_VERIFY(!window.Popup().isVisible());
  QTRY_COMPARE(QApplication::focusWidget(), window.Control(focus));
  QCOMPARE(window.win.edFunction->text(), "beta");
  QCOMPARE(Runs(*window.win.LogBox), 0);
  QVERIFY(window.recorder.reports.isEmpty());
}

void WindowToolTest::logMenuKeepsQtsEntries() {
  ActiveWindow window;
  LogMemo& pane = *window.win.LogBox;
  QCOMPARE(pane.contextMenuPolicy(), Qt::CustomContextMenu);
  // Qt's own menu for the same pane serves as the measure, so the test does not depend on which
  // entries a Qt release puts there. Qt leaves the menu to the caller to delete. Both menus are
  // declared after the window and so are gone before the pane is.
  std::unique_ptr<QMenu> standard(pane.createStandardContextMenu());
  std::unique_ptr<QMenu> menu(CreateLogMenu(pane, QPoint(10, 10)));

  QStringList expected;
  for (const QAction* action : standard->actions()) expected.push_back(action->text());
  // The empty text is that of a separator. CreateLogMenu on its own adds just these; the window's
  // commands are in the menu that opens by key, which commandsHaveKeysAndAreInTheLogMenu checks.
  expected << ""
           << "Clear log"
           << "Save log as...";
  QStringList texts;
  for (const QAction* action : menu->actions()) texts.push_back(action->text());
  QCOMPARE(texts, expected);
  // With "phpEngine: startup" in it, the log can be cleared and saved; empty, it cannot.
  QVERIFY(menu->actions().at(texts.indexOf("Clear log"))->isEnabled());
  QVERIFY(menu->actions().at(texts.indexOf("Save log as..."))->isEnabled());
  menu->actions().at(texts.indexOf("Clear log"))->trigger();
  QCOMPARE(pane.toPlainText(), "");
  // A new menu is built after the clear, and its two entries must now be disabled. The texts
  // gathered above still describe the first menu, which is what the checks for editing entries
  // below use.
  menu.reset(CreateLogMenu(pane, QPoint(10, 10)));
  for (const QAction* action : menu->actions()) {
    if (action->text() == "Clear log" || action->text() == "Save log as...") {
      QVERIFY(!action->isEnabled());
    }
  }
  // Read only: nothing that would change the text.
  const auto has = [&texts](const char* text) {
    return std::ranges::any_of(texts, [text](const QString& entry) {
      return entry == text || entry.startsWith(QLatin1String(text) + u'\t');
    });
  };
  for (const char* editing : {"&Undo", "&Redo", "Cu&t", "&Paste", "Delete"}) {
    QVERIFY2(!has(editing), qPrintable(texts.join(", ")));
  }
  QVERIFY2(has("&Copy") && has("Select All"), qPrintable(texts.join(", ")));
}

// Keys that would edit the log change nothing; selecting and copying still work.
void WindowToolTest::logIsReadOnlyButSelectable_data() {
  QTest::addColumn<QList<int>>("keys");  // key, modifiers, key, modifiers, ...
  // The rows hold pairs of key and modifiers in one flat list. Those that select everything first
  // are the hard cases: in an editable pane the next key would replace or remove the whole log.
  const int ctrl = Qt::ControlModifier;
  QTest::newRow("typing") << QList<int>{Qt::Key_A, 0, Qt::Key_B, 0};
  QTest::newRow("Enter") << QList<int>{Qt::Key_Return, 0};
  QTest::newRow("Backspace and Delete") << QList<int>{Qt::Key_Backspace, 0, Qt::Key_Delete, 0};
  QTest::newRow("Select All, then a key") << QList<int>{Qt::Key_A, ctrl, Qt::Key_X, 0};
  QTest::newRow("Select All, Cut") << QList<int>{Qt::Key_A, ctrl, Qt::Key_X, ctrl};
  QTest::newRow("Paste") << QList<int>{Qt::Key_V, ctrl};
  QTest::newRow("Select All, Delete, Undo")
      << QList<int>{Qt::Key_A, ctrl, Qt::Key_Delete, 0, Qt::Key_Z, ctrl};
}

void WindowToolTest::logIsReadOnlyButSelectable() {
  QFETCH(QList<int>, keys);
  ActiveWindow window;
  QVERIFY(window.Activate());
  LogMemo& pane = *window.win.LogBox;
  window.win.AddLog("second line");
  // The clipboard needs known text of its own, or the Paste row would prove nothing: with an empty
  // clipboard an editable pane would not change either.
  QApplication::clipboard()->setText("pasted");
  pane.setFocus();
  QTRY_COMPARE(QApplication::focusWidget(), &pane);
  const QString before = pane.toPlainText();
  for (int i = 0; i + 1 < keys.size(); i += 2) {
    QTest::keyClick(&pane, Qt::Key(keys[i]), Qt::KeyboardModifiers(keys[i + 1]));
  }
  QCOMPARE(pane.toPlainText(), before);

  QTest::keyClick(&pane, Qt::Key_A, Qt::ControlModifier);
  // Qt separates the lines of a selection with U+2029, where toPlainText() has line feeds, so the
  // separators are changed before the two are compared.
  QCOMPARE(pane.textCursor().selectedText().replace(QChar::ParagraphSeparator, u'\n'), before);
  QTest::keyClick(&pane, Qt::Key_C, Qt::ControlModifier);
  QCOMPARE(QApplication::clipboard()->text(), before);
  // The caret moves by keyboard, and Shift selects.
  QTest::keyClick(&pane, Qt::Key_Home, Qt::ControlModifier);
  // Ctrl+Home has put the caret at the very start, so Shift+End selects the first line and stops
  // before "second line".
  QTest::keyClick(&pane, Qt::Key_End, Qt::ShiftModifier);
  QCOMPARE(pane.textCursor().selectedText(), "phpEngine: startup");
  QVERIFY(window.recorder.reports.isEmpty());
}

// After the log, Tab reaches the status line, whose text the keys select and copy; a screen
// reader reads it as focusable, read-only text.
void WindowToolTest::statusLineIsReachedAndCopiedByKeyboard() {
  ActiveWindow window;
  QVERIFY(window.Activate());
  window.win.butStart->click();
  // The status line gets its text from a run, so the test waits until the run is over. Text that
  // changed later would upset the comparisons of the selection below.
  QTRY_COMPARE(window.win.butStart->text(), "start");
  QLabel& status = *window.win.StatusLine;
  QVERIFY(status.text().startsWith("test_1.php - "));
  window.win.LogBox->setFocus();
  QTRY_COMPARE(QApplication::focusWidget(), window.win.LogBox);
  QTest::keyClick(window.win.LogBox, Qt::Key_Tab);
  QCOMPARE(QApplication::focusWidget(), &status);

  // Emptied so that the comparison after Ctrl+C cannot pass on what an earlier test left in the
  // clipboard.
  QApplication::clipboard()->clear();
  QTest::keyClick(&status, Qt::Key_A, Qt::ControlModifier);
  QCOMPARE(status.selectedText(), status.text());
  QTest::keyClick(&status, Qt::Key_C, Qt::ControlModifier);
  QCOMPARE(QApplication::clipboard()->text(), status.text());
  // Part of it, selected with Shift and the arrows.
  QTest::keyClick(&status, Qt::Key_Home);
  // Ten steps from the start cover exactly the ten characters of "test_1.php".
  for (int i = 0; i < 10; ++i) QTest::keyClick(&status, Qt::Key_Right, Qt::ShiftModifier);
  QCOMPARE(status.selectedText(), "test_1.php");
  // Typing changes nothing.
  const QString before = status.text();
  QTest::keyClicks(&status, "x");
  QCOMPARE(status.text(), before);

  // The interface belongs to Qt's cache and is not deleted here. It must report the same text as
  // its name, with focusable set and editable clear; otherwise a screen reader would pass the line
  // by or announce it as a box to type in.
  QAccessibleInterface* line = QAccessible::queryAccessibleInterface(&status);
  QVERIFY(line->state().focusable);
  QVERIFY(line->state().focused);
  QVERIFY(!line->state().editable);
  QCOMPARE(line->text(QAccessible::Name), status.text());
  QVERIFY(window.recorder.reports.isEmpty());
}

void WindowToolTest::logScrollsByKeyboard() {
  ActiveWindow window;
  QVERIFY(window.Activate());
  LogMemo& pane = *window.win.LogBox;
  // 300 lines are more than the pane can show and still fewer than the 1000 it keeps, so there is
  // something to scroll and none of the lines is dropped.
  for (int i = 0; i < 300; ++i) window.win.AddLog("line " + std::to_string(i));
  pane.setFocus();
  QTRY_COMPARE(QApplication::focusWidget(), &pane);
  QScrollBar& bar = *pane.verticalScrollBar();
  // Adding entries has kept the view at the end. The steps below start from there, so PageUp has
  // to lower the value.
  QCOMPARE(bar.value(), bar.maximum());
  QTest::keyClick(&pane, Qt::Key_PageUp);
  const int page_up = bar.value();
  QVERIFY(page_up < bar.maximum());
  QTest::keyClick(&pane, Qt::Key_PageUp);
  QVERIFY(bar.value() < page_up);
  QTest::keyClick(&pane, Qt::Key_Home, Qt::ControlModifier);
  QCOMPARE(bar.value(), 0);
  QTest::keyClick(&pane, Qt::Key_PageDown);
  QVERIFY(bar.value() > 0);
  // The last line in view again, whole.
  QTest::keyClick(&pane, Qt::Key_End, Qt::ControlModifier);
  // Not compared with the maximum: what counts is that the last line is whole within the viewport
  // with the caret at its end, which the next two checks ask for.
  QVERIFY(bar.value() > page_up);
  QVERIFY(pane.viewport()->rect().contains(pane.cursorRect()));
  QVERIFY(pane.textCursor().atEnd());
}

void WindowToolTest::menuKeysOpenTheLogMenu_data() {
  QTest::addColumn<int>("key");
  QTest::addColumn<int>("modifiers");
  QTest::newRow("Menu") << int(Qt::Key_Menu) << 0;
  QTest::newRow("Shift+F10") << int(Qt::Key_F10) << int(Qt::ShiftModifier);
}

void WindowToolTest::menuKeysOpenTheLogMenu() {
  QFETCH(int, key);
  QFETCH(int, modifiers);
  ActiveWindow window;
  QVERIFY(window.Activate());
  LogMemo& pane = *window.win.LogBox;
  pane.setFocus();
  QTRY_COMPARE(QApplication::focusWidget(), &pane);
  QTest::keyClick(&pane, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
  // The popup is cast to QMenu in the condition, so another kind of popup, or none, keeps the wait
  // going. It is fetched again below because the macro hands no pointer on.
  QTRY_VERIFY(qobject_cast<QMenu*>(QApplication::activePopupWidget()));
  auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
  QStringList texts;
  for (const QAction* action : menu->actions()) texts.push_back(action->text());
  QVERIFY2(texts.contains("Clear log"), qPrintable(texts.join(", ")));
  // At the pane, and only one.
  QVERIFY(pane.rect().contains(pane.mapFromGlobal(menu->pos())));
  QCOMPARE(QApplication::topLevelWidgets().count(menu), 1);
  int menus = 0;
  for (const QWidget* top : QApplication::topLevelWidgets()) {
    // Closed menus can remain among the top-level widgets, so those that are visible are counted;
    // a key answered twice would make it two.
    menus += qobject_cast<const QMenu*>(top) && top->isVisible() ? 1 : 0;
  }
  QCOMPARE(menus, 1);
  QTest::keyClick(menu, Qt::Key_Escape);
  QTRY_VERIFY(!QApplication::activePopupWidget());
  // Escape closed the menu only: the window and its log are as they were.
  QVERIFY(window.win.isVisible());
  QCOMPARE(Lines(pane), QStringList{"phpEngine: startup"});
}

void WindowToolTest::clearLogThenTheCapHolds() {
  ActiveWindow window;
  QVERIFY(window.Activate());
  LogMemo& pane = *window.win.LogBox;
  for (int i = 0; i < 50; ++i) window.win.AddLog("before " + std::to_string(i));
  // An empty log has to count as no lines at all. A Qt text document has one empty block even
  // then, so LineCount() cannot simply be the number of blocks.
  ClearLog(pane);
  QCOMPARE(pane.toPlainText(), "");
  QCOMPARE(pane.LineCount(), 0);
  // 100 more than the pane keeps: entries 0 to 99 drop out and 100 to 1099 remain, which is 1000
  // lines. The lines cleared above must not take up a part of that room.
  for (int i = 0; i < 1100; ++i) window.win.AddLog("entry " + std::to_string(i));
  const QStringList lines = Lines(pane);
  QCOMPARE(lines.size(), 1000);
  QCOMPARE(pane.LineCount(), 1000);
  QCOMPARE(lines.first(), "entry 100");
  QCOMPARE(lines.last(), "entry 1099");

  // Cleared again: the first entry starts the pane, with no empty line before it.
  ClearLog(pane);
  window.win.AddLog("first");
  QCOMPARE(Lines(pane), QStringList{"first"});
  QCOMPARE(pane.LineCount(), 1);
}

void WindowToolTest::saveLogWritesThePaneAsUtf8() {
  TempDir dir("kestrin_save");
  ActiveWindow window;
  LogMemo& pane = *window.win.LogBox;
  window.win.AddLog("\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 \xc2\xa0nbsp");  // UTF-8
  // The byte E9 at the end is not valid UTF-8, so the entry is read as Windows-1251, where it is
  // the letter й. The file therefore has "cafй", in UTF-8 like the rest.
  window.win.AddLog("caf\xe9");                                                        // 1251
  window.win.AddLog("two\r\nlines");
  const QString before = pane.toPlainText();
  const QString file_name = QString::fromStdString(dir / "saved log.txt");
  int asked = 0;
  // The lambda refers to locals of this test, so the dialog that was set before is put back as
  // soon as the save is done. Left in place, it would be called after those locals are gone.
  const SaveFileDialog previous = SetSaveFileDialog([&](QWidget*, const QString&, const QString&) {
    ++asked;
    return file_name;
  });
  SaveLogAs(pane);
  SetSaveFileDialog(previous);
  QCOMPARE(asked, 1);

  QFile file(file_name);
  QVERIFY(file.open(QIODevice::ReadOnly));
  // Three rules show in the bytes: a line feed follows each line, the last one too; CR LF inside
  // an entry has become one line break; and the no-break space is still U+00A0. The last one rules
  // out writing toPlainText(), which turns such spaces into plain ones.
  const QByteArray expected = QString::fromUtf8(
                                  "phpEngine: startup\nПривет \u00a0nbsp\ncafй\ntwo\n"
                                  "lines\n")
                                  .toUtf8();
  QCOMPARE(file.readAll(), expected);
  QCOMPARE(pane.toPlainText(), before);
  QVERIFY(window.recorder.reports.isEmpty());

  // Cancelled: nothing written.
  SetSaveFileDialog([](QWidget*, const QString&, const QString&) { return QString(); });
  SaveLogAs(pane);
  SetSaveFileDialog(previous);
  QCOMPARE(QDir(QString::fromStdString(dir.Path())).entryList(QDir::Files),
           QStringList{"saved log.txt"});
  QVERIFY(window.recorder.reports.isEmpty());
}

// While a run's entries wait to be shown, the menu, a save and a clear act on them too.
void WindowToolTest::logMenuSeesTheEntriesThatWait() {
  TempDir dir("kestrin_save");
  ActiveWindow window;
  LogMemo& pane = *window.win.LogBox;
  ClearLog(pane);
  // From here on entries are taken in but not shown, as the empty pane two lines below confirms.
  pane.HoldUpdates(true);
  window.win.AddLog("waiting");
  QCOMPARE(pane.toPlainText(), "");
  std::unique_ptr<QMenu> menu(CreateLogMenu(pane, QPoint(10, 10)));
  for (const QAction* action : menu->actions()) {
    if (action->text() == "Clear log" || action->text() == "Save log as...") {
      // The pane's text is empty at this point, so the menu has to decide from the entries that
      // wait and not from what is shown.
      QVERIFY(action->isEnabled());
    }
  }

  window.win.AddLog("waiting too");
  const QString file_name = QString::fromStdString(dir / "log.txt");
  const SaveFileDialog previous =
      SetSaveFileDialog([&](QWidget*, const QString&, const QString&) { return file_name; });
  SaveLogAs(pane);
  SetSaveFileDialog(previous);
  QFile file(file_name);
  QVERIFY(file.open(QIODevice::ReadOnly));
  QCOMPARE(file.readAll(), "waiting\nwaiting too\n");

  window.win.AddLog("cleared before it shows");
  ClearLog(pane);
  // The hold is lifted after the clear, and nothing may come up: ClearLog has to discard the
  // waiting entries, not just empty the visible text.
  pane.HoldUpdates(false);
  QCOMPARE(pane.toPlainText(), "");
  QVERIFY(window.recorder.reports.isEmpty());
}

void WindowToolTest::saveLogFailure_data() {
  QTest::addColumn<QString>("target");
  QTest::addColumn<bool>("read_only_folder");
  QTest::newRow("a read-only folder") << "folder/log.txt" << true;
  QTest::newRow("a file in place of the folder") << "file/log.txt" << false;
  QTest::newRow("a folder that is not there") << "missing/log.txt" << false;
}

void WindowToolTest::saveLogFailure() {
  QFETCH(QString, target);
  QFETCH(bool, read_only_folder);
  // Root is not bound by the folder's permissions, so the save would succeed and there would be no
  // failure to check.
  if (read_only_folder && geteuid() == 0) QSKIP("root writes into a read-only folder");
  TempDir dir("kestrin_save");
  std::filesystem::create_directory(dir / "folder");
  WriteFile(dir / "folder/log.txt", "an older log\n");
  // The write permission is taken from the folder, not from the log file in it, which its owner
  // could still overwrite. For the first row to fail as expected, a save must need to create
  // something in the folder; one that wrote straight into the old file would succeed and destroy
  // it.
  std::filesystem::permissions(
      dir / "folder", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  WriteFile(dir / "file", "a file\n");

  ActiveWindow window;
  LogMemo& pane = *window.win.LogBox;
  window.win.AddLog("kept");
  const QString before = pane.toPlainText();
  const QString file_name = QString::fromStdString(dir.Path()) + "/" + target;
  const SaveFileDialog previous =
      SetSaveFileDialog([&](QWidget*, const QString&, const QString&) { return file_name; });
  SaveLogAs(pane);
  SetSaveFileDialog(previous);
  // Put back before the first check, because a failed check leaves the function at once and the
  // folder would stay read-only.
  std::filesystem::permissions(dir / "folder", std::filesystem::perms::owner_all);

  QCOMPARE(window.recorder.reports.size(), 1);
  // The system's own reason follows the colon and differs between the rows, so the check covers
  // just the start and the closing full stop, and prints the whole text if it fails.
  QVERIFY2(window.recorder.reports[0].text.startsWith("Cannot save the log to " + file_name + ": "),
           qPrintable(window.recorder.reports[0].text));
  QVERIFY(window.recorder.reports[0].text.endsWith("."));
  QCOMPARE(window.recorder.reports[0].caption, ApplicationTitle());
  QCOMPARE(pane.toPlainText(), before);
  std::ifstream older(dir / "folder/log.txt");
  // Checked for each row: an attempt that fails, at this path or at another, leaves the older log
  // with its content.
  QCOMPARE(std::string(std::istreambuf_iterator<char>(older), {}), "an older log\n");
}

void WindowToolTest::coloursFollowTheDesktopPalette() {
  const QPalette original = QApplication::palette();
  ActiveWindow window;
  QVERIFY(window.Activate());
  TKestrinHostWin& win = window.win;

  const QPalette dark = DarkPalette();
  SetDesktopPalette(dark);
  // The groups are compared one by one because DarkPalette gives Disabled other colours for Button
  // and WindowText. A window that copied just the active colours would show 50,50,60 when disabled
  // where 40,40,40 is expected.
  for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    QCOMPARE(win.palette().color(group, QPalette::Window), dark.color(group, QPalette::Button));
    // The log's background is the window's face and not the palette's Base, and its text likewise
    // follows WindowText, not Text. In the dark palette the two pairs differ, so a mix-up shows.
    QCOMPARE(win.LogBox->palette().color(group, QPalette::Base),
             dark.color(group, QPalette::Button));
    QCOMPARE(win.LogBox->palette().color(group, QPalette::Text),
             dark.color(group, QPalette::WindowText));
    QCOMPARE(win.Label1->palette().color(group, QPalette::WindowText),
             dark.color(group, QPalette::WindowText));
  }

  // And back.
  SetDesktopPalette(original);
  QCOMPARE(win.palette().color(QPalette::Window), original.color(QPalette::Button));
  QCOMPARE(win.LogBox->palette().color(QPalette::Base), original.color(QPalette::Button));
  QCOMPARE(win.LogBox->palette().color(QPalette::Text), original.color(QPalette::WindowText));
  QCOMPARE(win.Label2->palette().color(QPalette::WindowText), original.color(QPalette::WindowText));
}

void WindowToolTest::errorEntriesAreKnownByTheirText_data() {
  QTest::addColumn<QString>("entry");
  QTest::addColumn<bool>("error");
  QTest::newRow("a failure") << "  x: File test_2.php does not exists" << true;
  QTest::newRow("a failure of several lines") << "  x: The PHP process ended:\nsignal 9" << true;
  QTest::newRow("a diagnostic") << "phpEngine: Undefined variable $y at line 3" << true;
  QTest::newRow("an uncaught exception")
      << "phpEngine: Uncaught RuntimeException: boom in /f/u.php:4\nStack trace:\n#0 {main}\n"
         "  thrown at line 4"
      << true;
  QTest::newRow("the startup") << "phpEngine: startup" << false;
  QTest::newRow("a line of the script's") << "phpEngine: tick 10" << false;
  // The words "at line" do not suffice, a number must follow. The row after it has the number but
  // begins as output, which must not count either.
  QTest::newRow("at line, no number") << "phpEngine: stopped at line " << false;
  QTest::newRow("output") << "  ... -> x: 1 at line 3" << false;
  // The marker "  x: " counts at the start of an entry only. A script may print such a line as
  // part of its output without the entry turning into an error.
  QTest::newRow("output with a failure's line") << "  ... -> 1\n  x: 2" << false;
  QTest::newRow("a variable") << "  $x = 1" << false;
}

void WindowToolTest::errorEntriesAreKnownByTheirText() {
  QFETCH(QString, entry);
  QFETCH(bool, error);
  QCOMPARE(TKestrinHostWin::IsErrorEntry(entry.toStdString()), error);
}

// Diagnostics and "  x: " lines show in a red that reads on the log's background, from the
// palette, every line of a diagnostic of several; a new palette recolours them, and the lines
// after them stay plain.
void WindowToolTest::errorLinesShowInTheErrorColour() {
  const QPalette original = QApplication::palette();
  ActiveWindow window;
  QVERIFY(window.Activate());
  TKestrinHostWin& win = window.win;
  win.SetPhpDir(KESTRIN_PHP_FIXTURES);
  win.edFunction->setText("warning_line3");
  win.butStart->click();
  // The wait between the runs matters: during a run the same button stops it, so the next click
  // would end this run and start none.
  QTRY_COMPARE(win.butStart->text(), "start");
  win.edFunction->setText("no_such");
  win.butStart->click();
  QTRY_COMPARE(win.butStart->text(), "start");
  win.edFunction->setText("uncaught_exception");
  win.butStart->click();
  QTRY_COMPARE(win.butStart->text(), "start");
  win.AddLog("after");
  // Gives the colour of the first line that begins with the text. An invalid colour means that the
  // line has none of its own and so is plain. Transparent, which is a valid colour, means that
  // there is no such line, so a missing line cannot pass for a plain one.
  const auto colour_of = [&win](const QString& starts) {
    for (QTextBlock block = win.LogBox->document()->firstBlock(); block.isValid();
         block = block.next()) {
      if (!block.text().startsWith(starts)) continue;
      QTextCursor at(block);
      // A cursor reports the format of the character before it, so it is moved past the first
      // character of the line.
      at.movePosition(QTextCursor::NextCharacter);
      const QTextCharFormat format = at.charFormat();
      return format.hasProperty(QTextFormat::ForegroundBrush) ? format.foreground().color()
                                                              : QColor();
    }
    return QColor(Qt::transparent);
  };
  const QColor light_red = TKestrinHostWin::ErrorColour(win.LogBox->palette());
  QCOMPARE(light_red.hue(), 0);
  QVERIFY(colour_of("phpEngine: ").isValid() == false);  // the startup line: plain
  const QStringList lines = Lines(*win.LogBox);
  // Picks the first line that ends in a line number, which comes from warning_line3 because that
  // ran first. value(0) gives an empty string if there is none, so the next check can print the
  // log instead of reading past the list.
  const QString diagnostic = lines.filter(QRegularExpression(" at line \\d+$")).value(0);
  QVERIFY2(!diagnostic.isEmpty(), qPrintable(lines.join('\n')));
  QCOMPARE(colour_of(diagnostic), light_red);
  QCOMPARE(colour_of("  x: "), light_red);
  // Every line of an uncaught exception's diagnostic; the output after it plain.
  for (const char* line : {"phpEngine: Uncaught RuntimeException", "Stack trace:", "#0 {main}",
                           "  thrown at line 4"}) {
    // Taken alone, "Stack trace:" and "#0 {main}" do not look like errors. They are red because
    // the colour is given to the entry as a whole.
    QCOMPARE(colour_of(line), light_red);
  }
  QCOMPARE(colour_of("  ... -> before the exception"), QColor());
  // Added after the errors, so it shows that their colour does not carry over to text appended
  // later.
  QCOMPARE(colour_of("after"), QColor());
  QCOMPARE(colour_of("Append variables..."), QColor());

  SetDesktopPalette(DarkPalette());
  const QColor on_dark = TKestrinHostWin::ErrorColour(win.LogBox->palette());
  // The same red would be hard to read on a dark face, so the colour is worked out from the
  // palette and must be lighter here. The lines already in the log have to take the new one, while
  // plain lines still have no colour of their own.
  QVERIFY(on_dark.lightnessF() > light_red.lightnessF());
  QCOMPARE(colour_of("  x: "), on_dark);
  QCOMPARE(colour_of("Stack trace:"), on_dark);
  QCOMPARE(colour_of("after"), QColor());
  SetDesktopPalette(original);
}

void WindowToolTest::minimumSizeKeepsTheControlsApart() {
  ActiveWindow window;
  TKestrinHostWin& win = window.win;
  QVERIFY(window.Activate());
  const QSize minimum = win.minimumSize();
  QVERIFY(minimum.width() > 160 && minimum.height() > 110);
  QVERIFY(minimum.width() < 626 && minimum.height() < 530);

  win.resize(160, 110);
  // A request below the minimum ends at the minimum, and the rest of the test looks at the layout
  // at exactly that size.
  QTRY_COMPARE(win.size(), minimum);
  const QList<QWidget*> controls = {win.Label1,   win.Label2, win.edFunction, win.edVars,
                                    win.butStart, win.LogBox, win.StatusLine};
  for (int i = 0; i < controls.size(); ++i) {
    QVERIFY2(win.rect().contains(controls[i]->geometry()), qPrintable(controls[i]->objectName()));
    // Starting at i + 1 compares each pair once and no control with itself.
    for (int j = i + 1; j < controls.size(); ++j) {
      QVERIFY2(!controls[i]->geometry().intersects(controls[j]->geometry()),
               qPrintable(controls[i]->objectName() + " overlaps " + controls[j]->objectName()));
    }
  }
  for (QWidget* stretching : QList<QWidget*>{win.edVars, win.LogBox}) {
    const QSize usable = TKestrinHostWin::LeastUsableSize(*stretching);
    QVERIFY(usable.width() >= stretching->minimumSizeHint().width());
    QVERIFY(stretching->width() >= usable.width());
    QVERIFY(stretching->height() >= usable.height());
  }
  // Usable: the default variable line shows whole, and so does each line of the default run
  // in the log, five lines of it at once.
  const QRect text_area = win.edVars->contentsRect().marginsRemoved(win.edVars->textMargins());
  // What is left for text in the box is its contents rectangle less the text margins; the default
  // line has to fit there with more than 4 pixels to spare.
  QVERIFY(QFontMetrics(win.edVars->font()).horizontalAdvance(win.edVars->text()) <
          text_area.width() - 4);
  win.butStart->click();
  QTRY_COMPARE(Lines(*win.LogBox).last(), "  ... -> 6");
  QCOMPARE(win.LogBox->LineCount(), 1 + kDefaultRun.size());
  QVERIFY(win.LogBox->viewport()->height() >= 5 * QFontMetrics(win.LogBox->font()).lineSpacing());
  // The smallest such size: one pixel narrower, the button would reach what stays in place or
  // a stretching control would fall under its least usable size.
  const int button_left_at_one_less = minimum.width() - 1 - (626 - 538);
  const int fixed_right = std::max({win.Label1->geometry().right(), win.Label2->geometry().right(),
                                    win.edFunction->geometry().right()});
  const bool edVars_too_narrow =
      minimum.width() - 1 - (626 - 393) < TKestrinHostWin::LeastUsableSize(*win.edVars).width();
  const bool LogBox_too_narrow =
      minimum.width() - 1 - 16 < TKestrinHostWin::LeastUsableSize(*win.LogBox).width();
  QVERIFY(button_left_at_one_less <= fixed_right || edVars_too_narrow || LogBox_too_narrow);
  // In height the log alone sets the minimum: at that size it has exactly its least usable height
  // and no pixel more.
  QCOMPARE(win.LogBox->height(), TKestrinHostWin::LeastUsableSize(*win.LogBox).height());
}

void WindowToolTest::longVariableLineArrivesWhole() {
  ActiveWindow window;
  TKestrinHostWin& win = window.win;
  win.SetPhpDir(KESTRIN_PHP_FIXTURES);
  win.edFunction->setText("length");
  // A value keeps its first 999 characters; $after, beyond the first 100,000 characters of the
  // line, arrives only if the whole line does.
  const QString line = "$text=" + QString(100000, u'v') + "; $after=1";
  win.edVars->setText(line);
  // A QLineEdit takes 32,767 characters unless told otherwise and cuts off the rest, so this fails
  // if the box's limit is not raised. It is checked before the run to tell a cut in the box from
  // one on the way to the script.
  QCOMPARE(win.edVars->text(), line);
  win.butStart->click();
  QTRY_VERIFY(Lines(*win.LogBox).last().startsWith("  ... -> "));
  const QStringList lines = Lines(*win.LogBox);
  QVERIFY(lines.contains("  $text = " + QString(999, u'v')));
  QVERIFY(lines.contains("  $after = 1"));
  QVERIFY2(lines.contains("  ... -> text: 999, after: 1"),
           qPrintable(lines.join(u'\n').right(200)));
  QVERIFY(window.recorder.reports.isEmpty());
}

void WindowToolTest::hostArgumentsNameTheFunctionFolder_data() {
  QTest::addColumn<QStringList>("arguments");
  QTest::addColumn<QString>("php_dir");  // "" for the one beside the executable
  QTest::addColumn<QString>("error");
  const std::string fixtures = KESTRIN_PHP_FIXTURES;
  // The fixtures path ends in a slash, which is cut off here. The rows then show that a folder
  // given without one gets it and that a folder given with one does not get a second.
  const QString without_slash = QString::fromStdString(fixtures.substr(0, fixtures.size() - 1));
  QTest::newRow("none") << QStringList{} << ""
                        << "";
  QTest::newRow("folder") << QStringList{"--php-dir", without_slash} << without_slash + "/"
                          << "";
  QTest::newRow("folder after =") << QStringList{"--php-dir=" + without_slash}
                                  << without_slash + "/"
                                  << "";
  QTest::newRow("folder with /") << QStringList{"--php-dir", without_slash + "/"}
                                 << without_slash + "/"
                                 << "";
  // A repeated option is no error and the last one counts. /nowhere is not looked at, so its
  // absence does no harm.
  QTest::newRow("the last one") << QStringList{"--php-dir", "/nowhere", "--php-dir", without_slash}
                                << without_slash + "/"
                                << "";
  QTest::newRow("no value") << QStringList{"--php-dir"} << ""
                            << "--php-dir needs a value";
  QTest::newRow("unknown") << QStringList{"--verbose"} << ""
                           << "unknown option --verbose";
  QTest::newRow("argument") << QStringList{"default"} << ""
                            << "unexpected argument default";
  // An empty value after the equals sign is treated like a missing one, not as a folder with an
  // empty name.
  QTest::newRow("empty folder") << QStringList{"--php-dir="} << ""
                                << "--php-dir needs a value";
}

// kestrin_host's own arguments: --php-dir replaces the folder that FormCreate set, for runs and
// for the completion alike; anything else is a usage error.
void WindowToolTest::hostArgumentsNameTheFunctionFolder() {
  QFETCH(QStringList, arguments);
  QFETCH(QString, php_dir);
  QFETCH(QString, error);
  // The words own the bytes that argv points to, so they are complete before the first pointer is
  // taken and live as long as the parsing. The first word stands for the program's name, as in
  // main().
  std::vector<QByteArray> words = {"kestrin_host"};
  for (const QString& argument : arguments) words.push_back(argument.toUtf8());
  std::vector<const char*> argv;
  for (const QByteArray& word : words) argv.push_back(word.constData());
  const HostArguments parsed = ParseHostArguments(static_cast<int>(argv.size()), argv.data());
  QCOMPARE(QString::fromStdString(parsed.error), error);
  if (!error.isEmpty()) return;

  ActiveWindow window;
  TKestrinHostWin& win = window.win;
  const std::string beside = win.AppDir() + "php/";
  // Without the option php_dir holds no value, and the window keeps the folder php/ beside the
  // executable that it has set for itself.
  if (parsed.php_dir) win.SetPhpDir(*parsed.php_dir);
  QCOMPARE(QString::fromStdString(win.PhpDir()),
           php_dir.isEmpty() ? QString::fromStdString(beside) : php_dir);
  if (php_dir.isEmpty()) return;
  // The completion and the run are checked separately, since either could still be looking into
  // the old folder.
  QVERIFY(Completions(*win.edFunction->completer(), "third_").contains("third_run_kills"));
  win.edFunction->setText("default");
  win.butStart->click();
  QTRY_VERIFY2(Lines(*win.LogBox).contains("  ... -> x=1, y=2, z=3"),
               qPrintable(win.LogBox->toPlainText()));
}

void WindowToolTest::helpAndVersionAreFoundAmongQtsOptions_data() {
  QTest::addColumn<QStringList>("arguments");
  QTest::addColumn<bool>("help");
  QTest::addColumn<bool>("version");
  QTest::newRow("--help") << QStringList{"--help"} << true << false;
  QTest::newRow("-h") << QStringList{"-h"} << true << false;
  QTest::newRow("--version") << QStringList{"--version"} << false << true;
  QTest::newRow("among Qt's") << QStringList{"-platform", "xcb", "-stylesheet", "s.qss", "--help"}
                              << true << false;
  QTest::newRow("Qt's alone") << QStringList{"-stylesheet", "s.qss"} << false << false;
  // Here --help is the value of --php-dir and so must not count as a call for help. A plain search
  // through the words would get this row wrong.
  QTest::newRow("a folder named --help") << QStringList{"--php-dir", "--help"} << false << false;
}

// Before the application object takes Qt's options out, --help and --version are found among
// them, and nothing else counts.
void WindowToolTest::helpAndVersionAreFoundAmongQtsOptions() {
  QFETCH(QStringList, arguments);
  QFETCH(bool, help);
  QFETCH(bool, version);
  std::vector<QByteArray> words = {"kestrin_host"};
  for (const QString& argument : arguments) words.push_back(argument.toUtf8());
  std::vector<const char*> argv;
  for (const QByteArray& word : words) argv.push_back(word.constData());
  const HostArguments parsed = ParseHostArguments(static_cast<int>(argv.size()), argv.data());
  // The error is not compared: -platform and the like are no options of the program itself, and
  // the help must be found among them all the same.
  QCOMPARE(parsed.help, help);
  QCOMPARE(parsed.version, version);
}

void WindowToolTest::aNameWithPhpRunsThatFunction_data() {
  QTest::addColumn<QString>("typed");
  QTest::addColumn<QString>("function");
  QTest::newRow("with .php") << "test_1.php"
                             << "test_1";
  QTest::newRow("with .php and blanks") << "  test_1.php "
                                        << "test_1";
  // Blanks are removed together with the extension and not by themselves: " test_1" comes back as
  // it was typed, though the run below still finds test_1.
  QTest::newRow("without") << " test_1"
                           << " test_1";
  QTest::newRow("only the last .php") << "notes.php.php"
                                      << "notes.php";
  QTest::newRow("another case") << "test_1.PHP"
                                << "test_1.PHP";
}

void WindowToolTest::aNameWithPhpRunsThatFunction() {
  QFETCH(QString, typed);
  QFETCH(QString, function);
  QCOMPARE(TKestrinHostWin::FunctionToRun(typed), function);
  // The other rows end with the name alone. Those that lead to test_1 are also run, to show that
  // the button uses this rule.
  if (function.trimmed() != "test_1") return;
  ActiveWindow window;
  window.win.edFunction->setText(typed);
  window.win.butStart->click();
  QTRY_COMPARE(Lines(*window.win.LogBox), QStringList{"phpEngine: startup"} + kDefaultRun);
  // The rule applies to the run, not to the box, which keeps the text as it was typed.
  QCOMPARE(window.win.edFunction->text(), typed);
}

// With --php-dir the box starts with that folder's first function by name, or empty.
void WindowToolTest::functionBoxStartsWithTheFoldersFirstFunction() {
  TempDir dir("kestrin_functions");
  ActiveWindow window;
  window.win.SetPhpDir(dir.Path() + "/");
  window.win.ShowFirstFunction();
  // With no function in the folder the box is emptied, so the default name does not stay behind
  // for a folder that lacks it.
  QCOMPARE(window.win.edFunction->text(), "");
  for (const char* file : {"zeta.php", "beta.php", "alpha.txt", "gamma.php"}) {
    WriteFile(dir / file, "<?php\n");
  }
  // Setting the folder again makes the window read it now. Otherwise the next line would depend on
  // whether the change of the folder had already been noticed.
  window.win.SetPhpDir(dir.Path() + "/");
  window.win.ShowFirstFunction();
  // alpha.txt comes earlier by name but is no function, and the order in which the files were
  // written does not matter.
  QCOMPARE(window.win.edFunction->text(), "beta");
}

// What the window keeps in the user's settings (a file of a temporary folder here): its size
// and place, the last function and variables, and the histories of both boxes.
void WindowToolTest::settingsKeepTheWindowAndTheHistories() {
  TempDir dir("kestrin_settings");
  const QString file = QString::fromStdString(dir / "kestrin_host.conf");
  {
    // The inner block stands for one session of the program: the window goes first and its
    // settings after it, so the window can use the pointer until its end. Everything the second
    // window knows has to come from the file.
    QSettings settings(file, QSettings::IniFormat);
    ActiveWindow window;
    window.win.RememberIn(&settings);
    QCOMPARE(window.win.edFunction->text(), "test_1");
    QVERIFY(window.Activate());
    for (const char* line : {"$x=1; $y=2; $z=3;", "$x=2; $y=2; $z=2;"}) {
      window.win.edVars->setText(line);
      window.win.butStart->click();
      QTRY_COMPARE(window.win.butStart->text(), "start");
    }
    // Set but not run, so "log" is kept as the last text and does not enter the history. The steps
    // at the end of the test rely on that.
    window.win.edFunction->setText("log");
    window.win.resize(700, 560);
    window.win.move(100, 50);
    // The window system carries out the move later. Closing before that could record the old
    // place.
    QTRY_COMPARE(window.win.frameGeometry().topLeft(), QPoint(100, 50));
    QVERIFY(window.win.close());
  }
  QSettings settings(file, QSettings::IniFormat);
  ActiveWindow window;
  window.win.RememberIn(&settings);
  QCOMPARE(window.win.edFunction->text(), "log");
  QCOMPARE(window.win.edVars->text(), "$x=2; $y=2; $z=2;");
  QVERIFY(window.Activate());
  QCOMPARE(window.win.size(), QSize(700, 560));
  QCOMPARE(window.win.frameGeometry().topLeft(), QPoint(100, 50));
  // The newest line is the one shown: Up goes to the one before.
  QLineEdit& vars = *window.win.edVars;
  QTest::keyClick(&vars, Qt::Key_Up);
  QCOMPARE(vars.text(), "$x=1; $y=2; $z=3;");
  QTest::keyClick(&vars, Qt::Key_Up);
  // Up at the oldest entry stays there and does not go round to the newest.
  QCOMPARE(vars.text(), "$x=1; $y=2; $z=3;");
  QTest::keyClick(&vars, Qt::Key_Down);
  QCOMPARE(vars.text(), "$x=2; $y=2; $z=2;");
  QLineEdit& function = *window.win.edFunction;
  QTest::keyClick(&function, Qt::Key_Up);
  // The shown text "log" is not in the history, so Up goes to the newest entry, which is test_1,
  // and Down brings back the text that was there before.
  QCOMPARE(function.text(), "test_1");
  QTest::keyClick(&function, Qt::Key_Down);
  QCOMPARE(function.text(), "log");
  QVERIFY(window.recorder.reports.isEmpty());
}

void WindowToolTest::historiesAreBoundedAndWalkedByUpAndDown() {
  TempDir dir("kestrin_settings");
  QSettings settings(QString::fromStdString(dir / "kestrin_host.conf"), QSettings::IniFormat);
  ActiveWindow window;
  window.win.RememberIn(&settings);
  QVERIFY(window.Activate());
  QLineEdit& vars = *window.win.edVars;
  window.win.SetPhpDir(KESTRIN_PHP_FIXTURES);
  window.win.edFunction->setText("default");
  for (int i = 0; i < BoxHistory::kMostEntries + 10; ++i) {
    vars.setText(QString("$x=%1").arg(i));
    window.win.butStart->click();
    QTRY_COMPARE(window.win.butStart->text(), "start");
  }
  // A repeat moves up, and is not kept twice.
  vars.setText("$x=5");
  window.win.butStart->click();
  QTRY_COMPARE(window.win.butStart->text(), "start");
  // Text that was not run is not part of the history, yet walking up must not lose it: the last
  // check of the walk expects it back.
  vars.setText("typed, not run");
  QStringList walked;
  for (int i = 0; i < BoxHistory::kMostEntries + 5; ++i) {
    QTest::keyClick(&vars, Qt::Key_Up);
    walked.push_back(vars.text());
  }
  // The loop ran 0 to kMostEntries + 9, of which the newest kMostEntries remain, from 10 on.
  // "$x=5" then comes in as the newest and pushes out 10, so the walk goes from 5 to kMostEntries
  // + 9 and down to 11. It takes kMostEntries steps to get there, and the five steps left over
  // repeat 11, which makes six.
  QCOMPARE(walked.first(), "$x=5");
  QCOMPARE(walked.count("$x=5"), 1);
  QCOMPARE(walked.count("$x=11"), 6);  // the oldest kept, then Up stays there
  QCOMPARE(walked.at(1), QString("$x=%1").arg(BoxHistory::kMostEntries + 9));
  QCOMPARE(walked.at(BoxHistory::kMostEntries - 1), "$x=11");
  // One step fewer leads from the oldest entry to the newest; the last one goes past it to the
  // text that was typed.
  for (int i = 0; i < BoxHistory::kMostEntries; ++i) QTest::keyClick(&vars, Qt::Key_Down);
  QCOMPARE(vars.text(), "typed, not run");
  QVERIFY(window.win.close());
  QCOMPARE(settings.value("history/variables").toStringList().size(), BoxHistory::kMostEntries);
  // The function was run again and again but is kept once, and test_1, which was in the box at the
  // start but not run, is not there.
  QCOMPARE(settings.value("history/functions").toStringList(), QStringList{"default"});
}

void WindowToolTest::historyListTakesAnEntryAndStartsNothing_data() {
  QTest::addColumn<int>("key");
  QTest::addColumn<int>("modifiers");
  QTest::newRow("Alt+Down") << int(Qt::Key_Down) << int(Qt::AltModifier);
  QTest::newRow("F4") << int(Qt::Key_F4) << 0;
}

// Alt+Down or F4 opens a box's history as a list: Down moves, Enter takes the entry into the box
// and starts nothing; Escape closes the list only; a click on start while it is up runs.
void WindowToolTest::historyListTakesAnEntryAndStartsNothing() {
  QFETCH(int, key);
  QFETCH(int, modifiers);
  ActiveWindow window;
  QVERIFY(window.Activate());
  QLineEdit& vars = *window.win.edVars;
  for (const char* line : {"$x=1; $y=1; $z=1;", "$x=2; $y=2; $z=2;"}) {
    vars.setText(line);
    window.win.butStart->click();
    QTRY_COMPARE(window.win.butStart->text(), "start");
  }
  vars.setFocus();
  vars.setText("typed");
  QTest::keyClick(&vars, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
  QTRY_VERIFY(VisibleList());
  // The same list is used again each time the history opens, so the pointer stays good for the
  // checks further down.
  QAbstractItemView* list = VisibleList();
  QCOMPARE(list->model()->rowCount(), 2);
  QCOMPARE(list->accessibleName(), "History");
  QCOMPARE(QApplication::focusWidget(), &vars);
  QTest::keyClick(&vars, Qt::Key_Down);
  // The newest entry is at the top: the first Down reaches "$x=2; ..." and the second "$x=1; ...".
  QTest::keyClick(&vars, Qt::Key_Down);
  QTest::keyClick(&vars, Qt::Key_Return);
  QTRY_VERIFY(!list->isVisible());
  // Enter has replaced "typed" with the entry. The short wait below gives a run wrongly started by
  // the same key time to appear.
  QCOMPARE(vars.text(), "$x=1; $y=1; $z=1;");
  QTest::qWait(50);
  QCOMPARE(Runs(*window.win.LogBox), 2);

  QTest::keyClick(&vars, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
  QTRY_VERIFY(list->isVisible());
  QTest::keyClick(&vars, Qt::Key_Escape);
  QVERIFY(!list->isVisible());
  QCOMPARE(Runs(*window.win.LogBox), 2);
  QTest::keyClick(&vars, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
  QTRY_VERIFY(list->isVisible());
  // The list closes and the button is pressed by one click, as with the list of function names.
  ClickThroughItsWindow(window.win.butStart);
  QTRY_COMPARE(Runs(*window.win.LogBox), 3);
  QVERIFY(!list->isVisible());
  QVERIFY(window.recorder.reports.isEmpty());
}

// Each command has its keys, a name a screen reader reads, and a place in the log's menu.
void WindowToolTest::commandsHaveKeysAndAreInTheLogMenu() {
  ActiveWindow window;
  QVERIFY(window.Activate());
  const QStringList expected = {"&Find in the log...",    "Find &next",
                                "Find &previous",         "Save &output of the last run as...",
                                "Open functions f&older", "&Edit function",
                                "&About kestrin host"};
  QStringList texts;
  for (const QAction* command : window.win.Commands()) {
    texts.push_back(command->text());
    QVERIFY2(!command->shortcut().isEmpty(), qPrintable(command->text()));
    QCOMPARE(command->shortcutContext(), Qt::WindowShortcut);
    // A shortcut for the window works only if the action has been added to a widget there; being
    // in a menu that is built when needed would not be enough.
    QVERIFY(window.win.actions().contains(command));
  }
  QCOMPARE(texts, expected);
  LogMemo& pane = *window.win.LogBox;
  pane.setFocus();
  QTRY_COMPARE(QApplication::focusWidget(), &pane);
  QTest::keyClick(&pane, Qt::Key_Menu);
  QTRY_VERIFY(qobject_cast<QMenu*>(QApplication::activePopupWidget()));
  auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
  QStringList in_menu;
  for (const QAction* action : menu->actions()) in_menu.push_back(action->text());
  // The log's menu has other entries too, so the commands are looked for one by one and their
  // order there is left open.
  for (const QString& text : expected) QVERIFY2(in_menu.contains(text), qPrintable(text));
  QVERIFY(in_menu.contains("Clear log"));
  menu->close();
}

// Ctrl+F opens the find box; what it holds is highlighted, Enter and F3 go on, Shift+F3 back,
// round at the ends; Escape closes it (and starts or stops nothing) and the log has the focus.
void WindowToolTest::findHighlightsAndWrapsRound() {
  ActiveWindow window;
  QVERIFY(window.Activate());
  LogMemo& pane = *window.win.LogBox;
  for (const char* line : {"alpha one", "beta", "alpha two", "gamma"}) window.win.AddLog(line);
  // Sent to the function box, so the shortcut has to work from another control than the log and
  // move the focus to the find box.
  QTest::keyClick(window.win.edFunction, Qt::Key_F, Qt::ControlModifier);
  QLineEdit* box = window.win.Find().Box();
  QVERIFY(box->isVisible());
  QTRY_COMPARE(QApplication::focusWidget(), box);
  QCOMPARE(box->accessibleName(), "Find in the log");
  QTest::keyClicks(box, "alpha");
  // Typing highlights both matches by itself, with no Enter. The highlights are extra selections
  // of the pane and leave its caret and its text as they were.
  QCOMPARE(window.win.Find().Highlighted(), 2);
  QCOMPARE(pane.extraSelections().size(), 2);
  const auto selected_line = [&pane] { return pane.textCursor().block().text(); };
  QTest::keyClick(box, Qt::Key_Return);
  QCOMPARE(selected_line(), "alpha one");  // round from the end, where the caret was
  QCOMPARE(pane.textCursor().selectedText(), "alpha");
  QTest::keyClick(box, Qt::Key_F3);
  QCOMPARE(selected_line(), "alpha two");
  // "alpha two" is the last match, so going on leads to the first; one step back from there leads
  // to the last again.
  QTest::keyClick(box, Qt::Key_F3);
  QCOMPARE(selected_line(), "alpha one");
  QTest::keyClick(box, Qt::Key_F3, Qt::ShiftModifier);
  QCOMPARE(selected_line(), "alpha two");
  QTest::keyClick(box, Qt::Key_Return, Qt::ShiftModifier);
  QCOMPARE(selected_line(), "alpha one");
  // New lines that hold it are highlighted too.
  window.win.AddLog("alpha three");
  QCOMPARE(window.win.Find().Highlighted(), 3);
  QTest::keyClick(box, Qt::Key_Escape);
  QVERIFY(!box->isVisible());
  QCOMPARE(pane.extraSelections().size(), 0);
  QCOMPARE(QApplication::focusWidget(), &pane);
  // F3 with the box closed goes on with its text, from the log.
  QTest::keyClick(&pane, Qt::Key_F3);
  // The match expected is "alpha one" and not "alpha two", so the search does not go on from the
  // match found before the new line came.
  QCOMPARE(selected_line(), "alpha one");
  // Enter was pressed in the find box several times and must have been used up there, not taken as
  // the key that starts a run.
  QCOMPARE(Runs(pane), 0);
  QVERIFY(window.recorder.reports.isEmpty());
}

// The whole output of the last run, not only what the log keeps of it: from memory, and
// streamed from the file that keeps an output past the memory's limit.
void WindowToolTest::saveOutputWritesTheWholeOutputOfTheLastRun_data() {
  QTest::addColumn<int>("lines");  // "line NNNNNNN\n", then "\0end"
  QTest::newRow("kept in memory") << 3000;
  // A line has 13 bytes: five for "line ", seven digits and the line feed. The limit divided by 13
  // gives the lines that just fit, and 50,000 more add 650,000 bytes, so the output is certain to
  // pass it.
  QTest::newRow("kept on disk") << static_cast<int>(RunOutput::kInMemory / 13 + 50'000);
}

void WindowToolTest::saveOutputWritesTheWholeOutputOfTheLastRun() {
  QFETCH(int, lines);
  TempDir dir("kestrin_output");
  std::filesystem::create_directory(dir / "php");
  WriteFile(dir / "php/many.php", "<?php for ($i = 0; $i < " + std::to_string(lines) +
                                      "; ++$i) printf(\"line %07d\\n\", $i); echo \"\\0end\";\n");
  ActiveWindow window;
  QVERIFY(window.Activate());
  window.win.SetPhpDir(dir / "php/");
  QAction* save = window.win.findChild<QAction*>("actSaveOutput");
  // There is no output to save before the first run. The entry becoming enabled is what the wait
  // below takes as the end of the run, with 30 seconds for the large one.
  QVERIFY(!save->isEnabled());
  window.win.edFunction->setText("many");
  window.win.butStart->click();
  QTRY_VERIFY_WITH_TIMEOUT(save->isEnabled(), 30'000);
  // The start of the output is not in the log, so the file compared below cannot have been made
  // from the log's lines.
  QVERIFY(!Lines(*window.win.LogBox).contains("  ... -> line 0000000"));

  const QString file_name = QString::fromStdString(dir / "output.txt");
  QString caption;
  const SaveFileDialog previous =
      SetSaveFileDialog([&](QWidget*, const QString& asked, const QString&) {
        caption = asked;
        return file_name;
      });
  save->trigger();
  SetSaveFileDialog(previous);
  QCOMPARE(caption, "Save output of the last run as");
  QFile file(file_name);
  QVERIFY(file.open(QIODevice::ReadOnly));
  QByteArray expected;
  // The count is widened before it is multiplied, so the product is not worked out as an int.
  expected.reserve(static_cast<qsizetype>(lines) * 13 + 4);
  for (int i = 0; i < lines; ++i) {
    expected += "line " + QByteArray::number(i).rightJustified(7, '0') + "\n";
  }
  // The length is given because the text begins with a zero byte; taken as a C string it would be
  // empty.
  expected += QByteArray("\0end", 4);
  const QByteArray saved = file.readAll();
  // The sizes are compared first, as two numbers say more in a failure than megabytes of text. The
  // contents then go through QVERIFY, which does not print them.
  QCOMPARE(saved.size(), expected.size());
  QVERIFY(saved == expected);
  QVERIFY(window.recorder.reports.isEmpty());
}

void WindowToolTest::folderAndFunctionOpenOnTheDesktop() {
  // Qt calls the handler by its name, so openUrl must remain a slot that takes a QUrl. The handler
  // holds for the whole process; the guard below removes it again on each way out, a failed check
  // included.
  QDesktopServices::setUrlHandler("file", this, "openUrl");
  const auto unset = qScopeGuard([] { QDesktopServices::unsetUrlHandler("file"); });
  opened_.clear();
  ActiveWindow window;
  QVERIFY(window.Activate());
  const QString folder = QString::fromStdString(window.win.PhpDir());
  window.win.findChild<QAction*>("actOpenFolder")->trigger();
  // The blank and the extension are typed on purpose: the edit command has to find the same file
  // as a run of this text would, test_1.php.
  window.win.edFunction->setText(" test_1.php");
  window.win.findChild<QAction*>("actEditFunction")->trigger();
  QCOMPARE(opened_,
           (QList<QUrl>{QUrl::fromLocalFile(folder), QUrl::fromLocalFile(folder + "test_1.php")}));
  QVERIFY(window.recorder.reports.isEmpty());
  window.win.edFunction->setText("no_such");
  // The shortcut is used this time, not the action itself. The file does not exist, so nothing is
  // opened and the user is told which file was looked for.
  QTest::keyClick(window.win.edFunction, Qt::Key_E, Qt::ControlModifier);
  QCOMPARE(opened_.size(), 2);
  QCOMPARE(window.recorder.reports.size(), 1);
  QCOMPARE(window.recorder.reports[0].text, "There is no function file " + folder + "no_such.php.");
}

void WindowToolTest::aboutNamesOursAndTheRuntimesVersions() {
  ActiveWindow window;
  QVERIFY(window.Activate());
  QTest::keyClick(window.win.edFunction, Qt::Key_F1);
  // The box is there as soon as the key has been handled, and control is back in the test, so it
  // does not block the window while it is up.
  auto* box = window.win.findChild<QMessageBox*>("AboutBox");
  QVERIFY(box);
  QTRY_VERIFY(box->isVisible());
  QCOMPARE(box->windowTitle(), "About kestrin host");
  QVERIFY2(box->text().startsWith("kestrin host " KESTRIN_PROJECT_VERSION "\n"),
           qPrintable(box->text()));
  // The runtime's version is left open except for the leading 8, so a newer PHP 8 does not break
  // the test. The line feeds at both ends make sure that the text is a line of its own.
  QVERIFY2(QRegularExpression("\nPHP runtime: PHP 8\\.\\d+\\.\\d+ \\(libphp8\\.\\d\\.so\\)\n")
               .match(box->text())
               .hasMatch(),
           qPrintable(box->text()));
  box->close();
}

}  // namespace kestrin

// Defines main(), which makes the application object and runs the test slots. The class is
// declared in a .cpp file, so the code that moc generates for it is included below, after the
// class.
QTEST_MAIN(kestrin::WindowToolTest)
#include "window_tool_test.moc"
