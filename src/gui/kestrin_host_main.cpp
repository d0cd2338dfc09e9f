#include "kestrin_host_main.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPalette>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSettings>
#include <QShortcut>
#include <QSocketNotifier>
#include <QTextDocument>
#include <QTimer>
#include <QUrl>
#include <QWindow>
#include <algorithm>
#include <csignal>
#include <functional>
#include <initializer_list>
#include <limits>

#include "anchors.h"
#include "box_history.h"
#include "error_report.h"
#include "function_names.h"
#include "log_find.h"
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

// The design's 8 and 9 point fonts go with a desktop at Qt's own 9 points. A desktop whose
// font is larger gives the window its size, the log one size up as in the design, and the
// layout grows in the same measure.
constexpr qreal kDesignWindowPoints = 8;
constexpr qreal kDesignLogPoints = 9;
constexpr qreal kDefaultDesktopPoints = 9;

qreal DesktopScale() {
  const qreal desktop = QApplication::font().pointSizeF();
  return desktop > kDefaultDesktopPoints ? desktop / kDesignWindowPoints : 1;
}

// "MS Sans Serif" and "Lucida Console" are Windows fonts; where they are missing, the DejaVu
// fonts of fonts-dejavu-core stand in, so the choice does not depend on what else is installed.
QFont WindowFont(qreal scale) {
  QFont font;
  font.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("DejaVu Sans")});
  font.setStyleHint(QFont::SansSerif);
  font.setPointSizeF(kDesignWindowPoints * scale);
  return font;
}

QFont LogFont(qreal scale) {
  QFont font;
  font.setFamilies({QStringLiteral("Lucida Console"), QStringLiteral("DejaVu Sans Mono")});
  font.setStyleHint(QFont::TypeWriter);
  font.setFixedPitch(true);
  font.setPointSizeF(kDesignLogPoints * scale);
  return font;
}

// What the user's settings keep of the window.
const QString kGeometryKey = QStringLiteral("window/geometry");
const QString kFunctionKey = QStringLiteral("window/function");
const QString kVariablesKey = QStringLiteral("window/variables");
const QString kFunctionHistoryKey = QStringLiteral("history/functions");
const QString kVariableHistoryKey = QStringLiteral("history/variables");

// How often and how long the window watches for its frame after it is first shown (5 s).
constexpr int kFrameWatchMs = 25;
constexpr int kFrameWatchTicks = 200;

// How long a click on "start" waits for its run before the window goes on.
constexpr int kQuickRunMs = 8;
// A run's output shows at most a frame after it arrives, as the log's live tail: its last
// bytes, as many as the pane could show.
constexpr int kLiveFrameMs = 16;
constexpr std::size_t kLiveBytes = std::size_t{256} << 10;

// The main window is a window to assistive technology too: Qt gives a plain QWidget the role
// of a client area (AT-SPI's "filler") even where it is a top-level window.
QAccessibleInterface* MainWindowAccessible(const QString& class_name, QObject* object) {
  if (class_name != QLatin1String(TKestrinHostWin::staticMetaObject.className())) return nullptr;
  auto* widget = qobject_cast<QWidget*>(object);
  return widget && widget->isWindow() ? new QAccessibleWidget(widget, QAccessible::Window)
                                      : nullptr;
}

// What a screen reader says for a control: its name and what it is for.
void Describe(QWidget* control, const QString& name, const QString& description) {
  control->setAccessibleName(name);
  control->setAccessibleDescription(description);
}

template <typename Control>
Control* Name(Control* control, const char* name) {
  control->setObjectName(QLatin1String(name));
  return control;
}

}  // namespace

TKestrinHostWin::TKestrinHostWin(QWidget* parent, Creation creation) : QWidget(parent) {
  static const bool accessible_installed = [] {
    QAccessible::installFactory(MainWindowAccessible);
    return true;
  }();
  (void)accessible_installed;
  setObjectName(QStringLiteral("KestrinHostWin"));
  setWindowTitle(QStringLiteral("kestrin host"));
  scale_ = DesktopScale();
  resize(ClientSize());
  move(kDesignPosition);

  // The labels' mnemonics (Alt+F, Alt+V) take the focus to their boxes; the texts read as the
  // captions "Function (filename):" and "Variables:".
  Label1 = Name(new QLabel(QStringLiteral("&Function (filename):"), this), "Label1");
  Label2 = Name(new QLabel(QStringLiteral("&Variables:"), this), "Label2");
  edFunction = Name(new QLineEdit(QStringLiteral("test_1"), this), "edFunction");
  edVars = Name(new QLineEdit(QStringLiteral("$x=1; $y=2; $z=3;"), this), "edVars");
  butStart = Name(new QPushButton(QStringLiteral("start"), this), "butStart");
  LogBox = Name(new LogMemo(this), "LogBox");
  StatusLine = Name(new QLabel(QStringLiteral("No run yet"), this), "StatusLine");
  // The status line takes the focus after the log, so that a keyboard reaches, selects and copies
  // it as a mouse does.
  StatusLine->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  StatusLine->setFocusPolicy(Qt::StrongFocus);
  LayOutControls();
  Label1->setBuddy(edFunction);
  Label2->setBuddy(edVars);
  DescribeControls();
  ApplyDesktopColours();
  // Qt's default of 32,767 characters would cut a longer variable line without a word.
  edVars->setMaxLength(std::numeric_limits<int>::max());

  // Tab goes in the order the eye reads, then to the status line; the function box has the first
  // focus.
  setTabOrder(edFunction, edVars);
  setTabOrder(edVars, butStart);
  setTabOrder(butStart, LogBox);
  setTabOrder(LogBox, StatusLine);
  edFunction->setFocus();

  anchors_ = new Anchoring(this);
  anchors_->Add(LogBox, akLeft | akTop | akRight | akBottom);
  anchors_->Add(StatusLine, akLeft | akRight | akBottom);
  anchors_->Add(edVars, akLeft | akTop | akRight);
  anchors_->Add(butStart, akTop | akRight);

  // The host binds the engine's notifications to its log lines.
  host_ = std::make_unique<FunctionHost>(*LogBox);
  connect(butStart, &QPushButton::clicked, this, [this] { butStartClick(); });
  // Enter on the focused button starts a run as Enter in the boxes does (Space presses it).
  for (const QKeySequence& keys : {QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter)}) {
    connect(new QShortcut(keys, butStart, nullptr, nullptr, Qt::WidgetShortcut),
            &QShortcut::activated, this, [this] { StartRunByKey(); });
  }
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
  function_history_ = new BoxHistory(*edFunction);
  variable_history_ = new BoxHistory(*edVars);
  CreateCommands();
  InstallLogMenu(*LogBox, commands_);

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

void TKestrinHostWin::ShowFirstFunction() {
  edFunction->setText(function_names_->FirstName());
}

QString TKestrinHostWin::FunctionToRun(const QString& typed) {
  const QString name = typed.trimmed();
  return name.endsWith(QLatin1String(".php")) ? name.chopped(4) : typed;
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
    // The window manager frames the window a moment after it is shown; Qt sends no event of
    // its own when the frame's size becomes known.
    frame_watch_ = new QTimer(this);
    frame_watch_->setInterval(kFrameWatchMs);
    int ticks = 0;
    connect(frame_watch_, &QTimer::timeout, this, [this, ticks]() mutable {
      if (++ticks > kFrameWatchTicks) frame_watch_->stop();
      FrameChanged();
    });
    frame_watch_->start();
  }
  QWidget::showEvent(event);
}

bool TKestrinHostWin::event(QEvent* event) {
  const bool handled = QWidget::event(event);
  // Qt passes this one to event() alone, not to changeEvent().
  if (event->type() == QEvent::ApplicationFontChange)
    RunReported(this, [this] { FollowDesktopFont(); });
  return handled;
}

void TKestrinHostWin::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // Setting the colours sends a palette change too; the second time they are already right,
  // and an unchanged palette sends nothing.
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) {
    ApplyDesktopColours();
  }
}

QString TKestrinHostWin::RunFileName(const RunRecord& run) {
  if (run.script_path.empty()) return QString::fromStdString(run.function_name);
  return QFileInfo(QString::fromStdString(run.script_path)).fileName();
}

QString TKestrinHostWin::RunStatus(const RunRecord& run) {
  const double ms = std::chrono::duration<double, std::milli>(run.duration).count();
  const QString time = ms < 10'000 ? QString::number(ms, 'f', 1) + QStringLiteral(" ms")
                                   : QString::number(ms / 1000, 'f', 1) + QStringLiteral(" s");
  const QString peak =
      QString::number(static_cast<double>(run.peak_memory) / (1024 * 1024), 'f', 1) +
      QStringLiteral(" MiB");
  QString ended = QStringLiteral("ended cleanly");
  if (run.failure) {
    ended = QStringLiteral("failed: ") + QString::fromStdString(*run.failure);
  } else if (!run.diagnostics.empty()) {
    ended = QStringLiteral("ended by a diagnostic");
  } else if (!run.executed) {
    ended = QStringLiteral("did not run");
  }
  return RunFileName(run) + QStringLiteral(" - ") + time + QStringLiteral(", peak memory ") + peak +
         QStringLiteral(", ") + ended;
}

void TKestrinHostWin::CreateCommands() {
  find_ = new LogFind(*this, *LogBox);
  const auto add = [this](const char* name, const QString& text, const QKeySequence& keys,
                          std::function<void()> handler) {
    auto* action = new QAction(text, this);
    action->setObjectName(QLatin1String(name));
    action->setShortcut(keys);
    action->setShortcutContext(Qt::WindowShortcut);
    addAction(action);
    connect(action, &QAction::triggered, this,
            [this, handler = std::move(handler)] { RunReported(this, handler); });
    commands_.push_back(action);
    return action;
  };
  add("actFind", QStringLiteral("&Find in the log..."), QKeySequence::Find,
      [this] { find_->Open(); });
  add("actFindNext", QStringLiteral("Find &next"), QKeySequence(Qt::Key_F3),
      [this] { find_->Next(false); });
  add("actFindPrevious", QStringLiteral("Find &previous"), QKeySequence(Qt::SHIFT | Qt::Key_F3),
      [this] { find_->Next(true); });
  save_output_ = add("actSaveOutput", QStringLiteral("Save &output of the last run as..."),
                     QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S), [this] { SaveOutput(); });
  save_output_->setEnabled(false);
  add("actOpenFolder", QStringLiteral("Open functions f&older"),
      QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_O), [this] { OpenFunctionsFolder(); });
  add("actEditFunction", QStringLiteral("&Edit function"), QKeySequence(Qt::CTRL | Qt::Key_E),
      [this] { EditFunction(); });
  add("actAbout", QStringLiteral("&About kestrin host"), QKeySequence(Qt::Key_F1),
      [this] { ShowAbout(); });
}

QString TKestrinHostWin::FunctionFile() const {
  return QString::fromStdString(PhpDir()) + FunctionToRun(edFunction->text()).trimmed() +
         QStringLiteral(".php");
}

void TKestrinHostWin::OpenFunctionsFolder() {
  const QString folder = QString::fromStdString(PhpDir());
  if (!QDesktopServices::openUrl(QUrl::fromLocalFile(folder))) {
    ReportFailure(this, ("Cannot open the functions folder " + folder).toUtf8().toStdString());
  }
}

void TKestrinHostWin::EditFunction() {
  const QString file = FunctionFile();
  if (!QFileInfo(file).isFile()) {
    ReportFailure(this, ("There is no function file " + file).toUtf8().toStdString());
  } else if (!QDesktopServices::openUrl(QUrl::fromLocalFile(file))) {
    ReportFailure(this, ("Cannot open " + file + " in an editor").toUtf8().toStdString());
  }
}

void TKestrinHostWin::SaveOutput() {
  const RunRecord& run = host_->LastRun();
  if (!run.executed || host_->RunInProgress()) return;
  const QString file_name = AskForSaveFile(this, QStringLiteral("Save output of the last run as"),
                                           QStringLiteral("output.txt"));
  if (file_name.isEmpty()) return;
  // Streamed from where the output lies: one kept on disk may be far larger than memory.
  const RunOutput& output = host_->LastRun().output;
  SaveFile(
      this, file_name,
      [&output](const std::function<void(std::string_view)>& write) { output.ReadInPieces(write); },
      QStringLiteral("the output"));
}

QString TKestrinHostWin::AboutText() const {
  // The runtime's version as the runner beside the window reports it: the window's own runtime
  // runs in the engine process.
  QProcess runner;
  runner.start(QString::fromStdString(AppDir()) + QStringLiteral("kestrin_run"),
               {QStringLiteral("--version")});
  QString runtime = QStringLiteral("unknown");
  if (runner.waitForFinished(5000) && runner.exitCode() == 0) {
    const QStringList lines = QString::fromUtf8(runner.readAllStandardOutput()).split(u'\n');
    if (lines.size() > 1 && !lines[1].isEmpty()) runtime = lines[1];
  }
  return QStringLiteral(
             "kestrin host %1\nRuns PHP functions, each in a process of its own.\n\n"
             "PHP runtime: %2\nQt %3")
      .arg(QStringLiteral(KESTRIN_VERSION), runtime, QString::fromLatin1(qVersion()));
}

void TKestrinHostWin::ShowAbout() {
  auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("About kestrin host"),
                              AboutText(), QMessageBox::Ok, this);
  box->setObjectName(QStringLiteral("AboutBox"));
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

void TKestrinHostWin::DescribeControls() {
  Describe(this, QStringLiteral("kestrin host"), QStringLiteral("Runs PHP functions"));
  Describe(edFunction, QStringLiteral("Function (filename)"),
           QStringLiteral("The function to run: the name of a PHP file in the functions "
                          "folder, without .php"));
  Describe(edVars, QStringLiteral("Variables"),
           QStringLiteral("The variables passed to the function, as in $x=1; $y=2;"));
  Describe(butStart, QStringLiteral("start"),
           QStringLiteral("Runs the function with the variables; while a run is on, stops it"));
  // The status line is read as its text, which changes with each run.
  StatusLine->setAccessibleDescription(QStringLiteral(
      "The last run: its function file, how long it took, its peak memory and how it ended"));
  Describe(LogBox, QStringLiteral("Run log"),
           QStringLiteral("What each run was passed, what it printed and its result"));
}

bool TKestrinHostWin::IsErrorEntry(std::string_view entry) {
  if (entry.starts_with("  x: ")) return true;
  // A diagnostic: "phpEngine: MESSAGE at line N", its message of one line or of several (an
  // uncaught exception's, with its stack trace).
  if (!entry.starts_with("phpEngine: ")) return false;
  std::size_t digits = entry.size();
  while (digits > 0 && entry[digits - 1] >= '0' && entry[digits - 1] <= '9') --digits;
  return digits < entry.size() && entry.substr(0, digits).ends_with(" at line ");
}

QColor TKestrinHostWin::ErrorColour(const QPalette& palette) {
  // Red, as light or dark as the palette's text, so that it reads on the same background.
  const bool dark_text = palette.color(QPalette::Text).lightnessF() < 0.5;
  return QColor::fromHslF(0, 0.9f, dark_text ? 0.38f : 0.72f);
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
  LogBox->SetErrorEntries(IsErrorEntry, ErrorColour(LogBox->palette()));
}

void TKestrinHostWin::PlaceOnScreen() {
  // The window's frame is known once it has a platform window, and on X11 only once the window
  // manager has framed the window: until then it counts as none, and the window is placed
  // again when it comes (FrameChanged).
  const QMargins frame = windowHandle() ? windowHandle()->frameMargins() : QMargins();
  placed_with_frame_ = frame;
  QScreen* target = QGuiApplication::screenAt(kDesignPosition);
  if (!target) target = screen();
  if (!target) return;
  const QRect wanted(kDesignPosition, ClientSize().grownBy(frame));
  const QRect placed = FitIntoArea(target->availableGeometry(), wanted);
  if (placed == wanted && frameGeometry().topLeft() == kDesignPosition) return;
  move(placed.topLeft());
  resize(placed.size().shrunkBy(frame).expandedTo(minimumSize()));
}

void TKestrinHostWin::FrameChanged() {
  // Until the window, framed, lies where it was placed with that frame: a window manager that
  // is still framing it may take a move as the client's rather than the frame's.
  if (frame_placed_ || !windowHandle() || !screen()) return;
  const QMargins frame = windowHandle()->frameMargins();
  if (frame.isNull()) return;
  if (frame == placed_with_frame_ && screen()->availableGeometry().contains(frameGeometry())) {
    frame_placed_ = true;
    frame_watch_->stop();
    return;
  }
  PlaceOnScreen();
}

void TKestrinHostWin::LayOutControls() {
  // The design's places and sizes, grown with the desktop's font; the labels as wide and high
  // as their text.
  const auto at = [this](int left, int top, int width, int height) {
    return QRect(qRound(left * scale_), qRound(top * scale_), qRound(width * scale_),
                 qRound(height * scale_));
  };
  setFont(WindowFont(scale_));
  LogBox->setFont(LogFont(scale_));
  Label1->move(at(8, 8, 0, 0).topLeft());
  Label2->move(at(136, 8, 0, 0).topLeft());
  for (QLabel* label : {Label1, Label2}) label->adjustSize();
  edFunction->setGeometry(at(8, 24, 121, 21));
  edVars->setGeometry(at(136, 24, 393, 21));
  butStart->setGeometry(at(538, 20, 78, 25));
  // The log gives the status line below it the bottom 20 pixels of the design's.
  LogBox->setGeometry(at(8, 56, 610, 445));
  StatusLine->setGeometry(at(8, 505, 610, 17));
  setMinimumSize(MinimumClientSize());
}

void TKestrinHostWin::FollowDesktopFont() {
  const qreal scale = DesktopScale();
  if (scale == scale_) return;
  // The layout anew at the design's size in the new measure, kept on the screen.
  scale_ = scale;
  setMinimumSize(0, 0);
  resize(ClientSize());
  LayOutControls();
  anchors_->Remeasure();
  PlaceOnScreen();
}

QSize TKestrinHostWin::ClientSize() const {
  return (QSizeF(kDesignClientSize) * scale_).toSize();
}

QSize TKestrinHostWin::LeastUsableSize(const QWidget& control) {
  // An edit box shows a variable line such as the default one whole; the log a line of 40
  // characters beside its scroll bar, and five lines.
  const QFontMetrics metrics(control.font());
  const int average = metrics.averageCharWidth();
  const QSize hint = control.minimumSizeHint();
  if (const auto* pane = qobject_cast<const QPlainTextEdit*>(&control)) {
    const int frame =
        2 * pane->frameWidth() + 2 * static_cast<int>(pane->document()->documentMargin());
    const int bar = pane->verticalScrollBar()->sizeHint().width();
    return hint.expandedTo(QSize(40 * average + bar + frame, 5 * metrics.lineSpacing() + frame));
  }
  // A line edit's text margins and frame, as its own size hint counts them for its 17
  // characters.
  const int chrome = control.sizeHint().width() - 17 * metrics.horizontalAdvance(u'x');
  return hint.expandedTo(QSize(24 * average + std::max(0, chrome), hint.height()));
}

QSize TKestrinHostWin::MinimumClientSize() const {
  // The button keeps its distance to the right edge: it must stay right of the controls that
  // stay where they are. The stretching controls keep their distances to the edges, and their
  // least usable sizes.
  const QSize design = ClientSize();
  const int button_to_edge = design.width() - butStart->x();
  int fixed_right = 0;
  for (const QWidget* control : std::initializer_list<const QWidget*>{Label1, Label2, edFunction}) {
    fixed_right = std::max(fixed_right, control->geometry().right() + 1);
  }
  int width = fixed_right + button_to_edge;
  for (const QWidget* control : std::initializer_list<const QWidget*>{edVars, LogBox}) {
    width = std::max(width, design.width() - control->width() + LeastUsableSize(*control).width());
  }
  // Below the edit boxes only LogBox, which starts at a fixed top.
  const int height = design.height() - LogBox->height() + LeastUsableSize(*LogBox).height();
  return QSize(width, height);
}

void TKestrinHostWin::FormCreate() {
  host_->Start();
}

void TKestrinHostWin::RememberIn(QSettings* settings) {
  settings_ = settings;
  if (!settings_) return;
  function_history_->SetEntries(settings_->value(kFunctionHistoryKey).toStringList());
  variable_history_->SetEntries(settings_->value(kVariableHistoryKey).toStringList());
  if (settings_->contains(kFunctionKey))
    edFunction->setText(settings_->value(kFunctionKey).toString());
  if (settings_->contains(kVariablesKey))
    edVars->setText(settings_->value(kVariablesKey).toString());
  // A size and place kept from before take the design's; Qt moves them onto a screen that
  // changed meanwhile.
  if (restoreGeometry(settings_->value(kGeometryKey).toByteArray())) {
    placed_ = true;
    frame_placed_ = true;
  }
}

void TKestrinHostWin::SaveSettings() {
  if (!settings_) return;
  settings_->setValue(kGeometryKey, saveGeometry());
  settings_->setValue(kFunctionKey, edFunction->text());
  settings_->setValue(kVariablesKey, edVars->text());
  settings_->setValue(kFunctionHistoryKey, function_history_->Entries());
  settings_->setValue(kVariableHistoryKey, variable_history_->Entries());
  settings_->sync();
}

void TKestrinHostWin::FormDestroy() {
  SaveSettings();
  destroyed_ = true;
  host_->Stop();
  LogBox->HoldUpdates(false);
}

void TKestrinHostWin::butStartClick() {
  if (host_->RunInProgress()) {
    StopRun();
    return;
  }
  function_history_->Add(edFunction->text());
  variable_history_->Add(edVars->text());
  // The run's lines show together at its end, or a frame after each while it goes on.
  LogBox->HoldUpdates(true);
  RunReported(this, [this] {
    const QByteArray function_name = FunctionToRun(edFunction->text()).toUtf8();
    const QByteArray variable_line = edVars->text().toUtf8();
    host_->BeginRun(std::string_view(function_name.data(), function_name.size()),
                    std::string_view(variable_line.data(), variable_line.size()));
    // A run that ends within half a frame shows whole in one paint; a longer one goes on
    // while the window does.
    host_->PHPEngine().WaitRun(kQuickRunMs);
  });
  if (host_->RunInProgress()) {
    SetButtonText(QStringLiteral("stop"));
    StatusLine->setText(QStringLiteral("Running ") + RunFileName(host_->LastRun()) +
                        QStringLiteral(" ..."));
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
  SetButtonText(QStringLiteral("start"));
  save_output_->setEnabled(host_->LastRun().executed);
  StatusLine->setText(RunStatus(host_->LastRun()));
  // Not from inside the engine's pump that raised the run's end.
  if (close_pending_) QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
  close_pending_ = false;
  // Its last lines now, not a frame later; raised from inside the engine, which a failure to
  // show them must not reach.
  RunReported(this, [this] { LogBox->HoldUpdates(false); });
}

void TKestrinHostWin::SetButtonText(const QString& text) {
  butStart->setText(text);
  butStart->setAccessibleName(text);
}

void TKestrinHostWin::StopRun() {
  // A stop signal's own name for the script's interrupt line.
  const int signal_number = StopSignalTaken();
  host_->StopRun(signal_number != 0 ? signal_number : SIGTERM);
}

}  // namespace kestrin
