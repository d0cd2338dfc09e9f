// The yardstick of the window's launch: a bare Qt 6 app with the host window's controls (two
// labels, two edit boxes, a button and a plain text pane) at the same places and in the same
// fonts (the window's families, looked up the same way, with their DejaVu stand-ins), nothing
// behind them.

#include <QApplication>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QWidget>

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QWidget window;
  QFont font;
  font.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("DejaVu Sans")});
  font.setStyleHint(QFont::SansSerif);
  font.setPointSizeF(8);
  window.setFont(font);
  window.setWindowTitle(QStringLiteral("minimal host"));
  window.resize(626, 530);
  window.move(357, 104);
  (new QLabel(QStringLiteral("Function (filename):"), &window))->move(8, 8);
  (new QLabel(QStringLiteral("Variables:"), &window))->move(136, 8);
  (new QLineEdit(QStringLiteral("test_1"), &window))->setGeometry(8, 24, 121, 21);
  (new QLineEdit(QStringLiteral("$x=1; $y=2; $z=3;"), &window))->setGeometry(136, 24, 393, 21);
  (new QPushButton(QStringLiteral("start"), &window))->setGeometry(538, 20, 78, 25);
  auto* log = new QPlainTextEdit(&window);
  log->setGeometry(8, 56, 610, 465);
  QFont log_font;
  log_font.setFamilies({QStringLiteral("Lucida Console"), QStringLiteral("DejaVu Sans Mono")});
  log_font.setStyleHint(QFont::TypeWriter);
  log_font.setFixedPitch(true);
  log_font.setPointSizeF(9);
  log->setFont(log_font);
  window.show();
  return application.exec();
}
