// The yardstick of the window's launch: a bare Qt 6 app with the host window's controls (two
// labels, two edit boxes, a button and a plain text pane) at the same places, nothing behind
// them.

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QWidget>

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QWidget window;
  window.setWindowTitle(QStringLiteral("minimal host"));
  window.resize(626, 530);
  window.move(357, 104);
  (new QLabel(QStringLiteral("Function (filename):"), &window))->move(8, 8);
  (new QLabel(QStringLiteral("Variables:"), &window))->move(136, 8);
  (new QLineEdit(QStringLiteral("test_1"), &window))->setGeometry(8, 24, 121, 21);
  (new QLineEdit(QStringLiteral("$x=1; $y=2; $z=3;"), &window))->setGeometry(136, 24, 393, 21);
  (new QPushButton(QStringLiteral("start"), &window))->setGeometry(538, 20, 78, 25);
  (new QPlainTextEdit(&window))->setGeometry(8, 56, 610, 465);
  window.show();
  return application.exec();
}
