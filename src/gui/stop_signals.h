#pragma once

// SIGTERM and SIGINT close the window the way the user does: the running script (if any) is
// asked to end, then the window closes, FormDestroy stops the engine and the process ends with
// status 0. A second signal before the close ends the process at once.

#include <QObject>

class QSocketNotifier;
class QWidget;

namespace kestrin {

class StopSignals : public QObject {
  Q_OBJECT

 public:
  // Takes SIGTERM and SIGINT over for `window` while this object lives.
  explicit StopSignals(QWidget& window);
  ~StopSignals() override;

 private:
  void OnSignalled();

  QWidget& window_;
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace kestrin
