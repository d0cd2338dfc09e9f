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
// counts, and the next operation that needs the text commits in two edits: everything before
// the first surviving display line removed at once, and of the kept entry only what survives
// inserted. The result is what the literal loop leaves, because the lines after a line start
// wrap the same whatever came before it.

#include <QPlainTextEdit>
#include <QString>
#include <cstdint>
#include <string_view>
#include <vector>

#include "log_pane.h"

namespace kestrin {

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
  // A paragraph of the kept entries: a range of pending_text_, its display lines and, when it
  // wraps, where each of its lines starts (in line_starts_ from first_start).
  struct Paragraph {
    qsizetype start;
    qsizetype length;
    std::int64_t lines;
    std::size_t first_start;
  };

  // Display lines of the text already in the document.
  std::int64_t CommittedLines() const;
  // True while appended entries or deleted lines wait for the commit.
  bool Deferring() const;
  // Makes every block's line count exact after a width or font change or the user's editing.
  void RefreshLayout();
  void RefreshLayoutIfStale();
  // Lays out one paragraph as the document would; records its line starts if it wraps.
  std::int64_t CountParagraph(QStringView paragraph, bool plain_ascii);
  void Commit();
  void RemoveLeadingLines(std::int64_t lines);
  void InsertKept(std::int64_t skipped_lines);
  void DropKept();

  int update_depth_ = 0;
  // The document holds lines (it may hold one empty line, which an empty document cannot show).
  bool has_lines_ = false;
  // Set when the layout's width or font changed; edited_ when the document changed other than
  // through Commit.
  bool layout_stale_ = true;
  bool committing_ = false;
  bool edited_ = false;
  int known_viewport_width_ = -1;

  // What the layout gives a line, and how many ASCII characters surely fit on one.
  qreal line_width_ = 0;
  qsizetype one_line_ascii_chars_ = 0;

  QString pending_text_;
  std::vector<Paragraph> pending_;
  std::vector<int> line_starts_;
  std::int64_t pending_lines_ = 0;
  std::int64_t deleted_lines_ = 0;
};

}  // namespace kestrin
