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
// update at its end (LogMemo::HoldUpdates).

#include <QWidget>
#include <memory>
#include <string>
#include <string_view>

#include "function_host.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QSocketNotifier;
class QTimer;

namespace kestrin {

class Anchoring;
class FunctionNameCompleter;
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
  // Another function folder, for tests: runs and the completion of edFunction use it.
  void SetPhpDir(std::string php_dir);

  // The controls, named as their Qt object names.
  QLabel* Label1;
  QLabel* Label2;
  QLineEdit* edFunction;
  QLineEdit* edVars;
  QPushButton* butStart;
  LogMemo* LogBox;

 protected:
  // Hides the window and runs FormDestroy; while a run is on, it stops the run and closes once
  // the run has ended.
  void closeEvent(QCloseEvent* event) override;
  // The first show puts the window where it fits on its screen.
  void showEvent(QShowEvent* event) override;
  // A change of the desktop's palette gives the window and the log their colours anew.
  void changeEvent(QEvent* event) override;

 private:
  // Sets AppDir and PhpDir and starts the engine.
  void FormCreate();
  // Stops the engine.
  void FormDestroy();
  // Runs the function of edFunction with the variables of edVars into LogBox; while a run is
  // on, stops it.
  void butStartClick();
  // Enter in either edit box, Ctrl+Enter and F5: a run when none is on, and nothing otherwise
  // (a key never stops a run, and never becomes one after it).
  void StartRunByKey();
  // Keeps the end of the run's output as it comes, for the log's live tail a frame later.
  void KeepLiveOutput(std::string_view bytes);
  // The run's end: butStart reads "start" again, and a close asked meanwhile goes on.
  void RunDone();
  // Asks the run in progress to end (butStart while it reads "stop", Escape, a close).
  void StopRun();

  // The window's face is the desktop's button face, the log's background that face and its text
  // the desktop's window text.
  void ApplyDesktopColours();
  // The design's place and size, moved and shrunk into the screen's available area where they
  // do not fit there.
  void PlaceOnScreen();
  // The smallest client area at which, with the anchors, no control overlaps another and every
  // stretching control keeps its minimum size.
  QSize MinimumClientSize() const;

  Anchoring* anchors_;
  FunctionNameCompleter* function_names_;
  QSocketNotifier* engine_events_ = nullptr;
  QTimer* live_timer_ = nullptr;
  std::string live_output_;  // the end of the run's output so far
  std::unique_ptr<FunctionHost> host_;
  bool destroyed_ = false;
  bool close_pending_ = false;
  bool placed_ = false;
};

}  // namespace kestrin
