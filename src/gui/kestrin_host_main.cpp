#include "kestrin_host_main.h"

#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QSocketNotifier>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <csignal>
#include <initializer_list>
#include <limits>

#include "anchors.h"
#include "error_report.h"
#include "function_names.h"
#include "log_memo.h"
#include "log_menu.h"
#include "stop_request.h"
#include "window_placement.h"

namespace kestrin {

namespace {

// The window's place and client size in the design; the controls and the anchors are measured
// against that client size.
constexpr QPoint kDesignPosition(357, 104);
constexpr QSize kDesignClientSize(626, 530);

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

// How long a click on "start" waits for its run before the window goes on.
constexpr int kQuickRunMs = 8;
// A run's output shows at most a frame after it arrives, as the log's live tail: its last
// bytes, as many as the pane could show.
constexpr int kLiveFrameMs = 16;
constexpr std::size_t kLiveBytes = std::size_t{256} << 10;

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
  resize(kDesignClientSize);
  move(kDesignPosition);

  Label1 = MakeLabel(this, "Label1", QStringLiteral("Function (filename):"), 8, 8);
  Label2 = MakeLabel(this, "Label2", QStringLiteral("Variables:"), 136, 8);
  edFunction = Place(new QLineEdit(QStringLiteral("test_1"), this), "edFunction", 8, 24, 121, 21);
  edVars =
      Place(new QLineEdit(QStringLiteral("$x=1; $y=2; $z=3;"), this), "edVars", 136, 24, 393, 21);
  butStart = Place(new QPushButton(QStringLiteral("start"), this), "butStart", 538, 20, 78, 25);
  LogBox = Place(new LogMemo(this), "LogBox", 8, 56, 610, 465);
  LogBox->setFont(LogFont());
  ApplyDesktopColours();
  // Qt's default of 32,767 characters would cut a longer variable line without a word.
  edVars->setMaxLength(std::numeric_limits<int>::max());

  setTabOrder(LogBox, butStart);
  setTabOrder(butStart, edFunction);
  setTabOrder(edFunction, edVars);
  LogBox->setFocus();

  setMinimumSize(MinimumClientSize());
  anchors_ = new Anchoring(this);
  anchors_->Add(LogBox, akLeft | akTop | akRight | akBottom);
  anchors_->Add(edVars, akLeft | akTop | akRight);
  anchors_->Add(butStart, akTop | akRight);

  // The host binds the engine's notifications to its log lines.
  host_ = std::make_unique<FunctionHost>(*LogBox);
  connect(butStart, &QPushButton::clicked, this, [this] { butStartClick(); });
  for (QLineEdit* edit : {edFunction, edVars}) {
    connect(edit, &QLineEdit::returnPressed, this, [this] { StartRunByKey(); });
  }
  for (const QKeySequence& keys :
       {QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter),
        QKeySequence(Qt::Key_F5)}) {
    connect(new QShortcut(keys, this), &QShortcut::activated, this, [this] { StartRunByKey(); });
  }
  host_->OnRunDone = [this](bool) { RunDone(); };
  live_timer_ = new QTimer(this);
  live_timer_->setSingleShot(true);
  live_timer_->setInterval(kLiveFrameMs);
  connect(live_timer_, &QTimer::timeout, this,
          [this] { RunReported(this, [this] { LogBox->ShowLiveTail(live_output_); }); });
  host_->OnOutput = [this](std::string_view bytes) { KeepLiveOutput(bytes); };
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  connect(escape, &QShortcut::activated, this, [this] { StopRun(); });

  function_names_ = new FunctionNameCompleter(edFunction);
  edFunction->setCompleter(function_names_);
  InstallLogMenu(*LogBox);

  // A script can neither freeze, end nor change the window.
  host_->PHPEngine().Isolated = true;
  if (creation == Creation::kNow) Create();
}

void TKestrinHostWin::Create() {
  if (destroyed_) return;  // closed before it came to this
  RunReported(this, [this] { FormCreate(); });
  function_names_->SetFolder(QString::fromStdString(PhpDir()));
  if (const int events = host_->EventDescriptor(); events >= 0) {
    engine_events_ = new QSocketNotifier(events, QSocketNotifier::Read, this);
    connect(engine_events_, &QSocketNotifier::activated, this,
            [this] { RunReported(this, [this] { host_->Pump(); }); });
  }
}

void TKestrinHostWin::SetPhpDir(std::string php_dir) {
  host_->SetPhpDir(std::move(php_dir));
  function_names_->SetFolder(QString::fromStdString(PhpDir()));
}

TKestrinHostWin::~TKestrinHostWin() {
  if (!destroyed_) RunReported(nullptr, [this] { FormDestroy(); });
}

void TKestrinHostWin::closeEvent(QCloseEvent* event) {
  if (host_->RunInProgress()) {
    close_pending_ = true;
    StopRun();
    event->ignore();
    return;
  }
  hide();
  if (!destroyed_) RunReported(this, [this] { FormDestroy(); });
  event->accept();
}

void TKestrinHostWin::showEvent(QShowEvent* event) {
  if (!placed_) {
    placed_ = true;
    PlaceOnScreen();
  }
  QWidget::showEvent(event);
}

void TKestrinHostWin::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // Setting the colours sends a palette change too; the second time they are already right,
  // and an unchanged palette sends nothing.
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) {
    ApplyDesktopColours();
  }
}

void TKestrinHostWin::ApplyDesktopColours() {
  // Only these roles are set, so that every other one keeps following the desktop's palette.
  const QPalette desktop = QApplication::palette();
  QPalette face;
  QPalette log_colours;
  for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    face.setColor(group, QPalette::Window, desktop.color(group, QPalette::Button));
    log_colours.setColor(group, QPalette::Base, desktop.color(group, QPalette::Button));
    log_colours.setColor(group, QPalette::Text, desktop.color(group, QPalette::WindowText));
  }
  setPalette(face);
  LogBox->setPalette(log_colours);
}

void TKestrinHostWin::PlaceOnScreen() {
  // The window's frame is known once it has a platform window (not yet on X11 before the window
  // manager has framed it, where the window manager keeps the window on the screen itself).
  const QMargins frame = windowHandle() ? windowHandle()->frameMargins() : QMargins();
  QScreen* target = QGuiApplication::screenAt(kDesignPosition);
  if (!target) target = screen();
  if (!target) return;
  const QRect wanted(kDesignPosition, kDesignClientSize.grownBy(frame));
  const QRect placed = FitIntoArea(target->availableGeometry(), wanted);
  if (placed == wanted) return;
  move(placed.topLeft());
  resize(placed.size().shrunkBy(frame).expandedTo(minimumSize()));
}

QSize TKestrinHostWin::MinimumClientSize() const {
  // The button keeps its distance to the right edge: it must stay right of the controls that
  // stay where they are. The stretching controls keep their distances to the edges.
  const int button_to_edge = kDesignClientSize.width() - butStart->x();
  int fixed_right = 0;
  for (const QWidget* control : std::initializer_list<const QWidget*>{Label1, Label2, edFunction}) {
    fixed_right = std::max(fixed_right, control->geometry().right() + 1);
  }
  int width = fixed_right + button_to_edge;
  for (const QWidget* control : std::initializer_list<const QWidget*>{edVars, LogBox}) {
    width = std::max(
        width, kDesignClientSize.width() - control->width() + control->minimumSizeHint().width());
  }
  // Below the edit boxes only LogBox, which starts at a fixed top.
  const int height =
      kDesignClientSize.height() - LogBox->height() + LogBox->minimumSizeHint().height();
  return QSize(width, height);
}

void TKestrinHostWin::FormCreate() {
  host_->Start();
}

void TKestrinHostWin::FormDestroy() {
  destroyed_ = true;
  host_->Stop();
  LogBox->HoldUpdates(false);
}

void TKestrinHostWin::butStartClick() {
  if (host_->RunInProgress()) {
    StopRun();
    return;
  }
  // The run's lines show together at its end, or a frame after each while it goes on.
  LogBox->HoldUpdates(true);
  RunReported(this, [this] {
    const QByteArray function_name = edFunction->text().toUtf8();
    const QByteArray variable_line = edVars->text().toUtf8();
    host_->BeginRun(std::string_view(function_name.data(), function_name.size()),
                    std::string_view(variable_line.data(), variable_line.size()));
    // A run that ends within half a frame shows whole in one paint; a longer one goes on
    // while the window does.
    host_->PHPEngine().WaitRun(kQuickRunMs);
  });
  if (host_->RunInProgress()) {
    butStart->setText(QStringLiteral("stop"));
  } else {
    RunReported(this, [this] { LogBox->HoldUpdates(false); });  // it did not begin
  }
}

void TKestrinHostWin::StartRunByKey() {
  if (!host_->RunInProgress()) butStartClick();
}

void TKestrinHostWin::KeepLiveOutput(std::string_view bytes) {
  if (live_output_.empty()) live_output_ = "  ... -> ";
  live_output_ += bytes.substr(bytes.size() - std::min(bytes.size(), kLiveBytes));
  if (live_output_.size() > 2 * kLiveBytes) live_output_.erase(0, live_output_.size() - kLiveBytes);
  if (!live_timer_->isActive()) live_timer_->start();
}

void TKestrinHostWin::RunDone() {
  // The run's own lines take the live tail's place.
  live_timer_->stop();
  std::string().swap(live_output_);
  RunReported(this, [this] { LogBox->ShowLiveTail({}); });
  butStart->setText(QStringLiteral("start"));
  // Not from inside the engine's pump that raised the run's end.
  if (close_pending_) QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
  close_pending_ = false;
  // Its last lines now, not a frame later; raised from inside the engine, which a failure to
  // show them must not reach.
  RunReported(this, [this] { LogBox->HoldUpdates(false); });
}

void TKestrinHostWin::StopRun() {
  // A stop signal's own name for the script's interrupt line.
  const int signal_number = StopSignalTaken();
  host_->StopRun(signal_number != 0 ? signal_number : SIGTERM);
}

}  // namespace kestrin
