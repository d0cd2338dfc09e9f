// kestrin_host, an entry point: the application entry of the window. Creates the application
// object and the main window, shows it and runs the message loop until the window is closed.
// The engine starts once the window has painted itself for the first time: the window opens
// without waiting for it, and its startup line is still the log's first.

#include <QApplication>
#include <QEvent>
#include <QTimer>

#include "kestrin_host_main.h"
#include "stop_signals.h"

namespace {

// Runs the window's Create() right after its first paint.
class CreateAfterFirstPaint : public QObject {
 public:
  explicit CreateAfterFirstPaint(kestrin::TKestrinHostWin& window) : window_(window) {
    window_.installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == &window_ && event->type() == QEvent::Paint) {
      window_.removeEventFilter(this);
      QTimer::singleShot(0, &window_, [this] { window_.Create(); });
    }
    return false;
  }

 private:
  kestrin::TKestrinHostWin& window_;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  // Lets the desktop match the window to the installed kestrin-host.desktop.
  QGuiApplication::setDesktopFileName(QStringLiteral("kestrin-host"));
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/kestrin-host.png")));
  kestrin::TKestrinHostWin KestrinHostWin(nullptr, kestrin::TKestrinHostWin::Creation::kAtCreate);
  kestrin::StopSignals stop_signals(KestrinHostWin);
  const CreateAfterFirstPaint create(KestrinHostWin);
  KestrinHostWin.show();
  return application.exec();
}
