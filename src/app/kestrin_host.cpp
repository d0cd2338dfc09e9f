// kestrin_host, an entry point: the application entry of the window. Creates the application
// object and the main window, shows it and runs the message loop until the window is closed.
// The engine starts once the window has painted itself for the first time: the window opens
// without waiting for it, and its startup line is still the log's first. --php-dir DIR runs
// the functions of DIR instead of those of the php/ folder beside it. --help and --version
// need no display; without one the host says so and ends with status 2. The window's size and
// place, the last function and variables and the boxes' histories are kept in the user's
// settings.

#include <QApplication>
#include <QEvent>
#include <QSettings>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host_arguments.h"
#include "kestrin_host_main.h"
#include "stop_signals.h"
#include "version_line.h"

namespace {

// Runs the window's Create() right after its first paint; then a --php-dir replaces the
// PhpDir that FormCreate has set beside the executable, and the function box starts with that
// folder's first function.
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
        if (php_dir_) {
          window_.SetPhpDir(*php_dir_);
          window_.ShowFirstFunction();
        }
      });
    }
    return false;
  }

 private:
  kestrin::TKestrinHostWin& window_;
  std::optional<std::string> php_dir_;
};

// While the application object is made: Qt's messages wait, and a fatal one (no platform
// could be started, as without a display) ends the host with status 2 and a message of ours
// in their place; otherwise they go out as they would have.
class PlatformStart {
 public:
  PlatformStart() {
    messages_.clear();
    previous_ = qInstallMessageHandler(&PlatformStart::Take);
  }
  ~PlatformStart() {
    qInstallMessageHandler(previous_);
    for (const auto& [type, text] : messages_) previous_(type, QMessageLogContext(), text);
  }
  PlatformStart(const PlatformStart&) = delete;
  PlatformStart& operator=(const PlatformStart&) = delete;

 private:
  static void Take(QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (type != QtFatalMsg) {
      messages_.emplace_back(type, text);
      return;
    }
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    std::string why;
    if (platform && *platform) {
      why = std::string("the platform ") + platform + " could not be started";
    } else if ((!display || !*display) && (!wayland || !*wayland)) {
      why = "neither DISPLAY nor WAYLAND_DISPLAY is set";
    } else {
      why = std::string("the display ") + (display && *display ? display : wayland) +
            " could not be opened";
    }
    std::fprintf(stderr,
                 "kestrin_host: no display to open the window on (%s); kestrin_run runs "
                 "functions without one\n",
                 why.c_str());
    std::_Exit(2);
  }

  static inline QtMessageHandler previous_ = nullptr;
  static inline std::vector<std::pair<QtMsgType, QString>> messages_;
};

}  // namespace

int main(int argc, char** argv) {
  // Before the application object, which needs a display.
  if (const kestrin::HostArguments early = kestrin::ParseHostArguments(argc, argv); early.help) {
    std::fputs(kestrin::kHostUsage, stdout);
    std::fputs(kestrin::kHostHelp, stdout);
    return 0;
  } else if (early.version) {
    return kestrin::PrintVersions("kestrin_host");
  }
  std::optional<PlatformStart> platform_start(std::in_place);
  QApplication application(argc, argv);
  platform_start.reset();
  // Qt has taken its own options out of argv.
  const kestrin::HostArguments arguments = kestrin::ParseHostArguments(argc, argv);
  if (!arguments.error.empty()) {
    std::fprintf(stderr, "kestrin_host: %s\n%s", arguments.error.c_str(), kestrin::kHostUsage);
    return 2;
  }
  // Lets the desktop match the window to the installed kestrin-host.desktop.
  QGuiApplication::setDesktopFileName(QStringLiteral("kestrin-host"));
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/kestrin-host.png")));
  kestrin::TKestrinHostWin KestrinHostWin(nullptr, kestrin::TKestrinHostWin::Creation::kAtCreate);
  // The user's settings: ~/.config/kestrin-host/kestrin_host.conf.
  QSettings settings(QStringLiteral("kestrin-host"), QStringLiteral("kestrin_host"));
  KestrinHostWin.RememberIn(&settings);
  kestrin::StopSignals stop_signals(KestrinHostWin);
  const CreateAfterFirstPaint create(KestrinHostWin, arguments.php_dir);
  KestrinHostWin.show();
  return application.exec();
}
