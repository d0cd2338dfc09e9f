#pragma once

// The log pane: a QPlainTextEdit that serves as the run log's pane. A line is a display line:
// an entry wider than the pane wraps onto several, and each line break in an entry starts a new
// one. CR LF, a lone LF and a lone CR each count as one line break (scripts on Linux print
// "\n"), as do U+2029 and the two code points that Qt's text document keeps for itself.
//
// The run log appends an entry and then deletes first lines one at a time while the pane holds
// more than its cap. Done literally on a QPlainTextEdit that is quadratic (every deletion lays
// out the rest of a wrapped paragraph again), so inside BeginUpdate/EndUpdate the pane defers:
// AppendLine keeps the entry aside, LineCount and DeleteFirstLine work on exact display-line
// counts, and the next operation that needs the text commits: everything before the first
// surviving display line removed in one edit, and of the kept entries only what survives
// inserted in another. The result is what the literal loop leaves, because the lines after a
// line start wrap the same whatever came before it.
//
// The pane keeps every block's line count exact itself (QTextBlock::setLineCount), from its own
// layout of the text, so that Qt need not lay out blocks that are not on screen: Qt counts a
// block it has not laid out as one line.

#include <QPlainTextEdit>
#include <QString>
#include <cstdint>
#include <string_view>
#include <vector>

#include "log_pane.h"

class QTextBlock;

namespace kestrin {

class LogDocumentLayout;

class LogMemo final : public QPlainTextEdit, public LogPane {
  Q_OBJECT

 public:
  explicit LogMemo(QWidget* parent = nullptr);

  void BeginUpdate() override;
  void EndUpdate() noexcept override;
  void AppendLine(std::string_view entry) override;
  int LineCount() override;
  void DeleteFirstLine() override;
  void SetSelStart(int position) override;
  void ScrollLines(int columns, int lines) override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  // A paragraph of the kept entries that takes more or less than one line: where it lies in
  // pending_text_, its display lines, and where they start (in line_starts_ from first_start).
  struct Wrapped {
    qsizetype start;
    qsizetype length;
    std::int64_t lines;
    std::size_t first_start;
  };

  // Display lines of the text already in the document.
  std::int64_t CommittedLines() const;
  // True while appended entries or deleted lines wait for the commit.
  bool Deferring() const { return kept_entries_ > 0 || deleted_lines_ > 0; }
  // Starts deferring: takes the count of the document's lines, exact.
  void BeginBatch();
  // Adds an entry to the kept ones, with the line count of each of its paragraphs.
  void KeepEntry(std::string_view entry);
  void AddParagraph(qsizetype start, qsizetype end, bool plain_ascii);
  // Counts every block's lines again after a width or font change or the user's editing.
  void RefreshLayout();
  void RefreshLayoutIfStale();
  // Where the display lines of a paragraph start, as the document lays it out: all of them, or
  // up to line `up_to` when that is not negative. Returns the number of starts found.
  std::int64_t LayOut(QStringView paragraph, std::int64_t up_to, std::vector<int>* starts) const;
  std::int64_t CountLines(QStringView paragraph, bool plain_ascii, std::vector<int>* starts) const;
  void Commit();
  void DropKept();
  // Tells the view that line counts changed behind Qt's back, so its scroll bar follows.
  void AnnounceLineCounts();

  LogDocumentLayout* layout_;
  int update_depth_ = 0;
  // The document holds lines (it may hold one empty line, which an empty document cannot show).
  bool has_lines_ = false;
  // Set when the layout's width or font changed; edited_ when the document changed other than
  // through Commit.
  bool layout_stale_ = true;
  bool edited_ = false;
  bool committing_ = false;
  int known_viewport_width_ = -1;

  // What the layout gives a line, and how many ASCII characters surely fit on one.
  qreal line_width_ = 0;
  qsizetype one_line_ascii_chars_ = 0;

  // The kept entries, joined by U+2029 (a paragraph break that a CR at the end of an entry
  // cannot pair with); only paragraphs of other than one line are recorded.
  QString pending_text_;
  int kept_entries_ = 0;
  std::vector<Wrapped> wrapped_;
  std::vector<int> line_starts_;
  std::int64_t pending_lines_ = 0;
  std::int64_t deleted_lines_ = 0;
  std::int64_t batch_base_lines_ = 0;
};

}  // namespace kestrin
