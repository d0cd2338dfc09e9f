// The log pane offscreen, in the window at its default size. Prints, each measured in this run:
// the cost per one-line entry late against early once the cap is in force, and against Qt's
// own capped log; an entry of 200,000 lines against one of its last 1,000; an entry of 2 MB
// without line breaks; the whole default run behind "start", isolated, from the click to its
// last line in the pane, against the same run in process into a pane of its own (target at most
// 1.5x) and against the same run in kestrin_run; the same click until its last line is in the
// pane against the same run in kestrin_run --isolate (target at most 3x); and runs printing
// 50 MB in lines and a 20 MB line, against kestrin_run. Every time is taken in wall time and in
// CPU time of the whole process tree (this process, the engine process and the runs' children);
// each target says which its verdict is on. Exits with 1 when a figure misses its target.

#include <QApplication>
#include <QEventLoop>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTimer>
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
#include "tree_cpu.h"

namespace {

using Clock = std::chrono::steady_clock;
using kestrin::bench::Cost;
using kestrin::bench::Median;
using On = kestrin::bench::Figures::On;

constexpr int kRepeats = 5;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The least of kRepeats measurements, each measure on its own: the one least disturbed by the
// rest of the machine.
Cost LeastOf(const std::vector<Cost>& costs) {
  Cost least = costs.front();
  for (const Cost& cost : costs) {
    least = {std::min(least.wall, cost.wall), std::min(least.cpu, cost.cpu)};
  }
  return least;
}

Cost Least(const std::function<Cost()>& measure) {
  std::vector<Cost> costs;
  for (int i = 0; i < kRepeats; ++i) costs.push_back(measure());
  return LeastOf(costs);
}

Cost Each(const Cost& cost, double count) {
  return {cost.wall / count, cost.cpu / count};
}

// Set by every figure that misses its target, or could not be measured: the exit status.
bool missed = false;

// A ratio in both measures, judged on the one the target names.
std::string Judged(On on, double cpu, double wall, double target) {
  const bool met = (on == On::kCpu ? cpu : wall) <= target;
  if (!met) missed = true;
  char text[160];
  std::snprintf(text, sizeof text, "%.2f CPU, %.2f wall (target at most %g in %s: %s)", cpu, wall,
                target, on == On::kCpu ? "CPU time" : "wall time", met ? "met" : "MISSED");
  return text;
}

std::string Judged(On on, const Cost& a, const Cost& b, double target) {
  return Judged(on, a.cpu / b.cpu, a.wall / b.wall, target);
}

// Waits with the events served, without spinning: as the window idles between a user's clicks.
void Idle(int milliseconds) {
  QEventLoop loop;
  QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
  loop.exec();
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
    std::vector<Cost> earlies, lates;
    for (int repeat = 0; repeat < kRepeats; ++repeat) {
      pane().clear();
      QApplication::processEvents();
      for (int i = 0; i < 1000; ++i) window_.AddLog(Entry(i));
      earlies.push_back(Time([&] {
        for (int i = 1000; i < 1000 + kEarly; ++i) window_.AddLog(Entry(i));
      }));
      for (int i = 1000 + kEarly; i < kEntries - kLate; ++i) window_.AddLog(Entry(i));
      lates.push_back(Time([&] {
        for (int i = kEntries - kLate; i < kEntries; ++i) window_.AddLog(Entry(i));
      }));
    }
    const Cost early_each = Each(LeastOf(earlies), kEarly);
    const Cost late_each = Each(LeastOf(lates), kLate);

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
    const Cost qt_late = Least([&] {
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
    const Cost qt_each = Each(qt_late, kLate);

    std::printf(
        "one-line entries, cap in force: the last 10,000 of 100,000 %.2f us CPU (%.2f wall) each, "
        "the first 1,000 after the cap %.2f us (%.2f): %s\n",
        late_each.cpu * 1e6, late_each.wall * 1e6, early_each.cpu * 1e6, early_each.wall * 1e6,
        Judged(On::kCpu, late_each, early_each, 1.2).c_str());
    std::printf(
        "one-line entries against QPlainTextEdit with setMaximumBlockCount(1000): "
        "%.2f us CPU (%.2f wall) against %.2f us (%.2f) each: %s\n",
        late_each.cpu * 1e6, late_each.wall * 1e6, qt_each.cpu * 1e6, qt_each.wall * 1e6,
        Judged(On::kCpu, late_each, qt_each, 1.5).c_str());
  }

  // One entry of 200,000 lines into a full pane, against one of its last 1,000 lines.
  void ManyLinesEntry() {
    const std::string all = LinesEntry(0, 200000);
    const std::string tail = LinesEntry(199000, 1000);
    const Cost big = Least([&] { return IntoFullPane(all); });
    const std::string kept = pane().toPlainText().toStdString();
    const Cost small = Least([&] { return IntoFullPane(tail); });
    const bool same = kept == pane().toPlainText().toStdString();
    if (!same) missed = true;
    std::printf(
        "an entry of 200,000 lines into a full pane %.1f ms CPU (%.1f wall), one of its last 1,000 "
        "lines %.1f ms (%.1f): %s%s\n",
        big.cpu * 1e3, big.wall * 1e3, small.cpu * 1e3, small.wall * 1e3,
        Judged(On::kCpu, big, small, 3.0).c_str(), same ? "" : "; the panes DIFFER");
  }

  // 2 MB without a line break: thousands of display lines, one paragraph; then one-line
  // entries, which cut that paragraph at the front one line at a time.
  void LongParagraph() {
    const std::string words = WordsWithoutBreaks(2 << 20);
    const std::string one_word(2 << 20, 'x');
    const Cost with_spaces = Least([&] { return IntoFullPane(words); });
    const int kept = pane().LineCount();
    constexpr int kShown = 100, kAfter = 900;
    const Cost shown = Each(Time([&] {
                              for (int i = 0; i < kShown; ++i) window_.AddLog(Entry(i));
                            }),
                            kShown);
    const Cost after = Each(Time([&] {
                              for (int i = kShown; i < kShown + kAfter; ++i)
                                window_.AddLog(Entry(i));
                            }),
                            kAfter);
    const Cost without_spaces = Least([&] { return IntoFullPane(one_word); });
    std::printf(
        "an entry of 2 MB without line breaks into a full pane: %.1f ms CPU (%.1f wall) (words), "
        "%.1f ms (%.1f) (no blanks); %d lines kept\n",
        with_spaces.cpu * 1e3, with_spaces.wall * 1e3, without_spaces.cpu * 1e3,
        without_spaces.wall * 1e3, kept);
    std::printf(
        "one-line entries after the 2 MB of words: %.0f us CPU (%.0f wall) each while the "
        "paragraph is on screen (the first %d), %.0f us (%.0f) each after (%d)\n",
        shown.cpu * 1e6, shown.wall * 1e6, kShown, after.cpu * 1e6, after.wall * 1e6, kAfter);
  }

  // A run that prints much, behind "start", against the same run in kestrin_run: rounds of
  // both in turn, the median of each. In the window, from the click to the pane painted.
  void BigOutput(const char* what, const char* variables, int rounds) {
    window_.SetPhpDir(KESTRIN_BENCH_PHP_DIR);
    window_.edFunction->setText("printed_lines");
    window_.edVars->setText(variables);
    std::vector<double> in_window, in_runner, window_cpu, runner_cpu;
    int status = 0;
    for (int round = 0; round < rounds; ++round) {
      const Cost runner = Time([&] {
        status |= kestrin::bench::RunQuietly(
            {KESTRIN_RUN_PATH, "--php-dir", KESTRIN_BENCH_PHP_DIR, "printed_lines", variables});
      });
      pane().clear();
      for (int i = 0; i < 1000; ++i) window_.AddLog(Entry(i));
      QApplication::processEvents();
      const Cost window = Time([&] {
        ClickAndWait();
        pane().viewport()->repaint();
      });
      in_runner.push_back(runner.wall);
      runner_cpu.push_back(runner.cpu);
      in_window.push_back(window.wall);
      window_cpu.push_back(window.cpu);
    }
    if (status != 0) {
      std::printf("%s: kestrin_run failed (status %d): no figure\n", what, status);
      missed = true;
      return;
    }
    const Cost window{Median(in_window), Median(window_cpu)};
    const Cost runner{Median(in_runner), Median(runner_cpu)};
    std::printf(
        "%s: from the click to the pane painted %.0f ms wall (%.0f CPU), kestrin_run (a process, "
        "output to /dev/null) %.0f ms (%.0f): %s\n",
        what, window.wall * 1e3, window.cpu * 1e3, runner.wall * 1e3, runner.cpu * 1e3,
        Judged(On::kWall, window, runner, 8.0).c_str());
  }

  // The default run behind "start", isolated, from the click until its last line is painted in
  // the pane, as a user clicks: with the window idle before, so that the engine process has its
  // spare child ready. Against the same run in process into a pane of the same kind and size,
  // and against the same run in kestrin_run. Wall time per click is the median of the clicks;
  // CPU time per click is that of the whole batch, idle waits included (where the engine process
  // readies its next spare), over the clicks, less what the same waits cost with no click.
  void DefaultRun() {
    constexpr int kRuns = 1000, kClicks = 300;
    const auto click_and_wait = [&] {
      ClickAndWait();
      QApplication::processEvents();  // and painted
    };
    pane().clear();
    for (int i = 0; i < 100; ++i) click_and_wait();  // the cap in force
    const double idle_cpu = IdleCpuEach(kClicks);
    std::vector<double> clicks;
    const Cost window_batch = Time([&] {
      for (int i = 0; i < kClicks; ++i) {
        Idle(10);
        clicks.push_back(Wall(click_and_wait));
      }
    });
    const Cost window_each{Median(clicks), window_batch.cpu / kClicks - idle_cpu};

    kestrin::LogMemo in_process_pane;
    in_process_pane.setFont(pane().font());
    in_process_pane.resize(pane().size());
    in_process_pane.show();
    kestrin::FunctionHost in_process(in_process_pane);
    in_process.Start();
    in_process.SetPhpDir(window_.PhpDir());
    for (int i = 0; i < 100; ++i) in_process.Run("test_1", "$x=1; $y=2; $z=3;");
    std::vector<double> runs;
    const Cost in_process_batch = Time([&] {
      for (int i = 0; i < kClicks; ++i) {
        Idle(10);
        runs.push_back(Wall([&] {
          in_process.Run("test_1", "$x=1; $y=2; $z=3;");
          QApplication::processEvents();  // and painted
        }));
      }
    });
    const Cost in_process_each{Median(runs), in_process_batch.cpu / kClicks - idle_cpu};
    const std::string last_line = pane().document()->lastBlock().text().toStdString();
    in_process.Stop();
    std::printf(
        "default run (test_1, \"$x=1; $y=2; $z=3;\"), the click to its last line painted in "
        "the pane (\"%s\"), %d clicks (CPU less %.0f us per idle wait alone): isolated in the "
        "window %.1f us wall (%.1f CPU), in process "
        "into a pane of its own %.1f us (%.1f): %s\n",
        last_line.c_str(), kClicks, idle_cpu * 1e6, window_each.wall * 1e6, window_each.cpu * 1e6,
        in_process_each.wall * 1e6, in_process_each.cpu * 1e6,
        Judged(On::kWall, window_each, in_process_each, 1.5).c_str());

    int status = 0;
    const Cost runner_many = Least([&] {
      return Time([&] {
        status |= kestrin::bench::RunQuietly({KESTRIN_RUN_PATH, "--repeat", std::to_string(kRuns)});
      });
    });
    const Cost runner_none = Least([&] {
      return Time([&] {
        status |= kestrin::bench::RunQuietly({KESTRIN_RUN_PATH, "--repeat", "0"});
      });
    });
    if (status != 0) {
      std::printf("default run: kestrin_run failed (status %d): no figure\n", status);
      missed = true;
      return;
    }
    const Cost runner_each{(runner_many.wall - runner_none.wall) / kRuns,
                           (runner_many.cpu - runner_none.cpu) / kRuns};
    std::printf(
        "default run: isolated in the window %.1f us wall (%.1f CPU), in kestrin_run %.1f us "
        "(%.1f) (its --repeat %d less --repeat 0, output to /dev/null): %.2fx wall (%.2fx CPU)\n",
        window_each.wall * 1e6, window_each.cpu * 1e6, runner_each.wall * 1e6,
        runner_each.cpu * 1e6, kRuns, window_each.wall / runner_each.wall,
        window_each.cpu / runner_each.cpu);
  }

  // The default run behind "start", from the click until its last line is in the pane, against
  // the same run isolated as the window's in kestrin_run --isolate: rounds of clicks and of
  // runner processes in turn, the median of each round's ratio. In the window, wall time is the
  // median of a round's clicks, CPU time the round's batch (idle waits included) over its clicks,
  // less what the same waits cost with no click.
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
    const double idle_cpu = IdleCpuEach(kClicksPerRound * 3);
    std::vector<double> in_window, in_runner, window_cpu, runner_cpu, ratios, cpu_ratios;
    bool last_line_in_pane = true;
    for (int round = 0; round < kRounds; ++round) {
      std::vector<double> clicks;
      const Cost batch = Time([&] {
        for (int i = 0; i < kClicksPerRound; ++i) {
          Idle(10);
          clicks.push_back(Wall([&] { ClickAndWait(); }));
          last_line_in_pane = last_line_in_pane &&
                              pane().document()->lastBlock().text() == QLatin1String("  ... -> 6");
        }
      });
      const std::optional<Cost> runner = kestrin::bench::TimePerRun(isolated_runner, kRunnerRuns);
      if (!runner) {
        std::printf("default run: kestrin_run --isolate failed: no figure\n");
        missed = true;
        return;
      }
      in_window.push_back(Median(clicks));
      window_cpu.push_back(batch.cpu / kClicksPerRound - idle_cpu);
      in_runner.push_back(runner->wall);
      runner_cpu.push_back(runner->cpu);
      ratios.push_back(in_window.back() / runner->wall);
      cpu_ratios.push_back(window_cpu.back() / runner->cpu);
    }
    if (!last_line_in_pane) missed = true;
    std::printf(
        "default run, the click to its last line in the pane: in the window %.1f us wall (%.1f "
        "CPU) (%d clicks a round), in kestrin_run --isolate %.1f us (%.1f) (its --repeat %ld less "
        "--repeat 1, output to /dev/null), medians of %d rounds in turn: %s%s\n",
        Median(in_window) * 1e6, Median(window_cpu) * 1e6, kClicksPerRound, Median(in_runner) * 1e6,
        Median(runner_cpu) * 1e6, kRunnerRuns + 1, kRounds,
        Judged(On::kWall, Median(cpu_ratios), Median(ratios), 3.0).c_str(),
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

  static Cost Time(const std::function<void()>& body) { return kestrin::bench::TreeCostOf(body); }

  // The CPU time of the process tree in one idle wait between clicks, with no click.
  static double IdleCpuEach(int waits) {
    return Time([&] {
             for (int i = 0; i < waits; ++i) Idle(10);
           }).cpu /
           waits;
  }

  // Wall time alone, for one click inside a batch whose CPU time is taken as a whole.
  static double Wall(const std::function<void()>& body) {
    const Clock::time_point start = Clock::now();
    body();
    return SecondsSince(start);
  }

  Cost IntoFullPane(const std::string& entry) {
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
