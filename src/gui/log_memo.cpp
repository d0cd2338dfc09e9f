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
    // Out of memory while committing: the entry is lost, the pane stays usable.
    DropKept();
    layout_stale_ = true;
  }
  if (update_depth_ > 0 && --update_depth_ == 0) setUpdatesEnabled(true);
}

void LogMemo::AppendLine(std::string_view entry) {
  if (!Deferring()) RefreshLayoutIfStale();
  entry = entry.substr(0, entry.find('\0'));
  const qsizetype base = pending_text_.size();
  pending_text_ += DecodeLogText(entry);

  const QStringView text(pending_text_);
  qsizetype start = base;
  bool plain_ascii = true;
  for (qsizetype i = base;; ++i) {
    const bool at_end = i == text.size();
    const char16_t c = at_end ? u'\n' : text[i].unicode();
    if (!IsParagraphBreak(c)) {
      plain_ascii = plain_ascii && IsPlainAscii(c);
      continue;
    }
    Paragraph paragraph{start, i - start, 0, line_starts_.size()};
    paragraph.lines = CountParagraph(text.mid(start, i - start), plain_ascii);
    pending_lines_ += paragraph.lines;
    pending_.push_back(paragraph);
    if (at_end) break;
    if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ++i;
    start = i + 1;
    plain_ascii = true;
  }
  if (update_depth_ == 0) Commit();
}

int LogMemo::LineCount() {
  if (!Deferring()) RefreshLayoutIfStale();
  const std::int64_t lines = CommittedLines() + pending_lines_ - deleted_lines_;
  return static_cast<int>(std::clamp<std::int64_t>(lines, 0, INT_MAX));
}

void LogMemo::DeleteFirstLine() {
  if (!Deferring()) RefreshLayoutIfStale();
  if (CommittedLines() + pending_lines_ - deleted_lines_ <= 0) return;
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

bool LogMemo::Deferring() const {
  return !pending_.empty() || deleted_lines_ > 0;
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
  // Qt counts a block that it has not laid out as one line: lay out every block.
  QPlainTextDocumentLayout* layout = PlainLayout(doc);
  for (QTextBlock block = doc->firstBlock(); block.isValid(); block = block.next()) {
    layout->ensureBlockLayout(block);
  }
  // The width that the layout gives each line, read back from a line it laid out.
  line_width_ = doc->firstBlock().layout()->lineAt(0).width();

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
  known_viewport_width_ = viewport()->width();
  layout_stale_ = false;
}

std::int64_t LogMemo::CountParagraph(QStringView paragraph, bool plain_ascii) {
  if (plain_ascii && paragraph.size() <= one_line_ascii_chars_) return 1;
  const QTextDocument* doc = document();
  QTextLayout layout(paragraph.toString(), doc->defaultFont(), viewport());
  layout.setTextOption(doc->defaultTextOption());
  std::vector<int> starts;
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(line_width_);
    starts.push_back(line.textStart());
  }
  layout.endLayout();
  if (starts.size() > 1) line_starts_.insert(line_starts_.end(), starts.begin(), starts.end());
  return static_cast<std::int64_t>(starts.size());
}

void LogMemo::Commit() {
  if (!Deferring()) return;
  FlagScope committing(committing_);
  struct DropOnExit {
    LogMemo& pane;
    ~DropOnExit() { pane.DropKept(); }
  } drop_on_exit{*this};

  const std::int64_t committed = CommittedLines();
  std::int64_t skipped = deleted_lines_;
  if (skipped >= committed) {
    if (has_lines_) {
      QTextCursor cursor(document());
      cursor.select(QTextCursor::Document);
      cursor.removeSelectedText();
      has_lines_ = false;
    }
    skipped -= committed;
  } else if (skipped > 0) {
    RemoveLeadingLines(skipped);
    skipped = 0;
  }
  const std::int64_t expected = std::max<std::int64_t>(0, committed - deleted_lines_) +
                                std::max<std::int64_t>(0, pending_lines_ - skipped);
  InsertKept(skipped);
  // Every block's count should now be exact; if the layout disagrees, trust the layout.
  if (CommittedLines() != expected) {
    qWarning("LogMemo: %lld lines after the commit, %lld expected; counting again",
             static_cast<long long>(CommittedLines()), static_cast<long long>(expected));
    layout_stale_ = true;
    RefreshLayout();
  }
}

void LogMemo::RemoveLeadingLines(std::int64_t lines) {
  QTextDocument* doc = document();
  QPlainTextDocumentLayout* layout = PlainLayout(doc);
  QTextBlock block = doc->firstBlock();
  while (block.isValid() && lines >= block.lineCount()) {
    lines -= block.lineCount();
    block = block.next();
  }
  int cut = block.position();
  if (lines > 0) {
    layout->ensureBlockLayout(block);
    cut += block.layout()->lineAt(static_cast<int>(lines)).textStart();
  }
  QTextCursor cursor(doc);
  cursor.setPosition(cut, QTextCursor::KeepAnchor);
  cursor.removeSelectedText();
  // The block that was cut keeps a stale count until laid out again.
  if (lines > 0) layout->ensureBlockLayout(doc->firstBlock());
}

void LogMemo::InsertKept(std::int64_t skipped_lines) {
  std::size_t first = 0;
  while (first < pending_.size() && skipped_lines >= pending_[first].lines) {
    skipped_lines -= pending_[first].lines;
    ++first;
  }
  if (first == pending_.size()) return;

  const QStringView kept(pending_text_);
  QString text;
  if (has_lines_) text += u'\n';
  bool any_wraps = false;
  for (std::size_t i = first; i < pending_.size(); ++i) {
    const Paragraph& paragraph = pending_[i];
    const qsizetype offset =
        i == first && skipped_lines > 0
            ? line_starts_[paragraph.first_start + static_cast<std::size_t>(skipped_lines)]
            : 0;
    if (i != first) text += u'\n';
    text += kept.mid(paragraph.start + offset, paragraph.length - offset);
    any_wraps = any_wraps || paragraph.lines > 1;
  }

  QTextDocument* doc = document();
  const int first_block = has_lines_ ? doc->blockCount() : 0;
  QTextCursor cursor(doc);
  cursor.movePosition(QTextCursor::End);
  cursor.insertText(text);
  has_lines_ = true;

  // A new block counts as one line until laid out: lay out those that wrap.
  if (!any_wraps) return;
  QPlainTextDocumentLayout* layout = PlainLayout(doc);
  QTextBlock block = doc->findBlockByNumber(first_block);
  for (std::size_t i = first; i < pending_.size() && block.isValid(); ++i, block = block.next()) {
    const std::int64_t lines = pending_[i].lines - (i == first ? skipped_lines : 0);
    if (lines != 1) layout->ensureBlockLayout(block);
  }
}

void LogMemo::DropKept() {
  pending_text_.clear();
  pending_.clear();
  line_starts_.clear();
  pending_lines_ = 0;
  deleted_lines_ = 0;
}

}  // namespace kestrin
