// The log pane offscreen, in the window at its default size. Prints, each measured in this run:
// the cost per one-line entry late against early once the cap is in force, and against Qt's
// own capped log; an entry of 200,000 lines against one of its last 1,000; an entry of 2 MB
// without line breaks; the whole default run behind "start", isolated, from the click to its
// last line in the pane, against the same run in process into a pane of its own (target at most
// 1.5x) and against the same run in kestrin_run; the same click until its last line is in the
// pane against the same run in kestrin_run --isolate (target at most 3x); and runs printing
// 50 MB in lines and a 20 MB line, against kestrin_run. Exits with 1 when a figure misses its
// target.

#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "error_report.h"
#include "figures.h"
#include "interleaved.h"
#include "kestrin_host_main.h"
#include "log_memo.h"
#include "run_quietly.h"

namespace {

using Clock = std::chrono::steady_clock;
using kestrin::bench::Median;

constexpr int kRepeats = 5;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The least of kRepeats measurements: the one least disturbed by the rest of the machine.
double Least(const std::function<double()>& measure) {
  double least = measure();
  for (int i = 1; i < kRepeats; ++i) least = std::min(least, measure());
  return least;
}

// Set by every figure that misses its target, or could not be measured: the exit status.
bool missed = false;

const char* Verdict(double ratio, double target) {
  if (ratio <= target) return "met";
  missed = true;
  return "MISSED";
}

std::string Entry(int index) {
  return "entry " + std::to_string(index) + ": a line of the run log";
}

std::string LinesEntry(int first, int count) {
  std::string text;
  for (int i = first; i < first + count; ++i) {
    text += "line " + std::to_string(i);
    if (i + 1 < first + count) text += '\n';
  }
  return text;
}

std::string WordsWithoutBreaks(std::size_t bytes) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> word_length(1, 12);
  std::uniform_int_distribution<int> letter('a', 'z');
  std::string text;
  text.reserve(bytes);
  while (text.size() < bytes) {
    if (!text.empty()) text += ' ';
    for (int i = word_length(rng); i > 0; --i) text += static_cast<char>(letter(rng));
  }
  text.resize(bytes);
  return text;
}

class Bench {
 public:
  Bench() {
    window_.show();
    QApplication::processEvents();
  }

  void Describe() {
    std::printf("pane: LogBox offscreen, %dx%d, viewport %d px wide; PHP runtime %s\n",
                pane().width(), pane().height(), pane().viewport()->width(),
                window_.PHPEngine().EngineActive() ? "running" : "NOT running");
  }

  // 100,000 one-line entries: late against early after the cap, and against Qt's capped log.
  void OneLineEntries() {
    constexpr int kEntries = 100000, kEarly = 1000, kLate = 10000;
    double early = 1e9, late = 1e9;
    for (int repeat = 0; repeat < kRepeats; ++repeat) {
      pane().clear();
      QApplication::processEvents();
      for (int i = 0; i < 1000; ++i) window_.AddLog(Entry(i));
      early = std::min(early, Time([&] {
                         for (int i = 1000; i < 1000 + kEarly; ++i) window_.AddLog(Entry(i));
                       }));
      for (int i = 1000 + kEarly; i < kEntries - kLate; ++i) window_.AddLog(Entry(i));
      late = std::min(late, Time([&] {
                        for (int i = kEntries - kLate; i < kEntries; ++i) window_.AddLog(Entry(i));
                      }));
    }
    const double early_each = early / kEarly, late_each = late / kLate;

    QPlainTextEdit qt_log;
    qt_log.setFont(pane().font());
    qt_log.setLineWrapMode(pane().lineWrapMode());
    qt_log.setWordWrapMode(pane().wordWrapMode());
    qt_log.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    qt_log.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    qt_log.setUndoRedoEnabled(false);
    qt_log.setMaximumBlockCount(1000);
    qt_log.resize(pane().size());
    qt_log.show();
    QApplication::processEvents();
    const double qt_late = Least([&] {
      qt_log.clear();
      for (int i = 0; i < kEntries - kLate; ++i) {
        const std::string entry = Entry(i);
        qt_log.appendPlainText(QString::fromUtf8(entry.data(), qsizetype(entry.size())));
      }
      return Time([&] {
        for (int i = kEntries - kLate; i < kEntries; ++i) {
          const std::string entry = Entry(i);
          qt_log.appendPlainText(QString::fromUtf8(entry.data(), qsizetype(entry.size())));
        }
      });
    });
    const double qt_each = qt_late / kLate;

    const double growth = late_each / early_each;
    std::printf(
        "one-line entries, cap in force: the last 10,000 of 100,000 %.2f us each, the "
        "first 1,000 after the cap %.2f us: %.2f (target at most 1.2: %s)\n",
        late_each * 1e6, early_each * 1e6, growth, Verdict(growth, 1.2));
    const double against_qt = late_each / qt_each;
    std::printf(
        "one-line entries against QPlainTextEdit with setMaximumBlockCount(1000): "
        "%.2f us against %.2f us each: %.2f (target at most 1.5: %s)\n",
        late_each * 1e6, qt_each * 1e6, against_qt, Verdict(against_qt, 1.5));
  }

  // One entry of 200,000 lines into a full pane, against one of its last 1,000 lines.
  void ManyLinesEntry() {
    const std::string all = LinesEntry(0, 200000);
    const std::string tail = LinesEntry(199000, 1000);
    const double big = Least([&] { return IntoFullPane(all); });
    const std::string kept = pane().toPlainText().toStdString();
    const double small = Least([&] { return IntoFullPane(tail); });
    const bool same = kept == pane().toPlainText().toStdString();
    if (!same) missed = true;
    const double ratio = big / small;
    std::printf(
        "an entry of 200,000 lines into a full pane %.1f ms, one of its last 1,000 "
        "lines %.1f ms: %.2f (target at most 3: %s)%s\n",
        big * 1e3, small * 1e3, ratio, Verdict(ratio, 3.0), same ? "" : "; the panes DIFFER");
  }

  // 2 MB without a line break: thousands of display lines, one paragraph; then one-line
  // entries, which cut that paragraph at the front one line at a time.
  void LongParagraph() {
    const std::string words = WordsWithoutBreaks(2 << 20);
    const std::string one_word(2 << 20, 'x');
    const double with_spaces = Least([&] { return IntoFullPane(words); });
    const int kept = pane().LineCount();
    constexpr int kShown = 100, kAfter = 900;
    const double shown = Time([&] {
                           for (int i = 0; i < kShown; ++i) window_.AddLog(Entry(i));
                         }) /
                         kShown;
    const double after = Time([&] {
                           for (int i = kShown; i < kShown + kAfter; ++i) window_.AddLog(Entry(i));
                         }) /
                         kAfter;
    const double without_spaces = Least([&] { return IntoFullPane(one_word); });
    std::printf(
        "an entry of 2 MB without line breaks into a full pane: %.1f ms (words), "
        "%.1f ms (no blanks); %d lines kept\n",
        with_spaces * 1e3, without_spaces * 1e3, kept);
    std::printf(
        "one-line entries after the 2 MB of words: %.0f us each while the paragraph is "
        "on screen (the first %d), %.0f us each after (%d)\n",
        shown * 1e6, kShown, after * 1e6, kAfter);
  }

  // A run that prints much, behind "start", against the same run in kestrin_run: rounds of
  // both in turn, the median of each. In the window, from the click to the pane painted.
  void BigOutput(const char* what, const char* variables, int rounds) {
    window_.SetPhpDir(KESTRIN_BENCH_PHP_DIR);
    window_.edFunction->setText("printed_lines");
    window_.edVars->setText(variables);
    std::vector<double> in_window, in_runner;
    int status = 0;
    for (int round = 0; round < rounds; ++round) {
      in_runner.push_back(Time([&] {
        status |= kestrin::bench::RunQuietly(
            {KESTRIN_RUN_PATH, "--php-dir", KESTRIN_BENCH_PHP_DIR, "printed_lines", variables});
      }));
      pane().clear();
      for (int i = 0; i < 1000; ++i) window_.AddLog(Entry(i));
      QApplication::processEvents();
      in_window.push_back(Time([&] {
        ClickAndWait();
        pane().viewport()->repaint();
      }));
    }
    if (status != 0) {
      std::printf("%s: kestrin_run failed (status %d): no figure\n", what, status);
      missed = true;
      return;
    }
    const double window_time = Median(in_window), runner_time = Median(in_runner);
    const double ratio = window_time / runner_time;
    std::printf(
        "%s: from the click to the pane painted %.0f ms, kestrin_run (a process, output to "
        "/dev/null) %.0f ms: %.2fx (target at most 8x: %s)\n",
        what, window_time * 1e3, runner_time * 1e3, ratio, Verdict(ratio, 8.0));
  }

  // The default run behind "start", isolated, from the click until its last line is painted in
  // the pane, as a user clicks: with the window idle before, so that the engine process has its
  // spare child ready. Against the same run in process into a pane of the same kind and size,
  // and against the same run in kestrin_run.
  void DefaultRun() {
    constexpr int kRuns = 1000, kClicks = 300;
    const auto click_and_wait = [&] {
      ClickAndWait();
      QApplication::processEvents();  // and painted
    };
    pane().clear();
    for (int i = 0; i < 100; ++i) click_and_wait();  // the cap in force
    std::vector<double> clicks;
    for (int i = 0; i < kClicks; ++i) {
      const Clock::time_point idle = Clock::now();
      while (SecondsSince(idle) < 0.01) QApplication::processEvents();
      clicks.push_back(Time(click_and_wait));
    }
    const double window_each = Median(clicks);

    kestrin::LogMemo in_process_pane;
    in_process_pane.setFont(pane().font());
    in_process_pane.resize(pane().size());
    in_process_pane.show();
    kestrin::FunctionHost in_process(in_process_pane);
    in_process.Start();
    in_process.SetPhpDir(window_.PhpDir());
    for (int i = 0; i < 100; ++i) in_process.Run("test_1", "$x=1; $y=2; $z=3;");
    std::vector<double> runs;
    for (int i = 0; i < kClicks; ++i) {
      const Clock::time_point idle = Clock::now();
      while (SecondsSince(idle) < 0.01) QApplication::processEvents();
      runs.push_back(Time([&] {
        in_process.Run("test_1", "$x=1; $y=2; $z=3;");
        QApplication::processEvents();  // and painted
      }));
    }
    const double in_process_each = Median(runs);
    const std::string last_line = pane().document()->lastBlock().text().toStdString();
    in_process.Stop();
    const double isolated_ratio = window_each / in_process_each;
    std::printf(
        "default run (test_1, \"$x=1; $y=2; $z=3;\"), the click to its last line painted in "
        "the pane (\"%s\"), median of %d clicks: isolated in the window %.1f us, in process into a "
        "pane "
        "of its own %.1f us: %.2fx (target at most 1.5x: %s)\n",
        last_line.c_str(), kClicks, window_each * 1e6, in_process_each * 1e6, isolated_ratio,
        Verdict(isolated_ratio, 1.5));

    int status = 0;
    const double runner_many = Least([&] {
      return Time([&] {
        status |= kestrin::bench::RunQuietly({KESTRIN_RUN_PATH, "--repeat", std::to_string(kRuns)});
      });
    });
    const double runner_none = Least([&] {
      return Time([&] {
        status |= kestrin::bench::RunQuietly({KESTRIN_RUN_PATH, "--repeat", "0"});
      });
    });
    if (status != 0) {
      std::printf("default run: kestrin_run failed (status %d): no figure\n", status);
      missed = true;
      return;
    }
    const double runner_each = (runner_many - runner_none) / kRuns;
    std::printf(
        "default run: isolated in the window %.1f us, in kestrin_run %.1f us (its --repeat %d "
        "less --repeat 0, output to /dev/null): %.2fx\n",
        window_each * 1e6, runner_each * 1e6, kRuns, window_each / runner_each);
  }

  // The default run behind "start", from the click until its last line is in the pane, against
  // the same run isolated as the window's in kestrin_run --isolate: rounds of clicks and of
  // runner processes in turn, the median of each round's ratio.
  void DefaultRunAgainstRunner() {
    constexpr int kRounds = 9, kClicksPerRound = 31;
    constexpr long kRunnerRuns = 200;
    const kestrin::bench::Command isolated_runner = [](long runs) {
      return std::vector<std::string>{KESTRIN_RUN_PATH, "--isolate", "--repeat",
                                      std::to_string(runs)};
    };
    window_.SetPhpDir(window_.AppDir() + "php/");
    window_.edFunction->setText("test_1");
    window_.edVars->setText("$x=1; $y=2; $z=3;");
    pane().clear();
    for (int i = 0; i < 100; ++i) ClickAndWait();  // the cap in force
    kestrin::bench::Seconds(isolated_runner, 1);   // warm
    std::vector<double> in_window, in_runner, ratios;
    bool last_line_in_pane = true;
    for (int round = 0; round < kRounds; ++round) {
      std::vector<double> clicks;
      for (int i = 0; i < kClicksPerRound; ++i) {
        const Clock::time_point idle = Clock::now();
        while (SecondsSince(idle) < 0.01) QApplication::processEvents();
        clicks.push_back(Time([&] { ClickAndWait(); }));
        last_line_in_pane = last_line_in_pane &&
                            pane().document()->lastBlock().text() == QLatin1String("  ... -> 6");
      }
      const std::optional<double> runner = kestrin::bench::TimePerRun(isolated_runner, kRunnerRuns);
      if (!runner) {
        std::printf("default run: kestrin_run --isolate failed: no figure\n");
        missed = true;
        return;
      }
      in_window.push_back(Median(clicks));
      in_runner.push_back(*runner);
      ratios.push_back(in_window.back() / *runner);
    }
    if (!last_line_in_pane) missed = true;
    const double ratio = Median(ratios);
    std::printf(
        "default run, the click to its last line in the pane: in the window %.1f us (median of "
        "%d clicks a round), in kestrin_run --isolate %.1f us (its --repeat %ld less --repeat 1, "
        "output to /dev/null), medians of %d rounds in turn: %.2fx (target at most 3x: %s)%s\n",
        Median(in_window) * 1e6, kClicksPerRound, Median(in_runner) * 1e6, kRunnerRuns + 1, kRounds,
        ratio, Verdict(ratio, 3.0),
        last_line_in_pane ? "" : "; the last line was NOT in the pane after a click");
  }

 private:
  kestrin::LogMemo& pane() { return *window_.LogBox; }

  // A click on "start", then the events until the run's last line is written (the button reads
  // "stop" until then).
  void ClickAndWait() {
    window_.butStart->click();
    while (window_.butStart->text() != QLatin1String("start")) {
      QApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
  }

  static double Time(const std::function<void()>& body) {
    const Clock::time_point start = Clock::now();
    body();
    return SecondsSince(start);
  }

  double IntoFullPane(const std::string& entry) {
    pane().clear();
    for (int i = 0; i < 1000; ++i) window_.AddLog(Entry(i));
    QApplication::processEvents();
    return Time([&] { window_.AddLog(entry); });
  }

  kestrin::TKestrinHostWin window_;
};

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication application(argc, argv);
  // A report must not wait for a click here.
  kestrin::SetErrorReportBox([](QWidget*, const QString& caption, const QString& text) {
    std::fprintf(stderr, "%s: %s\n", qPrintable(caption), qPrintable(text));
  });
  // Names on the command line pick figures: lines, many-lines, paragraph, run, big-output
  // (default: all). Exits with 1 when a figure misses its target.
  const QStringList picked = application.arguments().mid(1);
  const auto wanted = [&](const char* name) { return picked.isEmpty() || picked.contains(name); };
  Bench bench;
  bench.Describe();
  if (wanted("lines")) bench.OneLineEntries();
  if (wanted("many-lines")) bench.ManyLinesEntry();
  if (wanted("paragraph")) bench.LongParagraph();
  if (wanted("run")) {
    bench.DefaultRun();
    bench.DefaultRunAgainstRunner();
  }
  if (wanted("big-output")) {
    bench.BigOutput("500,000 lines of 100 characters (50 MB)", "$lines=500000; $width=100", 7);
    bench.BigOutput("one line of 20 MB", "$lines=1; $width=20000000", 7);
  }
  return missed ? 1 : 0;
}
