// kestrin_host, an entry point: the application entry of the window. Creates the application
// object and the main window, shows it and runs the message loop until the window is closed.
// --php-dir DIR runs the functions of DIR instead of those of the php/ folder beside it.

#include <QApplication>
#include <cstdio>

#include "host_arguments.h"
#include "kestrin_host_main.h"
#include "stop_signals.h"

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
  kestrin::TKestrinHostWin KestrinHostWin;
  // FormCreate has set PhpDir beside the executable; the option replaces it.
  if (arguments.php_dir) KestrinHostWin.SetPhpDir(*arguments.php_dir);
  kestrin::StopSignals stop_signals(KestrinHostWin);
  KestrinHostWin.show();
  return application.exec();
}
