#pragma once

// The main window: the controls of the host and the wiring of their events to the host's
// logic (FunctionHost), which it owns with the log pane LogBox as its pane.

#include <QWidget>
#include <initializer_list>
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
  // Creates every control, then runs FormCreate (a failure there is reported, and the window
  // opens with the engine stopped).
  explicit TKestrinHostWin(QWidget* parent = nullptr);
  // Runs FormDestroy if closing has not, then destroys the components.
  ~TKestrinHostWin() override;

  void AddLog(std::string_view message) { host_->AddLog(message); }
  void AddLogFmt(std::string_view format, std::initializer_list<LogArg> args) {
    host_->AddLogFmt(format, args);
  }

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
  void FormCreate();
  void FormDestroy();
  void butStartClick();

  Anchoring* anchors_;
  std::unique_ptr<FunctionHost> host_;
  bool destroyed_ = false;
  bool close_pending_ = false;
};

}  // namespace kestrin
