// The log pane against the real widgets, offscreen, in the window at its real width: the line
// cap against the literal one-line-at-a-time loop, entries shown one by one and held to be shown
// together, the newest line in view, empty entries, zero bytes, line breaks and the character
// sets.

#include <QApplication>
#include <QPlainTextDocumentLayout>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>
#include <random>
#include <string>
#include <vector>

#include "alloc_fault.h"
#include "kestrin_host_main.h"
#include "literal_pane.h"
#include "log_memo.h"
#include "report_recorder.h"
#include "run_log.h"

namespace kestrin {
namespace {

using Entries = std::vector<std::string>;

std::string Words(std::mt19937& rng, int chars) {
  std::uniform_int_distribution<int> word_length(1, 12);
  std::uniform_int_distribution<int> letter('a', 'z');
  std::string text;
  while (static_cast<int>(text.size()) < chars) {
    if (!text.empty()) text += ' ';
    for (int i = word_length(rng); i > 0; --i) text += static_cast<char>(letter(rng));
  }
  return text.substr(0, static_cast<std::size_t>(chars));
}

std::string Lines(int count, const std::string& prefix) {
  std::string text;
  for (int i = 0; i < count; ++i) text += (i ? "\r\n" : "") + prefix + std::to_string(i);
  return text;
}

Entries OneLineEntries() {
  Entries entries;
  for (int i = 0; i < 1100; ++i) entries.push_back("entry " + std::to_string(i));
  return entries;
}

Entries MultiLineEntries() {
  std::mt19937 rng(1);
  std::uniform_int_distribution<int> lines(1, 7);
  Entries entries;
  for (int i = 0; i < 400; ++i) {
    std::string prefix = "e";  // appended, not "e" + ...: GCC 12 warns falsely on that
    prefix += std::to_string(i);
    prefix += '/';
    entries.push_back(Lines(lines(rng), prefix));
  }
  entries.push_back(Lines(1500, "long/"));
  for (int i = 0; i < 10; ++i) entries.push_back(Lines(3, "after" + std::to_string(i) + "/"));
  return entries;
}

Entries WideEntries() {
  std::mt19937 rng(2);
  std::uniform_int_distribution<int> length(0, 400);
  // Lines close to the pane's width in characters, with glyphs of every width.
  const std::string mixed = "AVAWiWi.,;:!|lI1 mmMMWW@@__--==++~~  ";
  const Entries odd = {
      "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82, \xd0\xbc\xd0\xb8\xd1\x80! " +
          std::string(60, '=') + " \xd0\xba\xd0\xbe\xd0\xbd\xd0\xb5\xd1\x86",  // UTF-8 Cyrillic
      "\xcf\xf0\xe8\xe2\xe5\xf2 " + std::string(90, '\xe0'),                   // Windows-1251
      "tab\tseparated\tcolumns\twith\ta\tlong\ttail " + std::string(60, 't'),
      "\xe6\xbc\xa2\xe5\xad\x97\xe3\x81\xaf\xe5\xb9\x85\xe3\x81\x8c\xe5\xba\x83\xe3\x81\x84 " +
          std::string(20, 'c') + "\xe6\xbc\xa2\xe5\xad\x97\xe6\xbc\xa2\xe5\xad\x97",  // CJK
      "before\xe2\x80\xa8"
      "after a line separator " +
          std::string(70, 's'),
      "e\xcc\x81\xcc\x81 combining marks " + std::string(80, 'm'),
  };
  Entries entries;
  for (int i = 0; i < 700; ++i) {
    if (i % 17 == 0) {
      entries.push_back(std::string(static_cast<std::size_t>(100 + i % 300), 'x'));
    } else if (i % 11 == 0) {
      entries.push_back(odd[static_cast<std::size_t>(i / 11) % odd.size()]);
    } else if (i % 7 == 0) {
      std::string line;
      for (int n = 0; n < 75 + i % 16; ++n)
        line += mixed[static_cast<std::size_t>(n + i) % mixed.size()];
      entries.push_back(line);
    } else if (i % 5 == 0) {
      entries.push_back(Words(rng, 150) + "\r\n" + Words(rng, 20) + "\r\n" + Words(rng, 300));
    } else {
      entries.push_back(Words(rng, length(rng)));
    }
  }
  return entries;
}

Entries LineBreakEntries() {
  // Also U+2029 and U+FDD0, at which Qt's document starts a block too.
  const Entries kinds = {"lf\nlf",
                         "cr\rcr",
                         "crlf\r\ncrlf",
                         "lf-cr\n\rlf-cr",
                         "\nleading",
                         "trailing\n",
                         "",
                         "\r\n",
                         "a\r\rb\n\nc",
                         "trailing cr\r",
                         "u2029\xe2\x80\xa9u2029",
                         "ufdd0\xef\xb7\x90ufdd0"};
  Entries entries;
  for (int i = 0; i < 450; ++i)
    entries.push_back(kinds[static_cast<std::size_t>(i) % kinds.size()]);
  return entries;
}

Entries LongParagraph() {
  std::mt19937 rng(3);
  Entries entries;
  for (int i = 0; i < 600; ++i) entries.push_back("before " + std::to_string(i));
  entries.push_back(Words(rng, 40000));
  for (int i = 0; i < 300; ++i) entries.push_back("after " + std::to_string(i));
  return entries;
}

Entries MoreLinesThanTheCap() {
  std::mt19937 rng(4);
  Entries entries;
  for (int i = 0; i < 1000; ++i) entries.push_back("short " + std::to_string(i));
  std::string big;
  for (int i = 0; i < 2500; ++i) {
    if (i) big += "\r\n";
    big += std::to_string(i);
    if (i % 9 == 0) big += ' ' + Words(rng, 250);
  }
  entries.push_back(big);
  // Its first surviving line lies inside its first, wrapped, paragraph.
  entries.push_back(Words(rng, 40000) + "\r\n" + Lines(800, "tail/"));
  entries.push_back("last");
  return entries;
}

// Paragraphs that the pane lays out in pieces: text without blanks, words longer than a line,
// characters of several scripts, and a line of many zero-width marks.
Entries ParagraphsInPieces() {
  std::mt19937 rng(5);
  Entries entries;
  for (int i = 0; i < 900; ++i) entries.push_back("short " + std::to_string(i));
  std::string unbroken;
  for (int i = 0; i < 12000; ++i) unbroken += static_cast<char>('a' + i % 26);
  entries.push_back(unbroken);
  std::string mixed;
  for (int i = 0; mixed.size() < 30000; ++i) {
    mixed += Words(rng, 500) + ' ';
    if (i % 4 == 0) mixed += std::string(static_cast<std::size_t>(3000 + i * 97 % 2000), 'w') + ' ';
    if (i % 4 == 1) {
      for (int n = 0; n < 60; ++n) mixed += "\xe6\xbc\xa2\xd0\x96";  // CJK and Cyrillic
      mixed += "\t";
    }
  }
  entries.push_back(mixed);
  std::string marks = "a";
  for (int i = 0; i < 2500; ++i) marks += "\xcc\x81";
  entries.push_back(marks + " then text " + Words(rng, 300));
  for (int i = 0; i < 400; ++i) entries.push_back("after " + std::to_string(i));
  return entries;
}

// Paragraphs short in characters that still wrap: tabs, wide glyphs, letters beyond ASCII.
Entries ShortParagraphsThatWrap() {
  const Entries wrapping = {
      std::string(30, '\t'),
      Lines(3, "x\t\t\t\t\t\t\t\t\t\t"),
      [] {
        std::string cjk;
        for (int i = 0; i < 60; ++i) cjk += "\xe6\xbc\xa2";
        return cjk;
      }(),
      [] {
        std::string accented;
        for (int i = 0; i < 120; ++i) accented += "\xc3\xa9";
        return accented;
      }(),
  };
  Entries entries;
  for (int i = 0; i < 1100; ++i) {
    entries.push_back(i % 3 == 0 ? wrapping[static_cast<std::size_t>(i / 3) % wrapping.size()]
                                 : "entry " + std::to_string(i));
  }
  return entries;
}

struct Scenario {
  const char* name;
  Entries (*entries)();
};

const Scenario kScenarios[] = {
    {"one-line entries", OneLineEntries},
    {"multi-line entries", MultiLineEntries},
    {"entries wider than the pane", WideEntries},
    {"lone LF and CR", LineBreakEntries},
    {"a paragraph cut at the front", LongParagraph},
    {"an entry with more lines than the cap", MoreLinesThanTheCap},
    {"paragraphs laid out in pieces", ParagraphsInPieces},
    {"short paragraphs that wrap", ShortParagraphsThatWrap},
};

// Entries far longer than what the pane keeps, each with the cap it is shown under: the pane
// finds their last lines from their end.
struct HugeEntry {
  const char* name;
  std::string (*entry)();
  int cap;
};

std::string Repeated(const std::string& piece, std::size_t bytes) {
  std::string text;
  while (text.size() < bytes) text += piece;
  text.resize(bytes);
  return text;
}

std::string ShortLines(int count, int width) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    std::string line = std::to_string(i) + ' ';
    line += Repeated("lorem ipsum dolor sit amet, ", static_cast<std::size_t>(width) - line.size());
    text += line + '\n';
  }
  return text;
}

const std::string kLoremWords =
    "lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod ";

const HugeEntry kHugeEntries[] = {
    {"a line of words",
     [] {
       std::mt19937 rng(11);
       return "  ... -> " + Words(rng, 300000);
     },
     1000},
    {"a line that repeats", [] { return "  ... -> " + Repeated(kLoremWords, 300000); }, 1000},
    {"a line that repeats after another start",
     [] {
       std::mt19937 rng(12);
       return Words(rng, 5000) + Repeated("ab-cd efg/hij ", 200000);
     },
     300},
    {"a line without blanks", [] { return "  ... -> " + std::string(120000, 'x'); }, 50},
    {"a line of digits without blanks",
     [] {
       std::string digits;
       for (int i = 0; digits.size() < 120000; ++i) digits += std::to_string(i * 7919 % 10007);
       return digits;
     },
     50},
    {"lines of 100 characters", [] { return "  ... -> " + ShortLines(5000, 100); }, 1000},
    {"CR LF lines and a long line last",
     [] {
       std::mt19937 rng(13);
       return Lines(3000, "short/") + "\r\n" + Words(rng, 200000);
     },
     1000},
    {"a long line, then lines that fill part of the pane",
     [] {
       std::mt19937 rng(14);
       return Words(rng, 200000) + "\n" + ShortLines(300, 100);
     },
     1000},
    {"runs of blanks longer than a line",
     [] {
       std::mt19937 rng(15);
       std::string text;
       while (text.size() < 150000) text += Words(rng, 300) + std::string(150, ' ');
       return text;
     },
     200},
    {"a long UTF-8 line",
     [] { return Repeated("\xd0\x9f\xd1\x80\xd0\xb8 \xc3\xa9t\xc3\xa9 ", 200000); }, 200},
    {"a long line, Windows-1251 for one byte far before its end",
     [] { return "caf\xe9 " + Repeated("\xc3\xa9t\xc3\xa9 plain words ", 200000); }, 200},
    {"a line separator inside a long line",
     [] {
       std::mt19937 rng(16);
       return Words(rng, 150000) + "\xe2\x80\xa8" + Words(rng, 100) + "\xe2\x80\xa9" +
              Words(rng, 3000);
     },
     100},
};

// The display lines of a pane, each block laid out by the pane's own document layout.
QStringList DisplayLines(const QPlainTextEdit& edit) {
  const QTextDocument* doc = edit.document();
  auto* layout = qobject_cast<QPlainTextDocumentLayout*>(doc->documentLayout());
  QStringList lines;
  for (QTextBlock block = doc->firstBlock(); block.isValid(); block = block.next()) {
    layout->ensureBlockLayout(block);
    const QString text = block.text();
    for (int i = 0; i < block.layout()->lineCount(); ++i) {
      const QTextLine line = block.layout()->lineAt(i);
      lines.push_back(text.mid(line.textStart(), line.textLength()));
    }
  }
  return lines;
}

// A plain QPlainTextEdit set up like the window's LogBox, of the same size.
class ReferenceEdit : public QPlainTextEdit {
 public:
  explicit ReferenceEdit(const LogMemo& like) {
    setFont(like.font());
    setLineWrapMode(like.lineWrapMode());
    setWordWrapMode(like.wordWrapMode());
    setVerticalScrollBarPolicy(like.verticalScrollBarPolicy());
    setHorizontalScrollBarPolicy(like.horizontalScrollBarPolicy());
    setUndoRedoEnabled(false);
    resize(like.size());
    show();
  }
};

// A window whose LogBox starts empty.
class EmptyLogWindow {
 public:
  EmptyLogWindow() {
    win.show();
    pane.clear();
  }
  ReportRecorder recorder;
  TKestrinHostWin win;
  LogMemo& pane = *win.LogBox;
};

}  // namespace

class LogPaneTest : public QObject {
  Q_OBJECT

 private slots:
  // The pane's own check of its counts after each commit must never fire.
  void init() { QTest::failOnWarning(QRegularExpression("^LogMemo: ")); }
  void capMatchesTheLiteralLoop_data();
  void capMatchesTheLiteralLoop();
  void hugeEntriesKeepTheirLastLines_data();
  void hugeEntriesKeepTheirLastLines();
  void aLineTooLongToLayOutShowsItsEnd();
  void countsStayExactAfterAResize_data();
  void countsStayExactAfterAResize();
  void otherTextCountsToo();
  void entriesShowAsLines_data();
  void entriesShowAsLines();
  void newestLineInViewAfterScrollingUp();
  void failedAppendLeavesThePaneWhole_data();
  void failedAppendLeavesThePaneWhole();
  void failedUpdateShowsTheEntriesOneByOne();
  void errorEntriesShowInTheErrorColourEveryLine_data();
  void errorEntriesShowInTheErrorColourEveryLine();
};

void LogPaneTest::capMatchesTheLiteralLoop_data() {
  QTest::addColumn<int>("scenario");
  QTest::addColumn<bool>("held");
  for (int i = 0; i < static_cast<int>(std::size(kScenarios)); ++i) {
    QTest::newRow(kScenarios[i].name) << i << false;
    QTest::addRow("%s, held and shown together", kScenarios[i].name) << i << true;
  }
}

void LogPaneTest::capMatchesTheLiteralLoop() {
  // Held, the entries are shown in batches of changing size, each in one update, which must
  // leave what showing them one by one would.
  QFETCH(int, scenario);
  QFETCH(bool, held);
  EmptyLogWindow window;
  QVERIFY(QTest::qWaitForWindowExposed(&window.win));
  ReferenceEdit reference_edit(window.pane);
  QVERIFY(QTest::qWaitForWindowExposed(&reference_edit));
  QCOMPARE(reference_edit.viewport()->width(), window.pane.viewport()->width());
  LiteralPane literal(reference_edit);
  RunLog reference(literal);
  window.pane.HoldUpdates(held);

  const Entries entries = kScenarios[scenario].entries();
  const std::size_t kBatches[] = {1, 2, 3, 5, 8, 13, 21, 34, 55};
  std::size_t batch = 0, batch_end = kBatches[0];
  for (std::size_t i = 0; i < entries.size(); ++i) {
    window.win.AddLog(entries[i]);
    reference.AddLog(entries[i]);
    if (held && i + 1 < entries.size() && i + 1 < batch_end) continue;
    batch_end += kBatches[++batch % std::size(kBatches)];
    window.pane.Flush();
    // The reference counts with every block laid out; the pane is left to lay out only what
    // it shows, as in use.
    QCOMPARE(window.pane.toPlainText(), reference_edit.toPlainText());
    QCOMPARE(window.pane.LineCount(), literal.LineCount());
    const QScrollBar* bar = window.pane.verticalScrollBar();
    QCOMPARE(bar->maximum() + bar->pageStep(), literal.LineCount());
    QCOMPARE(bar->value(), bar->maximum());
    QVERIFY(window.pane.textCursor().atEnd());
  }
  QCOMPARE(window.pane.LineCount(), MaxLogLines);
  QCOMPARE(LaidOutLines(window.pane), MaxLogLines);
}

void LogPaneTest::hugeEntriesKeepTheirLastLines_data() {
  QTest::addColumn<int>("entry");
  QTest::addColumn<bool>("held");
  for (int i = 0; i < static_cast<int>(std::size(kHugeEntries)); ++i) {
    QTest::newRow(kHugeEntries[i].name) << i << false;
    QTest::addRow("%s, held with the entries before", kHugeEntries[i].name) << i << true;
  }
}

void LogPaneTest::hugeEntriesKeepTheirLastLines() {
  // Against Qt's own layout of the whole entry, from its start: the last lines, one for one.
  // Held, the entries before it are shown in the same update.
  QFETCH(int, entry);
  QFETCH(bool, held);
  const HugeEntry& huge = kHugeEntries[entry];
  EmptyLogWindow window;
  QVERIFY(QTest::qWaitForWindowExposed(&window.win));
  ReferenceEdit reference_edit(window.pane);
  QVERIFY(QTest::qWaitForWindowExposed(&reference_edit));
  QCOMPARE(reference_edit.viewport()->width(), window.pane.viewport()->width());

  const std::string text = huge.entry();
  auto append = [&](std::initializer_list<std::string_view> pieces) {
    window.pane.Append(LogEntry(pieces.begin(), pieces.size()), huge.cap);
  };
  window.pane.HoldUpdates(held);
  for (int i = 0; i < 20; ++i) append({"before ", std::to_string(i)});
  // In the pieces the run log hands over: a prefix and the bulk.
  append({std::string_view(text).substr(0, 5), std::string_view(text).substr(5)});
  window.pane.Flush();
  QTextCursor(reference_edit.document()).insertText(DecodeLogText(text));
  const QStringList all = DisplayLines(reference_edit);
  QVERIFY(all.size() > huge.cap);
  QCOMPARE(DisplayLines(window.pane), all.mid(all.size() - huge.cap));
  QCOMPARE(window.pane.LineCount(), huge.cap);

  // The next entry cuts the first of those lines.
  append({"next"});
  window.pane.Flush();
  QStringList expected = all.mid(all.size() - huge.cap + 1);
  expected.push_back("next");
  QCOMPARE(DisplayLines(window.pane), expected);
}

// A line of megabytes whose line starts its end does not prove: the pane keeps a bounded view
// of its end, wrapped from where that begins, with the entries before it, its lines counted as
// Qt lays them out; the live tail shows such a line's end too, and takes nothing with it.
void LogPaneTest::aLineTooLongToLayOutShowsItsEnd() {
  EmptyLogWindow window;
  QVERIFY(QTest::qWaitForWindowExposed(&window.win));
  auto append = [&](const std::string& entry) {
    const std::string_view piece = entry;
    window.pane.Append(LogEntry(&piece, 1), MaxLogLines);
  };
  std::string digits;
  for (int i = 0; digits.size() < (std::size_t{3} << 20); ++i) {
    digits += std::to_string(static_cast<long long>(i) * 7919 % 10007);
  }
  digits += "end";
  for (int i = 0; i < 20; ++i) append("before " + std::to_string(i));
  append("  ... -> " + digits);
  const QStringList blocks = window.pane.toPlainText().split(u'\n');
  QCOMPARE(blocks.size(), 21);
  QCOMPARE(blocks.first(), "before 0");
  QVERIFY(QString::fromLatin1(digits.data(), qsizetype(digits.size())).endsWith(blocks.last()));
  QVERIFY(blocks.last().size() > 1000);
  QVERIFY(window.pane.LineCount() < 300);
  QCOMPARE(window.pane.LineCount(), LaidOutLines(window.pane));
  append("next");
  QCOMPARE(window.pane.LineCount(), LaidOutLines(window.pane));
  const QString held = window.pane.toPlainText();

  window.pane.ShowLiveTail("  ... -> " + digits);
  const QString live = window.pane.toPlainText().mid(held.size());
  QVERIFY(live.endsWith("end"));
  QVERIFY(live.size() < 10000);
  window.pane.ShowLiveTail({});
  QCOMPARE(window.pane.toPlainText(), held);
  QCOMPARE(window.pane.LineCount(), LaidOutLines(window.pane));
}

void LogPaneTest::countsStayExactAfterAResize_data() {
  QTest::addColumn<int>("width_change");
  QTest::addColumn<int>("font_pixels");
  QTest::newRow("narrower") << -230 << 0;
  QTest::newRow("wider") << 200 << 0;
  QTest::newRow("a larger font") << 0 << 16;
}

void LogPaneTest::countsStayExactAfterAResize() {
  QFETCH(int, width_change);
  QFETCH(int, font_pixels);
  EmptyLogWindow window;
  QVERIFY(QTest::qWaitForWindowExposed(&window.win));
  const Entries entries = WideEntries();
  for (std::size_t i = 0; i < 300; ++i) window.win.AddLog(entries[i]);

  // Qt forgets its line counts; the pane counts again at once, before the next entry.
  const int pane_width = window.pane.width();
  window.win.resize(window.win.width() + width_change, window.win.height());
  QTRY_COMPARE(window.pane.width(), pane_width + width_change);
  if (font_pixels > 0) {
    QFont font = window.pane.font();
    font.setPixelSize(font_pixels);
    window.pane.setFont(font);
  }
  QApplication::processEvents();
  const int document_lines = window.pane.document()->lineCount();
  const QScrollBar* bar = window.pane.verticalScrollBar();
  const int scroll_range = bar->maximum() + bar->pageStep();
  const int laid_out = LaidOutLines(window.pane);
  QCOMPARE(document_lines, laid_out);
  QCOMPARE(scroll_range, laid_out);
  QCOMPARE(window.pane.LineCount(), laid_out);
  if (width_change < 0) QVERIFY(laid_out > 1000);

  ReferenceEdit reference_edit(window.pane);
  QVERIFY(QTest::qWaitForWindowExposed(&reference_edit));
  reference_edit.setPlainText(window.pane.toPlainText());
  LiteralPane literal(reference_edit, true);
  RunLog reference(literal);
  for (std::size_t i = 300; i < 500; ++i) {
    window.win.AddLog(entries[i]);
    reference.AddLog(entries[i]);
  }
  QCOMPARE(window.pane.toPlainText(), reference_edit.toPlainText());
  QCOMPARE(window.pane.LineCount(), MaxLogLines);
  QCOMPARE(LaidOutLines(window.pane), MaxLogLines);
}

void LogPaneTest::otherTextCountsToo() {
  EmptyLogWindow window;
  QVERIFY(QTest::qWaitForWindowExposed(&window.win));
  for (int i = 0; i < 995; ++i) window.win.AddLog("entry " + std::to_string(i));
  // A long line put into the document other than by an entry: not read, but part of the pane.
  QTextCursor cursor(window.pane.document());
  cursor.movePosition(QTextCursor::End);
  cursor.insertText(u'\n' + QString(500, u'k'));
  QCOMPARE(window.pane.LineCount(), LaidOutLines(window.pane));
  QCOMPARE(window.pane.LineCount(), 995 + 7);
  window.win.AddLog("next");
  QCOMPARE(window.pane.LineCount(), MaxLogLines);
  QCOMPARE(window.pane.toPlainText().split(u'\n').first(), "entry 3");
  QCOMPARE(window.pane.toPlainText().split(u'\n').last(), "next");
}

void LogPaneTest::entriesShowAsLines_data() {
  QTest::addColumn<QByteArrayList>("entries");
  QTest::addColumn<QStringList>("lines");
  QTest::newRow("an empty entry into an empty pane") << QByteArrayList{""} << QStringList{""};
  QTest::newRow("empty entries are lines")
      << QByteArrayList{"", "x", ""} << QStringList{"", "x", ""};
  QTest::newRow("a zero byte shows as its symbol, and the rest of the line as usual")
      << QByteArrayList{QByteArray("shown\0also\0\0", 12), "next"}
      << QStringList{QStringLiteral("shown\u2400also\u2400\u2400"), "next"};
  QTest::newRow("CR LF, LF and CR break once each")
      << QByteArrayList{"a\r\nb\nc\rd"} << QStringList{"a", "b", "c", "d"};
  QTest::newRow("LF CR is two breaks") << QByteArrayList{"a\n\rb"} << QStringList{"a", "", "b"};
  QTest::newRow("a trailing break leaves an empty line")
      << QByteArrayList{"a\r\n", "b"} << QStringList{"a", "", "b"};
  QTest::newRow("UTF-8") << QByteArrayList{"\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82"}
                         << QStringList{"Привет"};
  QTest::newRow("Windows-1251") << QByteArrayList{"\xcf\xf0\xe8\xe2\xe5\xf2"}
                                << QStringList{"Привет"};
  QTest::newRow("not UTF-8 throughout: all of it Windows-1251")
      << QByteArrayList{"\xd0\x9f \xcf"} << QStringList{"Рџ П"};
  QTest::newRow("a UTF-8 sequence cut short") << QByteArrayList{"ok\xd0"} << QStringList{"okР"};
  QTest::newRow("a leading BOM stays")
      << QByteArrayList{"\xef\xbb\xbf" "bom"} << QStringList{QChar(0xFEFF) + QString("bom")};
}

void LogPaneTest::entriesShowAsLines() {
  QFETCH(QByteArrayList, entries);
  QFETCH(QStringList, lines);
  EmptyLogWindow window;
  QCOMPARE(window.pane.LineCount(), 0);
  for (const QByteArray& entry : entries) {
    window.win.AddLog(std::string_view(entry.data(), static_cast<std::size_t>(entry.size())));
  }
  QCOMPARE(window.pane.toPlainText().split(u'\n'), lines);
  QCOMPARE(window.pane.LineCount(), lines.size());
}

void LogPaneTest::newestLineInViewAfterScrollingUp() {
  EmptyLogWindow window;
  QVERIFY(QTest::qWaitForWindowExposed(&window.win));
  const Entries entries = WideEntries();
  for (std::size_t i = 0; i < 200; ++i) window.win.AddLog(entries[i]);
  QScrollBar* bar = window.pane.verticalScrollBar();
  QVERIFY(bar->maximum() > 0);
  QCOMPARE(bar->value(), bar->maximum());

  bar->setValue(0);
  window.win.AddLog(entries[200] + " the newest, wrapped " + std::string(200, 'n'));
  QCOMPARE(bar->value(), bar->maximum());
  QVERIFY(window.pane.textCursor().atEnd());
  QVERIFY(window.pane.viewport()->rect().contains(window.pane.cursorRect()));
}

void LogPaneTest::failedAppendLeavesThePaneWhole_data() {
  QTest::addColumn<bool>("held");
  QTest::newRow("shown at once") << false;
  QTest::newRow("held, then shown alone") << true;
}

void LogPaneTest::failedAppendLeavesThePaneWhole() {
  QFETCH(bool, held);
  EmptyLogWindow window;
  QVERIFY(QTest::qWaitForWindowExposed(&window.win));
  for (int i = 0; i < 1000; ++i) window.win.AddLog("entry " + std::to_string(i));
  const QString before = window.pane.toPlainText();

  // Counting the entry's paragraphs needs the pane's own memory, which runs out.
  const std::string big = Lines(5000, "big/");
  window.pane.HoldUpdates(held);
  if (held) window.win.AddLog(big);
  FailNextAllocationOfAtLeast(4 * 1024);
  if (held) {
    QVERIFY_THROWS_EXCEPTION(std::bad_alloc, window.pane.Flush());
  } else {
    QVERIFY_THROWS_EXCEPTION(std::bad_alloc, window.win.AddLog(big));
  }
  StopFailingAllocations();
  QVERIFY(window.pane.updatesEnabled());
  QCOMPARE(window.pane.toPlainText(), before);
  QCOMPARE(window.pane.LineCount(), LaidOutLines(window.pane));

  window.win.AddLog("next");
  window.pane.Flush();
  QCOMPARE(window.pane.toPlainText().split(u'\n').first(), "entry 1");
  QCOMPARE(window.pane.toPlainText().split(u'\n').last(), "next");
  QCOMPARE(window.pane.LineCount(), MaxLogLines);
}

void LogPaneTest::failedUpdateShowsTheEntriesOneByOne() {
  EmptyLogWindow window;
  QVERIFY(QTest::qWaitForWindowExposed(&window.win));
  for (int i = 0; i < 1000; ++i) window.win.AddLog("entry " + std::to_string(i));
  window.pane.HoldUpdates(true);
  window.win.AddLog("before");
  window.win.AddLog(Lines(5000, "big/"));
  window.win.AddLog("next");

  // The update of all three runs out of memory; each alone then succeeds.
  FailNextAllocationOfAtLeast(4 * 1024);
  window.pane.Flush();
  StopFailingAllocations();
  QVERIFY(window.pane.updatesEnabled());
  const QStringList lines = window.pane.toPlainText().split(u'\n');
  QCOMPARE(lines.first(), "big/4001");
  QCOMPARE(lines.last(), "next");
  QCOMPARE(lines.size(), MaxLogLines);
  QCOMPARE(window.pane.LineCount(), LaidOutLines(window.pane));
}

// The error colour covers every line of an error entry and nothing else, whatever the entry's line
// breaks, the bytes before it, the cap cutting into it, and whether it is shown alone or with
// the entries around it. Here every line of an error entry has an "E", and no other line has.
void LogPaneTest::errorEntriesShowInTheErrorColourEveryLine_data() {
  QTest::addColumn<bool>("held");
  QTest::addColumn<int>("cap");
  for (const int cap : {MaxLogLines, 3, 6, 9}) {
    QTest::addRow("one by one, cap %d", cap) << false << cap;
    QTest::addRow("shown together, cap %d", cap) << true << cap;
  }
}

void LogPaneTest::errorEntriesShowInTheErrorColourEveryLine() {
  QFETCH(bool, held);
  QFETCH(int, cap);
  EmptyLogWindow window;
  QVERIFY(QTest::qWaitForWindowExposed(&window.win));
  const std::string wide = "  x: E" + std::string(300, 'E');
  const std::string entries[] = {
      "p1",
      // An uncaught exception's message: its stack trace, with each kind of line break.
      "phpEngine: Uncaught E: boom in f.php:4\r\nStack trace E\n#0 {main} E\r  thrown E at line 4",
      // Output that holds a line like a failure's: plain all the same.
      "  ... -> p2\n  x: p3",
      // Windows-1251 bytes before an error entry.
      "\xcf\xf0\xe8 p4\n\xcf p5",
      "phpEngine: E at line 3",
      wide + "\nE6",
      "p6",
      "  x: E7\n",
      "p7",
  };
  window.pane.HoldUpdates(held);
  for (const std::string& entry : entries) {
    const std::string_view piece = entry;
    window.pane.Append(LogEntry(&piece, 1), cap);
  }
  window.pane.Flush();
  QVERIFY(window.pane.LineCount() <= cap);

  const QColor error = TKestrinHostWin::ErrorColour(window.pane.palette());
  int error_blocks = 0;
  for (QTextBlock block = window.pane.document()->firstBlock(); block.isValid();
       block = block.next()) {
    const bool is_error = block.text().contains(u'E');
    error_blocks += is_error ? 1 : 0;
    for (QTextBlock::iterator it = block.begin(); !it.atEnd(); ++it) {
      const QTextCharFormat format = it.fragment().charFormat();
      if (is_error) {
        QVERIFY2(format.foreground().color() == error, qPrintable(block.text()));
      } else {
        QVERIFY2(!format.hasProperty(QTextFormat::ForegroundBrush), qPrintable(block.text()));
      }
    }
  }
  QVERIFY(error_blocks > 0);
}

}  // namespace kestrin

QTEST_MAIN(kestrin::LogPaneTest)
#include "log_pane_test.moc"
