#pragma once

// The main window TKestrinHostWin: the host's controls and the wiring of their events to the
// host's logic (FunctionHost), which it owns with the log pane LogBox as its pane; the host binds
// the engine's notifications to its log lines.
//
// The host's rooms and the one way their dependencies go:
//
//   kestrin_host --> window -----+
//   (src/app)        (src/gui)   |
//                                v
//   kestrin_run  --------------> core -------> PHP components -------> bridge
//   (src/app)                    (src/core)    (src/php)               (src/bridge)
//
//   window:  this class, the log pane, anchoring, the error report; the only room with Qt
//   core:    FunctionHost, the run log, the variable line, the stop signals; no GUI library
//   PHP components: TPHPEngine and TPHPScript; no PHP headers, so the host starts without PHP
//   bridge:  the module loaded after the PHP runtime; the only code with PHP headers
//   base (src/base): Failure, ReportText, ScopeGuard; every room may use it, it uses none
//
// Everything runs on the GUI thread. The runs are isolated (TPHPEngine::Isolated): each runs in
// a process of its own while the window goes on, its lines arriving through a socket notifier
// on the engine's descriptor. While a run is on, butStart reads "stop" and stops it, as Escape
// does; closing the window stops it, then closes. A run's lines show in LogBox together, in one
// update at its end (LogMemo::HoldUpdates). Below the log a status line tells of the last run;
// the window's commands (find, save the output, open the folder or the function, about) have
// their keys and are in the log's menu.

#include <QList>
#include <QMargins>
#include <QWidget>
#include <memory>
#include <string>
#include <string_view>

#include "function_host.h"

class QAction;
class QLabel;
class QLineEdit;
class QPushButton;
class QSettings;
class QSocketNotifier;
class QTimer;

namespace kestrin {

class Anchoring;
class BoxHistory;
class FunctionNameCompleter;
class LogFind;
class LogMemo;

class TKestrinHostWin : public QWidget {
  Q_OBJECT

 public:
  // When FormCreate runs: in the constructor, or at Create() (the application entry shows the
  // window first, so that it opens without waiting for the engine).
  enum class Creation { kNow, kAtCreate };

  // Creates every control and the host, then runs FormCreate unless told to wait for Create() (a
  // failure there is reported, and the window opens with the engine stopped).
  explicit TKestrinHostWin(QWidget* parent = nullptr, Creation creation = Creation::kNow);
  // Runs FormCreate as the constructor would have.
  void Create();
  // Runs FormDestroy if closing has not, then destroys the components.
  ~TKestrinHostWin() override;

  void AddLog(std::string_view message) { host_->AddLog(message); }

  const std::string& AppDir() const { return host_->AppDir(); }
  const std::string& PhpDir() const { return host_->PhpDir(); }
  TPHPEngine& PHPEngine() { return host_->PHPEngine(); }
  TPHPScript& php() { return host_->php(); }
  // Another function folder (--php-dir): runs and the completion of edFunction use it.
  void SetPhpDir(std::string php_dir);
  // Keeps the window's size and place, the last function and variables and the boxes' histories
  // in `settings` (the user's, in the application; a temporary folder's in tests), and takes
  // them from there now; the window closing writes them. Without it nothing is kept.
  void RememberIn(QSettings* settings);
  // edFunction shows the function folder's first function by name, or nothing when it has none.
  void ShowFirstFunction();
  // The function that a name typed into edFunction runs: the name without a ".php" the user
  // may have typed after it, or the text as typed.
  static QString FunctionToRun(const QString& typed);

  // The controls, named as their Qt object names.
  QLabel* Label1;
  QLabel* Label2;
  QLineEdit* edFunction;
  QLineEdit* edVars;
  QPushButton* butStart;
  LogMemo* LogBox;
  // Below the log: the last run's function file, time, peak memory and how it ended.
  QLabel* StatusLine;

  // The log's error entries: "  x: " lines and diagnostics ("phpEngine: ... at line N", every
  // line of one whose message has several), shown in ErrorColour, a red as light or dark as the
  // palette's text.
  static bool IsErrorEntry(std::string_view entry);
  static QColor ErrorColour(const QPalette& palette);
  // The status line's text for a run that ended.
  static QString RunStatus(const RunRecord& run);

  // The window's commands, each with its keys and in the log's menu: Find in the log (Ctrl+F,
  // F3, Shift+F3), "Save output of the last run as..." (the whole output, not only what the log
  // keeps), "Open functions folder" and "Edit function" (the desktop's own file manager and
  // editor), About (F1).
  const QList<QAction*>& Commands() const { return commands_; }
  LogFind& Find() { return *find_; }
  // The file of the function that edFunction names.
  QString FunctionFile() const;
  // Our version, the runtime's and Qt's.
  QString AboutText() const;

  // The least size at which a stretching control stays usable: an edit box shows a line of 24
  // average characters, the log 40 characters and five lines.
  static QSize LeastUsableSize(const QWidget& control);

 protected:
  // Hides the window and runs FormDestroy; while a run is on, it stops the run and closes once
  // the run has ended.
  void closeEvent(QCloseEvent* event) override;
  // The first show puts the window where it fits on its screen, and again once the window
  // manager's frame is known (FrameChanged).
  void showEvent(QShowEvent* event) override;
  // A change of the desktop's palette gives the window and the log their colours anew.
  void changeEvent(QEvent* event) override;
  // A change of the desktop's font gives the window its fonts and layout anew
  // (FollowDesktopFont).
  bool event(QEvent* event) override;

 private:
  // Sets AppDir and PhpDir and starts the engine.
  void FormCreate();
  // Writes the user's settings (RememberIn) and stops the engine.
  void FormDestroy();
  // Runs the function of edFunction with the variables of edVars into LogBox; while a run is
  // on, stops it.
  void butStartClick();
  // Enter in either edit box or on the focused start button, Ctrl+Enter and F5: a run when none is
  // on, and nothing otherwise (a key never stops a run, and never becomes one after it).
  void StartRunByKey();
  // Keeps the end of the run's output as it comes, for the log's live tail a frame later.
  void KeepLiveOutput(std::string_view bytes);
  // The run's end: butStart reads "start" again, and a close asked meanwhile goes on.
  void RunDone();
  // Asks the run in progress to end (butStart while it reads "stop", Escape, a close).
  void StopRun();

  static QString RunFileName(const RunRecord& run);
  void SaveSettings();
  void CreateCommands();
  void OpenFunctionsFolder();
  void EditFunction();
  void SaveOutput();
  // A box that does not hold up the window.
  void ShowAbout();
  // The accessible names and descriptions of the window and its controls.
  void DescribeControls();
  // "start" or "stop", for the eye and the screen reader alike.
  void SetButtonText(const QString& text);
  // The window's face is the desktop's button face, the log's background that face and its text
  // the desktop's window text.
  void ApplyDesktopColours();
  // The design's place and size, moved and shrunk into the screen's available area where they
  // do not fit there.
  void PlaceOnScreen();
  // Places the window again when the window manager's frame has come since it was placed, or
  // the framed window does not lie where it was placed.
  void FrameChanged();
  // Places and sizes the controls as the design does, grown with the desktop's font, and sets
  // the fonts and the minimum size that go with them.
  void LayOutControls();
  // A change of the desktop's font: the window laid out anew in its measure.
  void FollowDesktopFont();
  // The design's client size, grown with the desktop's font.
  QSize ClientSize() const;
  // The smallest client area at which, with the anchors, no control overlaps another and every
  // stretching control keeps its minimum size.
  QSize MinimumClientSize() const;

  Anchoring* anchors_;
  BoxHistory* function_history_;
  BoxHistory* variable_history_;
  QSettings* settings_ = nullptr;
  LogFind* find_ = nullptr;
  QList<QAction*> commands_;
  QAction* save_output_ = nullptr;
  FunctionNameCompleter* function_names_;
  QSocketNotifier* engine_events_ = nullptr;
  QTimer* live_timer_ = nullptr;
  std::string live_output_;  // the end of the run's output so far
  std::unique_ptr<FunctionHost> host_;
  bool destroyed_ = false;
  bool close_pending_ = false;
  // How much the desktop's font grows the design's fonts and layout (1: not at all).
  qreal scale_ = 1;
  bool placed_ = false;
  bool frame_placed_ = false;
  QMargins placed_with_frame_;
  QTimer* frame_watch_ = nullptr;
};

}  // namespace kestrin
