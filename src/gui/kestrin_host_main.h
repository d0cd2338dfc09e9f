#pragma once

// The main window TKestrinHostWin: the host's controls and the wiring of their events, and of
// the engine's notifications, to the host's logic (FunctionHost), which it owns with the log
// pane LogBox as its pane.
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
// Everything runs on the GUI thread; a run blocks the window until its script has ended.

#include <QWidget>
#include <memory>
#include <string>
#include <string_view>

#include "function_host.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace kestrin {

class Anchoring;
class LogMemo;

class TKestrinHostWin : public QWidget {
  Q_OBJECT

 public:
  // When FormCreate runs: in the constructor, or at Create() (the application entry shows the
  // window first, so that it opens without waiting for the engine).
  enum class Creation { kNow, kAtCreate };

  // Creates every control and the host, binds the engine's notifications to the PHPEngine...
  // handlers, then runs FormCreate unless told to wait for Create() (a failure there is
  // reported, and the window opens with the engine stopped).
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

  // The controls, named as their Qt object names.
  QLabel* Label1;
  QLabel* Label2;
  QLineEdit* edFunction;
  QLineEdit* edVars;
  QPushButton* butStart;
  LogMemo* LogBox;

 protected:
  // Hides the window and runs FormDestroy; while a run is on the stack (a close from a nested
  // event loop), the close waits until the run has returned.
  void closeEvent(QCloseEvent* event) override;

 private:
  // Sets AppDir and PhpDir and starts the engine.
  void FormCreate();
  // Stops the engine.
  void FormDestroy();
  // Runs the function of edFunction with the variables of edVars into LogBox.
  void butStartClick();

  void PHPEngineEngineStartup(TPHPEngine& sender);
  void PHPEngineEngineShutdown(TPHPEngine& sender);
  void PHPEngineLogMessage(TPHPScript* sender, const std::string& text);
  void PHPEngineScriptError(TPHPScript* sender, const std::string& text, TPHPErrorType type,
                            const std::string& file_name, int line_no);

  Anchoring* anchors_;
  std::unique_ptr<FunctionHost> host_;
  bool destroyed_ = false;
  bool close_pending_ = false;
};

}  // namespace kestrin
