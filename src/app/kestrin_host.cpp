// kestrin_host, an entry point: the application entry of the window. Creates the application
// object and the main window, shows it and runs the message loop until the window is closed.
// The engine starts once the window has painted itself for the first time: the window opens
// without waiting for it, and its startup line is still the log's first. --php-dir DIR runs
// the functions of DIR instead of those of the php/ folder beside it.

#include <QApplication>
#include <QEvent>
#include <QTimer>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "host_arguments.h"
#include "kestrin_host_main.h"
#include "stop_signals.h"

namespace {

// Runs the window's Create() right after its first paint; then a --php-dir replaces the
// PhpDir that FormCreate has set beside the executable.
class CreateAfterFirstPaint : public QObject {
 public:
  CreateAfterFirstPaint(kestrin::TKestrinHostWin& window, std::optional<std::string> php_dir)
      : window_(window), php_dir_(std::move(php_dir)) {
    window_.installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == &window_ && event->type() == QEvent::Paint) {
      window_.removeEventFilter(this);
      QTimer::singleShot(0, &window_, [this] {
        window_.Create();
        if (php_dir_) window_.SetPhpDir(*php_dir_);
      });
    }
    return false;
  }

 private:
  kestrin::TKestrinHostWin& window_;
  std::optional<std::string> php_dir_;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  const kestrin::HostArguments arguments = kestrin::ParseHostArguments(argc, argv);
  if (!arguments.error.empty()) {
    std::fprintf(stderr, "kestrin_host: %s\n%s", arguments.error.c_str(), kestrin::kHostUsage);
    return 2;
  }
  // Lets the desktop match the window to the installed kestrin-host.desktop.
  QGuiApplication::setDesktopFileName(QStringLiteral("kestrin-host"));
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/kestrin-host.png")));
  kestrin::TKestrinHostWin KestrinHostWin(nullptr, kestrin::TKestrinHostWin::Creation::kAtCreate);
  kestrin::StopSignals stop_signals(KestrinHostWin);
  const CreateAfterFirstPaint create(KestrinHostWin, arguments.php_dir);
  KestrinHostWin.show();
  return application.exec();
}
