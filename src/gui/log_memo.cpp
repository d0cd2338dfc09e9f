#include "log_memo.h"

#include <QDebug>
#include <QEvent>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QPlainTextDocumentLayout>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>
#include <algorithm>
#include <climits>
#include <ranges>

#include "front_cut.h"
#include "log_text.h"

namespace kestrin {

namespace {

// The characters at which Qt's text document starts a new block when text is inserted (CR LF
// counts once).
bool IsParagraphBreak(char16_t c) {
  return c == u'\n' || c == u'\r' || c == 0x2029 || c == 0xFDD0 || c == 0xFDD1;
}

// Printable ASCII: one glyph of the pane's own font each, never wider than the widest of them.
bool IsPlainAscii(char16_t c) {
  return c >= 0x20 && c < 0x7F;
}

// Without an early exit, so that the compiler can vectorise it.
bool IsPlainAsciiText(QStringView text) {
  unsigned other = 0;
  for (const QChar c : text) other |= unsigned(!IsPlainAscii(c.unicode()));
  return other == 0;
}

// Long paragraphs are laid out in windows of this many characters at first (more where a line
// needs more), and a line is taken from a window only this far from its end.
constexpr qsizetype kWindowChars = 2048;
constexpr int kGuardChars = 64;

}  // namespace

// The pane's document layout: Qt's, except after a cut of the first lines of the first block.
// Qt lays out at once a block that a change alters alone, and the cut of a long block would
// cost that layout at every entry while the block stays first; here the block waits for its
// layout until it is shown (the pane sets its line count).
class LogDocumentLayout final : public QPlainTextDocumentLayout {
 public:
  using QPlainTextDocumentLayout::QPlainTextDocumentLayout;

  // While set, a change only cuts the front of the first block.
  void SetFrontCut(bool front_cut) { front_cut_ = front_cut; }

  void documentChanged(int from, int removed, int added) override {
    if (front_cut_) {
      document()->firstBlock().clearLayout();
      requestUpdate();
      return;
    }
    QPlainTextDocumentLayout::documentChanged(from, removed, added);
  }

 private:
  bool front_cut_ = false;
};

namespace {

QPlainTextDocumentLayout* PlainLayout(const QTextDocument* document) {
  return qobject_cast<QPlainTextDocumentLayout*>(document->documentLayout());
}

// Sets a flag for the lifetime of a scope.
class FlagScope {
 public:
  explicit FlagScope(bool& flag) : flag_(flag) { flag_ = true; }
  ~FlagScope() { flag_ = false; }
  FlagScope(const FlagScope&) = delete;
  FlagScope& operator=(const FlagScope&) = delete;

 private:
  bool& flag_;
};

// Suspends a widget's repainting for the lifetime of a scope.
class RepaintSuspended {
 public:
  explicit RepaintSuspended(QWidget& widget)
      : widget_(widget), was_enabled_(widget.updatesEnabled()) {
    widget_.setUpdatesEnabled(false);
  }
  ~RepaintSuspended() { widget_.setUpdatesEnabled(was_enabled_); }
  RepaintSuspended(const RepaintSuspended&) = delete;
  RepaintSuspended& operator=(const RepaintSuspended&) = delete;

 private:
  QWidget& widget_;
  bool was_enabled_;
};

}  // namespace

LogMemo::LogMemo(QWidget* parent) : QPlainTextEdit(parent) {
  auto* doc = new QTextDocument(this);
  layout_ = new LogDocumentLayout(doc);
  doc->setDocumentLayout(layout_);
  doc->setDefaultFont(font());
  setDocument(doc);
  setLineWrapMode(WidgetWidth);
  setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  // Always shown: a scroll bar that appeared later would narrow the pane and rewrap it.
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setTabChangesFocus(true);
  setUndoRedoEnabled(false);
  setReadOnly(false);
  // What the user types into the pane changes its lines too; count them again before the next
  // entry.
  connect(document(), &QTextDocument::contentsChange, this, [this] {
    if (!appending_) edited_ = true;
  });
}

int LogMemo::LineCount() {
  RefreshLayoutIfStale();
  return static_cast<int>(std::clamp<std::int64_t>(HeldLines(), 0, INT_MAX));
}

std::int64_t LogMemo::HeldLines() const {
  return has_lines_ ? document()->lineCount() : 0;
}

void LogMemo::resizeEvent(QResizeEvent* event) {
  QPlainTextEdit::resizeEvent(event);
  // Qt has reset every block to one line; count again now, so that the scroll bar is right.
  if (viewport()->width() != known_viewport_width_) RefreshLayout();
}

void LogMemo::changeEvent(QEvent* event) {
  QPlainTextEdit::changeEvent(event);
  if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
    layout_stale_ = true;
    RefreshLayout();
  }
}

LogMemo::EntryLines LogMemo::CountFromTheEnd(QStringView text, std::int64_t max_lines) const {
  // Paragraph by paragraph from the newest, until they fill the pane. The older ones then go
  // whole whatever their count, so they are taken together as one part of a single line (the
  // least they hold): the cut is the same, and an entry of many lines is not counted in full.
  EntryLines counted;
  std::int64_t lines = 0;
  qsizetype end = text.size();
  for (;;) {
    qsizetype start = end;
    while (start > 0 && !IsParagraphBreak(text[start - 1].unicode())) --start;
    const QStringView paragraph = text.sliced(start, end - start);
    std::int64_t paragraph_lines = 1;
    counted.first_start.push_back(counted.line_starts.size());
    if (!IsPlainAsciiText(paragraph) || paragraph.size() > one_line_ascii_chars_) {
      paragraph_lines = LayOut(paragraph, -1, &counted.line_starts);
    }
    counted.starts.push_back(start);
    counted.lines.push_back(paragraph_lines);
    lines += paragraph_lines;
    if (start == 0) break;
    end = start - 1;
    if (text[end] == u'\n' && end > 0 && text[end - 1] == u'\r') --end;
    if (lines >= max_lines) {
      counted.starts.push_back(0);
      counted.lines.push_back(1);
      counted.first_start.push_back(counted.line_starts.size());
      break;
    }
  }
  std::reverse(counted.starts.begin(), counted.starts.end());
  std::reverse(counted.lines.begin(), counted.lines.end());
  std::reverse(counted.first_start.begin(), counted.first_start.end());
  return counted;
}

int LogMemo::LineStart(QStringView paragraph, std::int64_t line) const {
  std::vector<int> starts;
  LayOut(paragraph, line, &starts);
  return static_cast<int>(static_cast<std::int64_t>(starts.size()) > line
                              ? starts[static_cast<std::size_t>(line)]
                              : paragraph.size());
}

void LogMemo::Append(std::string_view entry, std::int32_t max_lines) {
  RefreshLayoutIfStale();
  RepaintSuspended repaint_suspended(*this);
  const QString text = DecodeLogText(entry);
  const EntryLines counted = CountFromTheEnd(text, max_lines);
  const std::vector<std::int64_t>& lines = counted.lines;

  QTextDocument* doc = document();
  const int held_blocks = has_lines_ ? doc->blockCount() : 0;
  const std::int64_t held_lines = HeldLines();
  const FrontCut cut = CutFront(
      held_lines, std::views::iota(0, held_blocks) | std::views::transform([doc](int number) {
                    return std::int64_t{doc->findBlockByNumber(number).lineCount()};
                  }),
      lines, max_lines);

  // Where the front cut ends: in the document, or in the entry when all the document goes.
  const bool clear = cut.whole >= static_cast<std::size_t>(held_blocks) && has_lines_;
  int cut_end = 0;
  std::int64_t cut_block_lines = 0;
  std::size_t first_kept = 0;
  qsizetype kept_from = 0;
  std::int64_t first_kept_cut = 0;
  if (cut.whole < static_cast<std::size_t>(held_blocks)) {
    const QTextBlock block = doc->findBlockByNumber(static_cast<int>(cut.whole));
    cut_end = block.position();
    if (cut.lines > 0) {
      cut_end += LineStart(block.text(), cut.lines);
      cut_block_lines = block.lineCount();
    }
  } else {
    first_kept = cut.whole - static_cast<std::size_t>(held_blocks);
    first_kept_cut = cut.lines;
    if (first_kept < lines.size()) {
      kept_from = counted.starts[first_kept] +
                  (first_kept_cut > 0 ? counted.line_starts[counted.first_start[first_kept] +
                                                            static_cast<std::size_t>(cut.lines)]
                                      : 0);
    }
  }
  const bool cut_inside_first = cut.whole == 0 && cut_end > 0;

  FlagScope appending(appending_);
  try {
    // The cursor is moved with setPosition inside edit blocks only: movePosition, and
    // setPosition outside an edit block, lay out the block the cursor is in, which may be long.
    // The removal and the insertion are separate changes, so that Qt redoes the layout only
    // around each.
    QTextCursor cursor(doc);
    if (clear || cut_end > 0) {
      cursor.beginEditBlock();
      cursor.setPosition(clear ? doc->characterCount() - 1 : cut_end, QTextCursor::KeepAnchor);
      cursor.removeSelectedText();
      if (clear) has_lines_ = false;
      layout_->SetFrontCut(cut_inside_first);
      cursor.endEditBlock();
      layout_->SetFrontCut(false);
    }
    int first_new_block = -1;
    if (first_kept < lines.size()) {
      cursor.beginEditBlock();
      first_new_block = has_lines_ ? doc->blockCount() : 0;
      cursor.setPosition(doc->characterCount() - 1);
      const QStringView kept = QStringView(text).sliced(kept_from);
      cursor.insertText(has_lines_ ? u'\n' + kept.toString() : kept.toString());
      has_lines_ = true;
      cursor.endEditBlock();
    }

    // The line counts that Qt would know only from a layout.
    bool counts_set = false;
    if (cut.whole < static_cast<std::size_t>(held_blocks) && cut.lines > 0) {
      doc->firstBlock().setLineCount(static_cast<int>(cut_block_lines - cut.lines));
      counts_set = true;
    }
    if (first_new_block >= 0) {
      QTextBlock block = doc->findBlockByNumber(first_new_block);
      for (std::size_t i = first_kept; i < lines.size() && block.isValid();
           ++i, block = block.next()) {
        const std::int64_t block_lines = lines[i] - (i == first_kept ? first_kept_cut : 0);
        if (block_lines != block.lineCount()) {
          block.setLineCount(static_cast<int>(block_lines));
          counts_set = true;
        }
      }
    }
    if (counts_set) AnnounceLineCounts();
  } catch (...) {
    // Out of memory part way: the pane counts its lines afresh before the next entry.
    edited_ = true;
    throw;
  }

  // Every block's count should now be exact; if the document disagrees, count again.
  std::int64_t entry_lines = 0;
  for (const std::int64_t paragraph_lines : lines) entry_lines += paragraph_lines;
  const std::int64_t expected =
      std::clamp<std::int64_t>(held_lines + entry_lines, 0, std::max<std::int64_t>(0, max_lines));
  if (HeldLines() != expected) {
    qWarning("LogMemo: %lld lines after the entry, %lld expected; counting again",
             static_cast<long long>(HeldLines()), static_cast<long long>(expected));
    layout_stale_ = true;
    RefreshLayout();
  }

  // The newest line into view: the caret at the end, the view at the last line.
  QTextCursor end(doc);
  end.setPosition(doc->characterCount() - 1);
  setTextCursor(end);
  verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

void LogMemo::RefreshLayoutIfStale() {
  if (edited_ || layout_stale_ || viewport()->width() != known_viewport_width_) RefreshLayout();
}

void LogMemo::RefreshLayout() {
  QTextDocument* doc = document();
  if (edited_) {
    has_lines_ = !doc->isEmpty();
    edited_ = false;
  }
  // The width that the layout gives each line, read back from a line it placed (the last block
  // is the one on screen, which Qt lays out anyway).
  QPlainTextDocumentLayout* layout = PlainLayout(doc);
  const QTextBlock probe = doc->lastBlock();
  layout->ensureBlockLayout(probe);
  line_width_ = probe.layout()->lineAt(0).width();

  const QFont font = doc->defaultFont();
  const QFontMetricsF metrics(font, viewport());
  qreal widest = 0;
  for (char16_t c = 0x20; c < 0x7F; ++c) {
    widest = std::max(widest, metrics.horizontalAdvance(QChar(c)));
  }
  // A fixed-pitch font has no kerning to make a line wider than the sum of its advances; one
  // character is kept in reserve against rounding.
  one_line_ascii_chars_ = QFontInfo(font).fixedPitch() && widest > 0
                              ? std::max<qsizetype>(0, qsizetype(line_width_ / widest) - 1)
                              : 0;

  // Qt counts a block that it has not laid out (since a resize, a font change or an edit) as
  // one line: count those.
  for (QTextBlock block = doc->firstBlock(); block.isValid(); block = block.next()) {
    if (block.layout()->lineCount() > 0) continue;
    const QString text = block.text();
    block.setLineCount(static_cast<int>(CountLines(text)));
  }
  known_viewport_width_ = viewport()->width();
  layout_stale_ = false;
  AnnounceLineCounts();
}

std::int64_t LogMemo::LayOut(QStringView paragraph, std::int64_t up_to,
                             std::vector<int>* starts) const {
  // Laid out in windows of the paragraph: Qt's line breaking looks ahead to the next break
  // opportunity, which in text without blanks is the end of the paragraph, so one layout of a
  // long paragraph is quadratic. A line found in a window is taken when the line after it also
  // ends well inside the window, so nothing near the window's end had a part in placing it;
  // the next window starts at the first line not taken.
  const QTextDocument* doc = document();
  const QFont font = doc->defaultFont();
  const QTextOption option = doc->defaultTextOption();
  std::vector<int> found_here;
  std::int64_t found = 0;
  qsizetype start = 0;
  // Only the first lines wanted (a cut at the front): a window about as long as they are.
  const qsizetype line_chars = std::max<qsizetype>(16, one_line_ascii_chars_ + 1);
  qsizetype window =
      up_to >= 0 ? std::min(kWindowChars, (up_to + 3) * line_chars + kGuardChars) : kWindowChars;
  for (;;) {
    const qsizetype end = std::min(paragraph.size(), start + window);
    const bool to_the_end = end == paragraph.size();
    QTextLayout layout(paragraph.mid(start, end - start).toString(), font, viewport());
    layout.setTextOption(option);
    found_here.clear();
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      line.setLineWidth(line_width_);
      found_here.push_back(line.textStart());
    }
    layout.endLayout();

    std::size_t taken = found_here.size();
    if (!to_the_end) {
      const int length = static_cast<int>(end - start);
      taken = 0;
      while (taken + 1 < found_here.size()) {
        const int next_end = taken + 2 < found_here.size() ? found_here[taken + 2] : length;
        if (next_end > length - kGuardChars) break;
        ++taken;
      }
      if (taken == 0) {
        window *= 2;
        continue;
      }
    }
    for (std::size_t i = 0; i < taken; ++i) {
      if (starts) starts->push_back(static_cast<int>(start + found_here[i]));
      if (++found > up_to && up_to >= 0) return found;
    }
    if (to_the_end) return found;
    start += found_here[taken];
  }
}

std::int64_t LogMemo::CountLines(QStringView paragraph) const {
  if (IsPlainAsciiText(paragraph) && paragraph.size() <= one_line_ascii_chars_) return 1;
  return LayOut(paragraph, -1, nullptr);
}

void LogMemo::AnnounceLineCounts() {
  QAbstractTextDocumentLayout* layout = document()->documentLayout();
  emit layout->documentSizeChanged(layout->documentSize());
}

}  // namespace kestrin
