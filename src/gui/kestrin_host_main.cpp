#include "kestrin_host_main.h"

#include <QCloseEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>

#include "anchors.h"
#include "error_report.h"
#include "log_memo.h"

namespace kestrin {

namespace {

// "MS Sans Serif" and "Lucida Console" are Windows fonts; where they are missing, the DejaVu
// fonts of fonts-dejavu-core stand in, so the choice does not depend on what else is installed.
QFont WindowFont() {
  QFont font;
  font.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("DejaVu Sans")});
  font.setStyleHint(QFont::SansSerif);
  font.setPointSize(8);
  return font;
}

QFont LogFont() {
  QFont font;
  font.setFamilies({QStringLiteral("Lucida Console"), QStringLiteral("DejaVu Sans Mono")});
  font.setStyleHint(QFont::TypeWriter);
  font.setFixedPitch(true);
  font.setPointSize(9);
  return font;
}

// A label at its position, as wide and high as its text.
QLabel* MakeLabel(QWidget* parent, const char* name, const QString& text, int left, int top) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(QLatin1String(name));
  label->move(left, top);
  label->adjustSize();
  return label;
}

template <typename Control>
Control* Place(Control* control, const char* name, int left, int top, int width, int height) {
  control->setObjectName(QLatin1String(name));
  control->setGeometry(left, top, width, height);
  return control;
}

}  // namespace

TKestrinHostWin::TKestrinHostWin(QWidget* parent, Creation creation) : QWidget(parent) {
  setObjectName(QStringLiteral("KestrinHostWin"));
  setWindowTitle(QStringLiteral("kestrin host"));
  setFont(WindowFont());
  QPalette face = palette();
  face.setColor(QPalette::Window, face.color(QPalette::Button));
  setPalette(face);
  // The control positions and anchor distances are those of this client size.
  resize(626, 530);
  move(357, 104);

  Label1 = MakeLabel(this, "Label1", QStringLiteral("Function (filename):"), 8, 8);
  Label2 = MakeLabel(this, "Label2", QStringLiteral("Variables:"), 136, 8);
  edFunction = Place(new QLineEdit(QStringLiteral("test_1"), this), "edFunction", 8, 24, 121, 21);
  edVars =
      Place(new QLineEdit(QStringLiteral("$x=1; $y=2; $z=3;"), this), "edVars", 136, 24, 393, 21);
  butStart = Place(new QPushButton(QStringLiteral("start"), this), "butStart", 538, 20, 78, 25);
  LogBox = Place(new LogMemo(this), "LogBox", 8, 56, 610, 465);
  LogBox->setFont(LogFont());
  QPalette log_colours = LogBox->palette();
  log_colours.setColor(QPalette::Base, face.color(QPalette::Window));
  log_colours.setColor(QPalette::Text, face.color(QPalette::WindowText));
  LogBox->setPalette(log_colours);

  setTabOrder(LogBox, butStart);
  setTabOrder(butStart, edFunction);
  setTabOrder(edFunction, edVars);
  LogBox->setFocus();

  anchors_ = new Anchoring(this);
  anchors_->Add(LogBox, akLeft | akTop | akRight | akBottom);
  anchors_->Add(edVars, akLeft | akTop | akRight);
  anchors_->Add(butStart, akTop | akRight);

  host_ = std::make_unique<FunctionHost>(*LogBox);
  TPHPEngine& engine = host_->PHPEngine();
  engine.OnEngineStartup = [this](TPHPEngine& sender) { PHPEngineEngineStartup(sender); };
  engine.OnEngineShutdown = [this](TPHPEngine& sender) { PHPEngineEngineShutdown(sender); };
  engine.OnLogMessage = [this](TPHPScript* sender, const std::string& text) {
    PHPEngineLogMessage(sender, text);
  };
  engine.OnScriptError = [this](TPHPScript* sender, const std::string& text, TPHPErrorType type,
                                const std::string& file_name, int line_no) {
    PHPEngineScriptError(sender, text, type, file_name, line_no);
  };
  connect(butStart, &QPushButton::clicked, this, [this] { butStartClick(); });

  if (creation == Creation::kNow) Create();
}

void TKestrinHostWin::Create() {
  if (destroyed_) return;  // closed before it came to this
  RunReported(this, [this] { FormCreate(); });
}

TKestrinHostWin::~TKestrinHostWin() {
  if (!destroyed_) RunReported(nullptr, [this] { FormDestroy(); });
}

void TKestrinHostWin::closeEvent(QCloseEvent* event) {
  if (host_->RunInProgress()) {
    close_pending_ = true;
    event->ignore();
    return;
  }
  hide();
  if (!destroyed_) RunReported(this, [this] { FormDestroy(); });
  event->accept();
}

void TKestrinHostWin::FormCreate() {
  host_->Start();
}

void TKestrinHostWin::FormDestroy() {
  destroyed_ = true;
  host_->Stop();
}

void TKestrinHostWin::butStartClick() {
  RunReported(this, [this] {
    const QByteArray function_name = edFunction->text().toUtf8();
    const QByteArray variable_line = edVars->text().toUtf8();
    host_->Run(std::string_view(function_name.data(), function_name.size()),
               std::string_view(variable_line.data(), variable_line.size()));
  });
  if (close_pending_ && !host_->RunInProgress()) {
    close_pending_ = false;
    close();
  }
}

void TKestrinHostWin::PHPEngineEngineStartup(TPHPEngine&) {
  host_->LogEngineStartup();
}

void TKestrinHostWin::PHPEngineEngineShutdown(TPHPEngine&) {
  host_->LogEngineShutdown();
}

void TKestrinHostWin::PHPEngineLogMessage(TPHPScript*, const std::string& text) {
  host_->LogEngineMessage(text);
}

void TKestrinHostWin::PHPEngineScriptError(TPHPScript*, const std::string& text, TPHPErrorType,
                                           const std::string&, int line_no) {
  host_->LogScriptError(text, line_no);
}

}  // namespace kestrin
