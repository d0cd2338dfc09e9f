#pragma once

// The log pane: a read-only QPlainTextEdit that serves as the run log's pane. A line is a display
// line: an entry wider than the pane wraps onto several, and each line break in an entry starts a
// new one. CR LF, a lone LF and a lone CR each count as one line break (scripts on Linux print
// "\n"), as do U+2029 and the two code points that Qt's text document keeps for itself.
//
// Each entry is counted in display lines, CutFront decides what goes from the front, and the
// pane removes that in one edit and inserts only what survives: what deleting the first line
// one at a time would leave, because the lines after a line start wrap the same whatever came
// before it, at a cost linear in the entry.
//
// An entry is read from its end: only as many of its bytes are decoded and laid out as its last
// lines need. In a long paragraph those are laid out from a line start proven near its end
// (ProvenLineStart, PeriodicLineStart), or, where none can be, from the paragraph's start.
//
// The pane keeps every block's line count exact itself (QTextBlock::setLineCount), from its own
// layout of the text, so that Qt need not lay out blocks that are not on screen: Qt counts a
// block it has not laid out as one line.
//
// While held (HoldUpdates, a run in the window), entries wait and are shown together in one
// update: at Flush, when the hold ends, or a frame after the first of them, so that the lines of
// a long run still show as they come. Entries wait as their bytes, joined by line breaks: one
// entry of their paragraphs, which the pane cuts as it would have cut them one by one.

#include <QColor>
#include <QPlainTextEdit>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "front_cut.h"
#include "log_pane.h"

class QTextCursor;
class QTimer;

namespace kestrin {

class LogDocumentLayout;

class LogMemo final : public QPlainTextEdit, public LogPane {
  Q_OBJECT

 public:
  explicit LogMemo(QWidget* parent = nullptr);

  void Append(LogEntry pieces, std::int32_t max_lines) override;
  // While on, entries wait to be shown together; turning it off shows them.
  void HoldUpdates(bool hold);
  // Shows the entries that wait, in one update, as appending them one by one would have. When
  // that fails they are shown one by one after all; one that fails then is lost alone, and the
  // first such failure is passed on.
  void Flush();
  // Entries for which `is_error` holds (a diagnostic, an "  x: " line) show in `colour`, every
  // line of them, from now on; a new colour recolours those shown. `is_error` is asked of every
  // entry, so it looks at its ends only.
  void SetErrorEntries(std::function<bool(std::string_view entry)> is_error, const QColor& colour);
  // The display lines the pane holds, the waiting entries included.
  int LineCount();
  // Shows `tail` (the end of a run's output so far) as a provisional last entry, after every
  // entry appended before or after, in place of the one shown before; empty: none. It cuts
  // nothing from the log and goes without a trace, so the log that remains is as if it had
  // never been shown.
  void ShowLiveTail(std::string_view tail);

 signals:
  // An entry was appended: shown, or waiting to be.
  void entryAppended(std::string_view entry);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  // The paragraphs of an entry, oldest first: where each starts, its display lines, and where
  // those start when it was laid out (from first_start in line_starts).
  struct EntryLines {
    std::vector<qsizetype> starts;
    std::vector<std::int64_t> lines;
    std::vector<std::size_t> first_start;
    std::vector<int> line_starts;
  };

  // Where an error entry lies among the bytes shown at once: [begin, end).
  struct ByteSpan {
    std::size_t begin = 0;
    std::size_t end = 0;
  };
  // The error entries' paragraphs among those counted: [first, end).
  struct ParagraphSpan {
    std::size_t first = 0;
    std::size_t end = 0;
  };

  // Why the end of an entry that was decoded did not suffice.
  enum class Shortfall { kMoreText, kLineStart };
  // The last lines of a paragraph: from `from` on (a line start), `lines` of them.
  struct LastLines {
    qsizetype from = 0;
    std::int64_t lines = 0;
  };

  // Shows an entry, or while held lets it wait.
  void Take(std::string_view entry, std::int32_t max_lines);
  // The end of an entry that the pane keeps, decoded from byte `from` on, and its paragraphs
  // counted.
  struct CountedTail {
    QString text;
    EntryLines counted;
    std::size_t from = 0;
  };
  // What goes from the front, and where that ends: in the document (cut_end, and the lines the
  // block cut into had), or in the entry (from paragraph first_kept, kept_from in the text,
  // first_kept_cut of its lines gone). `clear` when the whole document goes.
  struct CutPlan {
    FrontCut cut;
    bool in_document = false;
    bool clear = false;
    int cut_end = 0;
    std::int64_t cut_block_lines = 0;
    std::size_t first_kept = 0;
    qsizetype kept_from = 0;
    std::int64_t first_kept_cut = 0;
  };

  // Shows one entry at once (or several joined, `errors` among them): counts its end, cuts the
  // front, inserts what survives, sets the line counts, checks them and brings the newest line
  // into view, each in a step below.
  void Show(std::string_view entry, std::int32_t max_lines, std::span<const ByteSpan> errors);
  // The counted paragraphs that the error entries' bytes make.
  static std::vector<ParagraphSpan> ErrorParagraphs(std::string_view entry, const CountedTail& tail,
                                                    std::span<const ByteSpan> errors);
  CountedTail CountTail(std::string_view entry, std::int32_t max_lines) const;
  CutPlan PlanCut(const EntryLines& counted, std::int32_t max_lines) const;
  // Removes the front in one edit.
  void RemoveFront(QTextCursor& cursor, const CutPlan& plan);
  // Appends what survives of the entry, the error entries' paragraphs in the error colour;
  // returns the number of its first block, or -1 when nothing of it survives.
  int InsertKept(QTextCursor& cursor, const CountedTail& tail, const CutPlan& plan,
                 const std::vector<ParagraphSpan>& errors);
  // Gives the blocks the cut and the insertion changed their counted lines.
  void SetKnownLineCounts(const std::vector<std::int64_t>& lines, const CutPlan& plan,
                          int first_new_block);
  // The pane holds as many lines as it held plus the entry's, up to the cap; a disagreement
  // stops a debug build, and a release build counts again.
  void CheckLineCount(std::int64_t held_lines, const std::vector<std::int64_t>& lines,
                      std::int32_t max_lines);
  // The caret at the end, the view at the newest line.
  void ShowNewestLine();
  // Gives the blocks of the error entries (those in the error colour, whichever it was) the
  // error colour now.
  void RecolourErrorLines();
  // The live tail out of the document, and back in after the last entry.
  void RemoveLiveTail();
  void RestoreLiveTail() noexcept;
  std::int64_t HeldLines() const;
  // Counts the paragraphs of `text`, the end of the entry, from the newest until they fill the
  // pane. `text` starts at a line start of the entry or inside a line, or is all of it; when
  // that does not suffice, says why and counts nothing.
  std::optional<EntryLines> CountFromTheEnd(QStringView text, std::int64_t max_lines,
                                            bool at_line_start, bool whole_entry,
                                            Shortfall* shortfall) const;
  // At least `needed` of the last lines of a paragraph, from a line start proven near its end,
  // or all of its lines when it is `complete` (it starts at a paragraph start); the starts of
  // those lines go into `starts`, counted from `from`.
  std::optional<LastLines> FindLastLines(QStringView paragraph, std::int64_t needed, bool complete,
                                         Shortfall* shortfall, std::vector<int>* starts) const;
  // A position where a display line of the paragraph starts, proven from the text near `around`
  // alone; -1 when that text does not prove one.
  qsizetype ProvenLineStart(QStringView paragraph, qsizetype around) const;
  // A line start at most `before`, proven where the paragraph's text repeats with a short
  // period from near its start; -1 when it does not.
  qsizetype PeriodicLineStart(QStringView paragraph, qsizetype before) const;
  // Where the display line after the one starting at `at` starts (the paragraph's end if none).
  qsizetype NextLineStart(QStringView paragraph, qsizetype at) const;
  // Where display line `line` of a paragraph starts (its end when it has fewer lines).
  int LineStart(QStringView paragraph, std::int64_t line) const;
  // Counts every block's lines again after a width or font change or a change other than an entry.
  void RefreshLayout();
  void RefreshLayoutIfStale();
  // Where the display lines of a paragraph start, as the document lays it out: all of them, or
  // up to line `up_to` when that is not negative. Returns the number of starts found.
  // `read`, when given, is raised to the end of the text that the layout read.
  std::int64_t LayOut(QStringView paragraph, std::int64_t up_to, std::vector<int>* starts,
                      qsizetype* read = nullptr) const;
  std::int64_t CountLines(QStringView paragraph) const;
  // Tells the view that line counts changed behind Qt's back, so its scroll bar follows.
  void AnnounceLineCounts();

  LogDocumentLayout* layout_;
  std::function<bool(std::string_view entry)> is_error_;
  QColor error_colour_;
  std::string live_;  // the live tail, shown from live_from_ while it is not -1
  int live_from_ = -1;
  bool live_after_lines_ = false;  // the pane held lines before it
  bool hold_ = false;
  // The entries that wait: their bytes joined by "\r\n", where each starts, and their cap.
  std::string waiting_;
  std::vector<std::size_t> waiting_starts_;
  std::vector<ByteSpan> waiting_errors_;
  std::int32_t waiting_max_lines_ = 0;
  QTimer* flush_timer_;
  // The document holds lines (it may hold one empty line, which an empty document cannot show).
  bool has_lines_ = false;
  // Set when the layout's width or font changed; edited_ when the document changed other than
  // through Append.
  bool layout_stale_ = true;
  bool edited_ = false;
  bool appending_ = false;
  int known_viewport_width_ = -1;

  // What the layout gives a line, how many ASCII characters surely fit on one, and more than
  // how many (not counting the blanks at its end) surely do not, where that is known (else 0).
  qreal line_width_ = 0;
  qsizetype one_line_ascii_chars_ = 0;
  qsizetype most_line_ascii_chars_ = 0;
};

}  // namespace kestrin
