// kestrin_host, an entry point: the application entry of the window. Creates the application
// object and the main window, shows it and runs the message loop until the window is closed.

#include <QApplication>

#include "kestrin_host_main.h"
#include "stop_signals.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  // Lets the desktop match the window to the installed kestrin-host.desktop.
  QGuiApplication::setDesktopFileName(QStringLiteral("kestrin-host"));
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/kestrin-host.png")));
  kestrin::TKestrinHostWin KestrinHostWin;
  kestrin::StopSignals stop_signals(KestrinHostWin);
  KestrinHostWin.show();
  return application.exec();
}
