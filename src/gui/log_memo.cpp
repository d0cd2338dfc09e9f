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
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The first character at or after `from` that is not plain ASCII, or size: eight at a time
// where SSE2 is there (an entry of many lines is mostly plain ASCII).
qsizetype SkipPlainAscii(const char16_t* text, qsizetype from, qsizetype size) {
  qsizetype i = from;
#if defined(__SSE2__)
  const __m128i below = _mm_set1_epi16(0x20 - 1);
  const __m128i above = _mm_set1_epi16(0x7F);
  for (; i + 8 <= size; i += 8) {
    const __m128i chars = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
    // Compared as signed: a character from U+8000 up is negative, so not plain either.
    const __m128i plain =
        _mm_and_si128(_mm_cmpgt_epi16(chars, below), _mm_cmplt_epi16(chars, above));
    const unsigned other = ~static_cast<unsigned>(_mm_movemask_epi8(plain)) & 0xFFFFu;
    if (other != 0) return i + __builtin_ctz(other) / 2;
  }
#endif
  while (i < size && IsPlainAscii(text[i])) ++i;
  return i;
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
    if (!committing_) edited_ = true;
  });
}

void LogMemo::BeginUpdate() {
  RefreshLayoutIfStale();
  if (update_depth_++ == 0) setUpdatesEnabled(false);
}

void LogMemo::EndUpdate() noexcept {
  try {
    Commit();
  } catch (...) {
    // Out of memory while committing: the entry is lost, the pane counts its lines afresh.
    DropKept();
    edited_ = true;
  }
  if (update_depth_ > 0 && --update_depth_ == 0) setUpdatesEnabled(true);
}

void LogMemo::AppendLine(std::string_view entry) {
  if (!Deferring()) BeginBatch();
  // A failure part way leaves the kept entries as they were.
  const qsizetype text_before = pending_text_.size();
  const std::int64_t lines_before = pending_lines_;
  const std::size_t wrapped_before = wrapped_.size();
  const std::size_t starts_before = line_starts_.size();
  try {
    KeepEntry(entry.substr(0, entry.find('\0')));
  } catch (...) {
    pending_text_.truncate(text_before);
    pending_lines_ = lines_before;
    wrapped_.resize(wrapped_before);
    line_starts_.resize(starts_before);
    throw;
  }
  ++kept_entries_;
  if (update_depth_ == 0) Commit();
}

void LogMemo::KeepEntry(std::string_view entry) {
  if (kept_entries_ > 0) pending_text_ += QChar(QChar::ParagraphSeparator);
  const qsizetype base = pending_text_.size();
  pending_text_ += DecodeLogText(entry);

  // One pass over the entry: a paragraph of plain ASCII short enough is one line without more
  // ado (an entry of many lines is mostly such), any other is laid out.
  const char16_t* const text = reinterpret_cast<const char16_t*>(pending_text_.constData());
  const qsizetype size = pending_text_.size();
  qsizetype start = base;
  qsizetype i = base;
  bool plain_ascii = true;
  for (;;) {
    i = SkipPlainAscii(text, i, size);
    if (i < size && !IsParagraphBreak(text[i])) {
      plain_ascii = false;
      ++i;
      continue;
    }
    if (plain_ascii && i - start <= one_line_ascii_chars_) {
      ++pending_lines_;
    } else {
      AddParagraph(start, i, plain_ascii);
    }
    if (i == size) break;
    if (text[i] == u'\r' && i + 1 < size && text[i + 1] == u'\n') ++i;
    start = ++i;
    plain_ascii = true;
  }
}

void LogMemo::AddParagraph(qsizetype start, qsizetype end, bool plain_ascii) {
  const QStringView paragraph = QStringView(pending_text_).sliced(start, end - start);
  const std::size_t first_start = line_starts_.size();
  const std::int64_t lines = CountLines(paragraph, plain_ascii, &line_starts_);
  pending_lines_ += lines;
  if (lines != 1) wrapped_.push_back({start, end - start, lines, first_start});
}

int LogMemo::LineCount() {
  if (!Deferring()) BeginBatch();
  const std::int64_t lines = batch_base_lines_ + pending_lines_ - deleted_lines_;
  return static_cast<int>(std::clamp<std::int64_t>(lines, 0, INT_MAX));
}

void LogMemo::DeleteFirstLine() {
  if (!Deferring()) BeginBatch();
  if (batch_base_lines_ + pending_lines_ - deleted_lines_ <= 0) return;
  ++deleted_lines_;
  if (update_depth_ == 0) Commit();
}

void LogMemo::SetSelStart(int position) {
  Commit();
  QTextCursor cursor(document());
  cursor.setPosition(std::clamp(position, 0, document()->characterCount() - 1));
  setTextCursor(cursor);
}

void LogMemo::ScrollLines(int /*columns*/, int lines) {
  // The pane wraps at its width, so there is nothing to scroll sideways.
  Commit();
  QScrollBar* bar = verticalScrollBar();
  const std::int64_t target = std::int64_t{bar->value()} + lines;
  bar->setValue(static_cast<int>(std::clamp<std::int64_t>(target, bar->minimum(), bar->maximum())));
}

void LogMemo::resizeEvent(QResizeEvent* event) {
  QPlainTextEdit::resizeEvent(event);
  // Qt has reset every block to one line; count again now, so that the scroll bar is right.
  if (update_depth_ == 0 && !Deferring() && viewport()->width() != known_viewport_width_) {
    RefreshLayout();
  }
}

void LogMemo::changeEvent(QEvent* event) {
  QPlainTextEdit::changeEvent(event);
  if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
    layout_stale_ = true;
    if (update_depth_ == 0 && !Deferring()) RefreshLayout();
  }
}

void LogMemo::BeginBatch() {
  RefreshLayoutIfStale();
  batch_base_lines_ = CommittedLines();
}

std::int64_t LogMemo::CommittedLines() const {
  return has_lines_ ? document()->lineCount() : 0;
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
    block.setLineCount(static_cast<int>(CountLines(text, IsPlainAsciiText(text), nullptr)));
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

std::int64_t LogMemo::CountLines(QStringView paragraph, bool plain_ascii,
                                 std::vector<int>* starts) const {
  if (plain_ascii && paragraph.size() <= one_line_ascii_chars_) return 1;
  const std::size_t before = starts ? starts->size() : 0;
  const std::int64_t lines = LayOut(paragraph, -1, starts);
  // A paragraph of one line needs no record of where its lines start.
  if (starts && lines == 1) starts->resize(before);
  return lines;
}

void LogMemo::Commit() {
  if (!Deferring()) return;
  FlagScope committing(committing_);
  struct DropOnExit {
    LogMemo& pane;
    ~DropOnExit() { pane.DropKept(); }
  } drop_on_exit{*this};
  QTextDocument* doc = document();
  const std::int64_t committed = CommittedLines();
  std::int64_t skipped = deleted_lines_;

  // At the front: whole blocks, and the first lines of the block that then comes first.
  bool clear = false;
  int cut = 0;
  std::int64_t cut_lines = 0;
  std::int64_t cut_block_lines = 0;
  bool cut_inside_first = false;
  if (skipped >= committed) {
    clear = has_lines_;
    skipped -= committed;
  } else if (skipped > 0) {
    QTextBlock block = doc->firstBlock();
    while (skipped >= block.lineCount()) {
      skipped -= block.lineCount();
      block = block.next();
    }
    cut = block.position();
    if (skipped > 0) {
      const QString text = block.text();
      std::vector<int> starts;
      LayOut(text, skipped, &starts);
      const qsizetype line_start =
          std::min<qsizetype>(text.size(), static_cast<std::int64_t>(starts.size()) > skipped
                                               ? starts[static_cast<std::size_t>(skipped)]
                                               : text.size());
      cut += static_cast<int>(line_start);
      cut_lines = skipped;
      cut_block_lines = block.lineCount();
      cut_inside_first = block == doc->firstBlock() && line_start > 0;
    }
    skipped = 0;
  }

  // Of the kept entries the last lines survive: found from the end, paragraph by paragraph
  // (oldest last), and of the oldest only its last lines.
  struct Survivor {
    qsizetype start;
    std::int64_t lines;
    std::size_t first_start;
  };
  const std::int64_t kept_lines = std::max<std::int64_t>(0, pending_lines_ - skipped);
  const QStringView kept(pending_text_);
  std::vector<Survivor> survivors;
  std::int64_t found = 0;
  std::size_t wrapped = wrapped_.size();
  for (qsizetype end = kept.size(); kept_entries_ > 0 && found < kept_lines;) {
    Survivor survivor{end, 1, 0};
    if (wrapped > 0 && wrapped_[wrapped - 1].start + wrapped_[wrapped - 1].length == end) {
      const Wrapped& paragraph = wrapped_[--wrapped];
      survivor = {paragraph.start, paragraph.lines, paragraph.first_start};
    } else {
      while (survivor.start > 0 && !IsParagraphBreak(kept[survivor.start - 1].unicode())) {
        --survivor.start;
      }
    }
    survivors.push_back(survivor);
    found += survivor.lines;
    if (survivor.start == 0) break;
    end = survivor.start - 1;
    if (kept[end] == u'\n' && end > 0 && kept[end - 1] == u'\r') --end;
  }
  const std::int64_t oldest_skipped = std::max<std::int64_t>(0, found - kept_lines);
  QString text;
  if (!survivors.empty()) {
    const Survivor& oldest = survivors.back();
    const qsizetype offset =
        oldest_skipped > 0
            ? line_starts_[oldest.first_start + static_cast<std::size_t>(oldest_skipped)]
            : 0;
    text = kept.sliced(oldest.start + offset).toString();
  }

  // The cursor is moved with setPosition inside edit blocks only: movePosition, and
  // setPosition outside an edit block, lay out the block the cursor is in, which may be long.
  // The removal and the insertion are separate changes, so that Qt redoes the layout only
  // around each.
  QTextCursor cursor(doc);
  if (clear || cut > 0) {
    cursor.beginEditBlock();
    cursor.setPosition(clear ? doc->characterCount() - 1 : cut, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    if (clear) has_lines_ = false;
    layout_->SetFrontCut(cut_inside_first);
    cursor.endEditBlock();
    layout_->SetFrontCut(false);
  }
  cursor.beginEditBlock();
  int first_new_block = -1;
  if (!survivors.empty()) {
    first_new_block = has_lines_ ? doc->blockCount() : 0;
    cursor.setPosition(doc->characterCount() - 1);
    cursor.insertText(has_lines_ ? u'\n' + text : text);
    has_lines_ = true;
  }
  cursor.endEditBlock();

  // The line counts that Qt would know only from a layout.
  bool counts_set = false;
  if (cut_lines > 0) {
    doc->firstBlock().setLineCount(static_cast<int>(cut_block_lines - cut_lines));
    counts_set = true;
  }
  if (first_new_block >= 0) {
    QTextBlock block = doc->findBlockByNumber(first_new_block);
    for (auto survivor = survivors.rbegin(); survivor != survivors.rend() && block.isValid();
         ++survivor, block = block.next()) {
      const std::int64_t lines =
          survivor->lines - (survivor == survivors.rbegin() ? oldest_skipped : 0);
      if (lines != block.lineCount()) {
        block.setLineCount(static_cast<int>(lines));
        counts_set = true;
      }
    }
  }
  if (counts_set) AnnounceLineCounts();

  // Every block's count should now be exact; if the document disagrees, count again.
  const std::int64_t expected = std::max<std::int64_t>(0, committed - deleted_lines_) + kept_lines;
  if (CommittedLines() != expected) {
    qWarning("LogMemo: %lld lines after the commit, %lld expected; counting again",
             static_cast<long long>(CommittedLines()), static_cast<long long>(expected));
    layout_stale_ = true;
    RefreshLayout();
  }
}

void LogMemo::DropKept() {
  pending_text_.clear();
  kept_entries_ = 0;
  wrapped_.clear();
  line_starts_.clear();
  pending_lines_ = 0;
  deleted_lines_ = 0;
}

void LogMemo::AnnounceLineCounts() {
  QAbstractTextDocumentLayout* layout = document()->documentLayout();
  emit layout->documentSizeChanged(layout->documentSize());
}

}  // namespace kestrin
