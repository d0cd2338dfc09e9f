#include "log_memo.h"

#include <QDebug>
#include <QEvent>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QPlainTextDocumentLayout>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>
#include <QTimer>
#include <algorithm>
#include <climits>
#include <exception>
#include <ranges>
#include <set>

#include "error_report.h"
#include "front_cut.h"
#include "log_text.h"
#include "run_log.h"
#include "scope_guard.h"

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

// Entries wait at most about a frame, and at most this many bytes of them: a bigger entry is
// shown at once, after those that wait, rather than copied.
constexpr int kMostWaitMs = 16;
constexpr std::size_t kMostWaitingBytes = 1 << 20;
// A line whose end cannot be laid out without its start is laid out from its start up to this
// many bytes; a longer one only from near its end.
constexpr std::size_t kLongestLaidOutLine = std::size_t{1} << 20;
// Of a longer line the pane keeps about this many display lines: Qt lays out the block again
// at each change, from its start.
constexpr std::size_t kViewLines = 200;
// A paragraph of the live tail shows at most its last this many bytes: laying out a huge line
// at every frame would hold the window up, and the pane shows only its end while it grows.
constexpr std::size_t kMostLiveParagraph = 8 * 1024;

// `text` with every paragraph longer than kMostLiveParagraph cut to its end (from a character's
// start), in `room` when anything was cut.
std::string_view BoundedLiveText(std::string_view text, std::string& room) {
  auto too_long = [&] {
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = text.find('\n', at);
      if (end == std::string_view::npos) end = text.size();
      if (end - at > kMostLiveParagraph) return true;
      at = end + 1;
    }
    return false;
  };
  if (!too_long()) return text;
  room.clear();
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::size_t from = at;
    if (end - at > kMostLiveParagraph) {
      from = end - kMostLiveParagraph;
      while (from < end && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
    }
    room.append(text.substr(from, end - from));
    if (end < text.size()) room += '\n';
    at = end + 1;
  }
  return room;
}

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
  // Read only: the user selects, copies and scrolls by mouse and keyboard, and cannot wipe the
  // log by a key. The caret moves by keyboard too, for selecting.
  setReadOnly(true);
  setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  // A change other than through Append (a clear) changes its lines too; count them again before
  // the next entry.
  connect(document(), &QTextDocument::contentsChange, this, [this] {
    if (!appending_) edited_ = true;
  });
  flush_timer_ = new QTimer(this);
  flush_timer_->setSingleShot(true);
  flush_timer_->setInterval(kMostWaitMs);
  connect(flush_timer_, &QTimer::timeout, this,
          [this] { RunReported(window(), [this] { Flush(); }); });
}

void LogMemo::Append(LogEntry pieces, std::int32_t max_lines) {
  // An entry of one piece is taken where it lies; one of several is joined first.
  const std::string joined = pieces.size() == 1 ? std::string() : JoinedEntry(pieces);
  const std::string_view entry = pieces.size() == 1 ? pieces.front() : std::string_view(joined);
  Take(entry, max_lines);
  emit entryAppended(entry);
}

void LogMemo::Take(std::string_view entry, std::int32_t max_lines) {
  const bool error = is_error_ && is_error_(entry);
  const ByteSpan whole{0, entry.size()};
  const std::span<const ByteSpan> errors =
      error ? std::span<const ByteSpan>(&whole, 1) : std::span<const ByteSpan>();
  if (!hold_) {
    Show(entry, max_lines, errors);
    return;
  }
  // An entry under another cap, or too big to wait, comes after those waiting.
  if (!waiting_starts_.empty() && max_lines != waiting_max_lines_) Flush();
  if (entry.size() > kMostWaitingBytes) {
    Flush();
    Show(entry, max_lines, errors);
    return;
  }
  const std::size_t start = waiting_starts_.empty() ? 0 : waiting_.size() + 2;
  // Reserved first, so that a failure leaves the waiting entries as they were.
  waiting_.reserve(start + entry.size());
  if (error) waiting_errors_.reserve(waiting_errors_.size() + 1);
  waiting_starts_.push_back(start);
  if (error) waiting_errors_.push_back({start, start + entry.size()});
  if (start > 0) waiting_ += "\r\n";
  waiting_ += entry;
  waiting_max_lines_ = max_lines;
  if (waiting_.size() > kMostWaitingBytes) {
    Flush();
  } else if (!flush_timer_->isActive()) {
    flush_timer_->start();
  }
}

void LogMemo::HoldUpdates(bool hold) {
  hold_ = hold;
  if (!hold) Flush();
}

void LogMemo::Flush() {
  flush_timer_->stop();
  if (waiting_starts_.empty()) return;
  const std::string entries = std::move(waiting_);
  const std::vector<std::size_t> starts = std::move(waiting_starts_);
  const std::vector<ByteSpan> errors = std::move(waiting_errors_);
  waiting_.clear();
  waiting_starts_.clear();
  waiting_errors_.clear();
  try {
    Show(entries, waiting_max_lines_, errors);
    return;
  } catch (...) {
    if (starts.size() == 1) throw;
  }
  // Once more one by one, so that a failure costs only the entry it comes from: what the
  // failed update cut from the front, the entries would have cut all the same.
  std::exception_ptr first_failure;
  std::size_t next_error = 0;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const std::size_t end = i + 1 < starts.size() ? starts[i + 1] - 2 : entries.size();
    const ByteSpan whole{0, end - starts[i]};
    const bool error = next_error < errors.size() && errors[next_error].begin == starts[i];
    if (error) ++next_error;
    try {
      Show(std::string_view(entries).substr(starts[i], end - starts[i]), waiting_max_lines_,
           error ? std::span<const ByteSpan>(&whole, 1) : std::span<const ByteSpan>());
    } catch (...) {
      if (!first_failure) first_failure = std::current_exception();
    }
  }
  if (first_failure) std::rethrow_exception(first_failure);
}

int LogMemo::LineCount() {
  Flush();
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

std::optional<LogMemo::EntryLines> LogMemo::CountFromTheEnd(QStringView text,
                                                            std::int64_t max_lines,
                                                            bool at_line_start, bool whole_entry,
                                                            Shortfall* shortfall) const {
  // Paragraph by paragraph from the newest, until they fill the pane. The older ones then go
  // whole whatever their count, so they are taken together as one part of a single line (the
  // least they hold): the cut is the same, and an entry of many lines is not counted in full.
  EntryLines counted;
  std::int64_t lines = 0;
  qsizetype end = text.size();
  const auto older_go_whole = [&counted] {
    counted.starts.push_back(0);
    counted.lines.push_back(1);
    counted.first_start.push_back(counted.line_starts.size());
  };
  for (;;) {
    qsizetype start = end;
    while (start > 0 && !IsParagraphBreak(text[start - 1].unicode())) --start;
    const QStringView paragraph = text.sliced(start, end - start);
    const bool complete = start > 0 || at_line_start;
    const std::int64_t needed = std::max<std::int64_t>(1, max_lines - lines);
    std::int64_t paragraph_lines = 1;
    qsizetype counted_from = 0;
    counted.first_start.push_back(counted.line_starts.size());
    if (!complete || paragraph.size() > 2 * (needed + 8) * (one_line_ascii_chars_ + 1)) {
      const std::optional<LastLines> last =
          FindLastLines(paragraph, needed, complete, shortfall, &counted.line_starts);
      if (!last) return std::nullopt;
      counted_from = last->from;
      paragraph_lines = last->lines;
    } else if (!IsPlainAsciiText(paragraph) || paragraph.size() > one_line_ascii_chars_) {
      paragraph_lines = LayOut(paragraph, -1, &counted.line_starts);
    }
    counted.starts.push_back(start + counted_from);
    counted.lines.push_back(paragraph_lines);
    lines += paragraph_lines;
    if (counted_from > 0) {
      older_go_whole();
      break;
    }
    if (start == 0) {
      if (whole_entry) break;
      if (lines < max_lines) {
        *shortfall = Shortfall::kMoreText;
        return std::nullopt;
      }
      older_go_whole();
      break;
    }
    end = start - 1;
    if (text[end] == u'\n' && end > 0 && text[end - 1] == u'\r') --end;
    if (lines >= max_lines) {
      older_go_whole();
      break;
    }
  }
  std::reverse(counted.starts.begin(), counted.starts.end());
  std::reverse(counted.lines.begin(), counted.lines.end());
  std::reverse(counted.first_start.begin(), counted.first_start.end());
  return counted;
}

std::optional<LogMemo::LastLines> LogMemo::FindLastLines(QStringView paragraph, std::int64_t needed,
                                                         bool complete, Shortfall* shortfall,
                                                         std::vector<int>* starts) const {
  // From a line start proven near the end, farther back each time until the lines after it
  // are enough.
  const qsizetype size = paragraph.size();
  bool too_short = most_line_ascii_chars_ > 0;
  for (qsizetype distance = (needed + 8) * (one_line_ascii_chars_ + 1) * 5 / 4;
       most_line_ascii_chars_ > 0; distance *= 2) {
    const qsizetype around = size - distance;
    if (around < 4 * most_line_ascii_chars_) break;
    qsizetype from = complete ? PeriodicLineStart(paragraph, around) : -1;
    if (from < 0) from = ProvenLineStart(paragraph, around);
    if (from < 0) {
      too_short = false;
      break;
    }
    std::vector<int> found;
    const std::int64_t lines = LayOut(paragraph.sliced(from), -1, &found);
    if (lines >= needed) {
      starts->insert(starts->end(), found.begin(), found.end());
      return LastLines{from, lines};
    }
  }
  if (complete) return LastLines{0, LayOut(paragraph, -1, starts)};
  *shortfall = too_short ? Shortfall::kMoreText : Shortfall::kLineStart;
  return std::nullopt;
}

qsizetype LogMemo::ProvenLineStart(QStringView paragraph, qsizetype around) const {
  // Printable ASCII in the pane's fixed-pitch font: a line holds at most C characters before
  // the blanks at its end (C = most_line_ascii_chars_). Around `around` the text is such, and
  // no run of blanks that reaches there is longer than B <= C: then the line that holds
  // `around` is at most C + B long, so the next line starts in (around, around + C + B].
  // Lines are followed from every position there, always the one farthest behind, until all
  // have met in one position: whichever of them is a line start, that position is one too.
  const qsizetype most = most_line_ascii_chars_;
  const qsizetype size = paragraph.size();
  const qsizetype lo = around - 4 * most, hi = around + 4 * most;
  if (most <= 0 || lo < 0 || hi > size || !IsPlainAsciiText(paragraph.sliced(lo, hi - lo))) {
    return -1;
  }
  qsizetype blanks = 0;
  for (qsizetype i = lo; i < hi; ++i) {
    if (paragraph[i] != u' ') continue;
    qsizetype first = i;
    while (first > 0 && paragraph[first - 1] == u' ') --first;
    while (i < size && paragraph[i] == u' ') ++i;
    blanks = std::max(blanks, i - first);
  }
  if (blanks > most) return -1;

  std::set<qsizetype> heads;
  for (qsizetype at = around + 1; at <= around + most + blanks; ++at) heads.insert(at);
  for (qsizetype steps = 4 * std::ssize(heads); heads.size() > 4 && steps > 0; --steps) {
    const qsizetype behind = *heads.begin();
    heads.erase(heads.begin());
    const qsizetype next = NextLineStart(paragraph, behind);
    if (next >= size) return -1;
    heads.insert(next);
  }
  if (heads.size() > 4) return -1;
  // The few left: each followed for many lines at once; the first start they all share.
  constexpr std::int64_t kFollowed = 512;
  std::vector<std::vector<qsizetype>> followed;
  for (const qsizetype head : heads) {
    std::vector<int> starts;
    LayOut(paragraph.sliced(head), kFollowed, &starts);
    std::vector<qsizetype>& line_starts = followed.emplace_back();
    for (const int start : starts) line_starts.push_back(head + start);
  }
  for (const qsizetype candidate : followed.front()) {
    if (std::ranges::all_of(followed, [candidate](const std::vector<qsizetype>& starts) {
          return std::ranges::binary_search(starts, candidate);
        })) {
      return candidate;
    }
  }
  return -1;
}

qsizetype LogMemo::PeriodicLineStart(QStringView paragraph, qsizetype before) const {
  // The paragraph's text repeats with a period P from `repeats_from` on. Lines are followed
  // from its start, k at a time, until a group of k starts at the same place in the period as
  // an earlier one. Qt lays out the same text from a line start the same way, and how a group
  // is found depends only on the text the layout read for it: so after that, the groups repeat
  // every D characters (a multiple of P) as long as what each reads lies inside the paragraph.
  constexpr qsizetype kSample = 8192, kMostLead = 256 * 1024;
  constexpr std::int64_t kGroup = 16;
  const qsizetype size = paragraph.size();
  if (size < 4 * kSample) return -1;
  const QStringView sample = paragraph.sliced(size - kSample);
  // The sample's shortest period, from its prefix function.
  std::vector<qsizetype> border(static_cast<std::size_t>(kSample), 0);
  for (qsizetype i = 1, k = 0; i < kSample; ++i) {
    while (k > 0 && sample[i] != sample[k]) k = border[static_cast<std::size_t>(k - 1)];
    if (sample[i] == sample[k]) ++k;
    border[static_cast<std::size_t>(i)] = k;
  }
  const qsizetype period = kSample - border.back();
  if (period > kSample / 4) return -1;
  // Where the repetition starts, compared backwards a block at a time.
  qsizetype repeats_from = size - kSample;
  for (constexpr qsizetype kBlock = 4096; repeats_from > 0;) {
    const qsizetype block = std::min(kBlock, repeats_from);
    if (paragraph.sliced(repeats_from - block, block) ==
        paragraph.sliced(repeats_from - block + period, block)) {
      repeats_from -= block;
      continue;
    }
    while (paragraph[repeats_from - 1] == paragraph[repeats_from - 1 + period]) --repeats_from;
    break;
  }
  if (repeats_from > kMostLead) return -1;

  // Group starts by their place in the period: the first seen there.
  std::vector<qsizetype> seen(static_cast<std::size_t>(period), -1);
  std::vector<std::pair<qsizetype, qsizetype>> reached;  // group start, what its layout read
  std::vector<int> starts;
  for (qsizetype at = 0, groups = 0; groups < 2 * period + 64; ++groups) {
    starts.clear();
    qsizetype read = 0;
    LayOut(paragraph.sliced(at), kGroup, &starts, &read);
    if (std::ssize(starts) <= kGroup || at + read >= before) return -1;
    if (at >= repeats_from) {
      qsizetype& first = seen[static_cast<std::size_t>((at - repeats_from) % period)];
      if (first >= 0) {
        const qsizetype cycle = at - first;
        qsizetype farthest = 0;  // past the cycle's first start
        for (const auto& [group, group_read] : reached) {
          if (group >= first) farthest = std::max(farthest, group - first + group_read);
        }
        // Start first + j * cycle is proven while the cycle before it read inside the text.
        const qsizetype cycles =
            std::min((before - first) / cycle, (size - first - farthest) / cycle + 1);
        return cycles > 0 ? first + cycles * cycle : -1;
      }
      first = at;
      reached.emplace_back(at, read);
    }
    at += starts[static_cast<std::size_t>(kGroup)];
  }
  return -1;
}

qsizetype LogMemo::NextLineStart(QStringView paragraph, qsizetype at) const {
  std::vector<int> starts;
  LayOut(paragraph.sliced(at), 1, &starts);
  return starts.size() > 1 ? at + starts[1] : paragraph.size();
}

int LogMemo::LineStart(QStringView paragraph, std::int64_t line) const {
  std::vector<int> starts;
  LayOut(paragraph, line, &starts);
  return static_cast<int>(static_cast<std::int64_t>(starts.size()) > line
                              ? starts[static_cast<std::size_t>(line)]
                              : paragraph.size());
}

void LogMemo::ShowLiveTail(std::string_view tail) {
  Flush();
  RemoveLiveTail();
  live_ = tail;
  RestoreLiveTail();
}

void LogMemo::RemoveLiveTail() {
  if (live_from_ < 0) return;
  QTextDocument* doc = document();
  // Cleared meanwhile: gone already.
  if (live_from_ > doc->characterCount() - 1) {
    live_from_ = -1;
    return;
  }
  appending_ = true;
  const ScopeGuard appended([this] { appending_ = false; });
  QTextCursor cursor(doc);
  cursor.beginEditBlock();
  cursor.setPosition(live_after_lines_ ? live_from_ : 0);
  cursor.setPosition(doc->characterCount() - 1, QTextCursor::KeepAnchor);
  cursor.removeSelectedText();
  has_lines_ = live_after_lines_;
  cursor.endEditBlock();
  live_from_ = -1;
}

void LogMemo::RestoreLiveTail() noexcept {
  if (live_.empty() || live_from_ >= 0) return;
  try {
    live_after_lines_ = has_lines_;
    const int from = document()->characterCount() - 1;
    // Its last MaxLogLines paragraphs at most, under no cap: it cuts nothing of what the pane
    // holds, so that taking it out leaves the pane as it was.
    std::string_view shown = live_;
    std::size_t at = shown.size();
    for (int breaks = 0; at > 0 && breaks <= MaxLogLines; ++breaks) {
      at = shown.find_last_of('\n', at - 1);
      if (at == std::string_view::npos) at = 0;
    }
    if (at > 0) shown.remove_prefix(at + 1);
    std::string bounded;
    Show(BoundedLiveText(shown, bounded), INT32_MAX, {});
    live_from_ = from;
  } catch (...) {
    live_.clear();  // not shown: nothing to take back
  }
}

void LogMemo::Show(std::string_view entry, std::int32_t max_lines,
                   std::span<const ByteSpan> errors) {
  // The live tail stays the last thing shown: it goes while the entry comes, then comes back.
  if (live_from_ >= 0) {
    RemoveLiveTail();
    const ScopeGuard back([this] { RestoreLiveTail(); });
    Show(entry, max_lines, errors);
    return;
  }
  RefreshLayoutIfStale();
  const bool updates_were_enabled = updatesEnabled();
  setUpdatesEnabled(false);
  const ScopeGuard restore_updates(
      [this, updates_were_enabled] { setUpdatesEnabled(updates_were_enabled); });
  const CountedTail tail = CountTail(entry, max_lines);
  const std::vector<ParagraphSpan> error_paragraphs = ErrorParagraphs(entry, tail, errors);
  const std::int64_t held_lines = HeldLines();
  const CutPlan plan = PlanCut(tail.counted, max_lines);

  appending_ = true;
  const ScopeGuard appended([this] { appending_ = false; });
  try {
    // The cursor is moved with setPosition inside edit blocks only: movePosition, and
    // setPosition outside an edit block, lay out the block the cursor is in, which may be long.
    // The removal and the insertion are separate changes, so that Qt redoes the layout only
    // around each.
    QTextCursor cursor(document());
    RemoveFront(cursor, plan);
    const int first_new_block = InsertKept(cursor, tail, plan, error_paragraphs);
    SetKnownLineCounts(tail.counted.lines, plan, first_new_block);
  } catch (...) {
    // Out of memory part way: the pane counts its lines afresh before the next entry.
    edited_ = true;
    throw;
  }
  CheckLineCount(held_lines, tail.counted.lines, max_lines);
  ShowNewestLine();
}

LogMemo::CountedTail LogMemo::CountTail(std::string_view entry, std::int32_t max_lines) const {
  // Only the end of the entry is decoded and counted, as much as the pane keeps: more when it
  // falls short, or from the start of the line it begins in when a line start cannot be
  // proven inside that line.
  std::size_t tail_bytes =
      std::max<std::size_t>(64 * 1024, 3 * (static_cast<std::size_t>(std::max(0, max_lines)) + 8) *
                                           static_cast<std::size_t>(one_line_ascii_chars_ + 1));
  std::size_t from = entry.size() > tail_bytes ? entry.size() - tail_bytes : 0;
  bool bounded_view = false;
  for (;;) {
    LogTextTail tail = DecodeLogTextTail(entry, from);
    Shortfall shortfall = Shortfall::kMoreText;
    std::optional<EntryLines> counted =
        CountFromTheEnd(tail.text, max_lines, bounded_view || tail.from == tail.line_start,
                        bounded_view || tail.from == 0, &shortfall);
    if (counted) return {std::move(tail.text), std::move(*counted), tail.from};
    if (!bounded_view && shortfall == Shortfall::kLineStart &&
        tail.from - tail.line_start > kLongestLaidOutLine) {
      // Too long a line to lay out from its start: the entry shows as a bounded view of it, its
      // last bytes wrapped from where they begin (about kViewLines lines), and what follows.
      bounded_view = true;
      const std::size_t line_end = std::min(entry.find_first_of("\r\n", from), entry.size());
      const std::size_t view_bytes =
          (kViewLines + 8) * static_cast<std::size_t>(one_line_ascii_chars_ + 1);
      if (line_end > view_bytes) from = std::max(from, line_end - view_bytes);
    } else if (shortfall == Shortfall::kLineStart) {
      from = tail.line_start;
    } else {
      tail_bytes = std::max(tail_bytes * 4, 2 * (entry.size() - tail.from));
      from = entry.size() > tail_bytes ? entry.size() - tail_bytes : 0;
    }
  }
}

std::vector<LogMemo::ParagraphSpan> LogMemo::ErrorParagraphs(std::string_view entry,
                                                             const CountedTail& tail,
                                                             std::span<const ByteSpan> errors) {
  std::vector<ParagraphSpan> spans;
  if (errors.empty()) return spans;
  // CR and LF are the same characters in the bytes and in the text decoded from them, one for
  // one: a byte lies in the text after as many of them as the bytes before it hold. Both are
  // walked once, forward, as far as the last error entry.
  const std::vector<qsizetype>& starts = tail.counted.starts;
  const auto is_break = [](auto c) { return c == '\r' || c == '\n'; };
  std::size_t byte = tail.from;  // the bytes read: [tail.from, byte)
  std::int64_t byte_breaks = 0;  // the CR and LF among them
  qsizetype text_at = 0;         // the text read: [0, text_at)
  std::int64_t text_breaks = 0;  // the CR and LF among it
  // The count of CR and LF before byte `at`.
  const auto breaks_before = [&](std::size_t at) {
    for (; byte < at; ++byte) byte_breaks += is_break(entry[byte]) ? 1 : 0;
    return byte_breaks;
  };
  // The position in the text right after its `count`th CR or LF (0 for none).
  const auto after_break = [&](std::int64_t count) {
    for (; text_breaks < count && text_at < tail.text.size(); ++text_at) {
      text_breaks += is_break(tail.text[text_at].unicode()) ? 1 : 0;
    }
    return text_at;
  };
  for (const ByteSpan& error : errors) {
    if (error.end <= tail.from) continue;  // before the text: cut
    ParagraphSpan span;
    // The entry starts at a line start: the position after the line break before it.
    if (error.begin > tail.from) {
      const qsizetype begin = after_break(breaks_before(error.begin));
      span.first =
          static_cast<std::size_t>(std::ranges::lower_bound(starts, begin) - starts.begin());
    }
    // It ends at the CR of the "\r\n" before the next entry: its paragraphs start at or before
    // that CR.
    span.end = starts.size();
    if (error.end < entry.size()) {
      const qsizetype cr = after_break(breaks_before(error.end) + 1) - 1;
      span.end = static_cast<std::size_t>(std::ranges::upper_bound(starts, cr) - starts.begin());
    }
    if (span.first < span.end) spans.push_back(span);
  }
  return spans;
}

LogMemo::CutPlan LogMemo::PlanCut(const EntryLines& counted, std::int32_t max_lines) const {
  const QTextDocument* doc = document();
  const int held_blocks = has_lines_ ? doc->blockCount() : 0;
  CutPlan plan;
  plan.cut = CutFront(HeldLines(),
                      std::views::iota(0, held_blocks) | std::views::transform([doc](int number) {
                        return std::int64_t{doc->findBlockByNumber(number).lineCount()};
                      }),
                      counted.lines, max_lines);
  const FrontCut& cut = plan.cut;
  // Where the front cut ends: in the document, or in the entry when all the document goes.
  plan.in_document = cut.whole < static_cast<std::size_t>(held_blocks);
  plan.clear = !plan.in_document && has_lines_;
  if (plan.in_document) {
    const QTextBlock block = doc->findBlockByNumber(static_cast<int>(cut.whole));
    plan.cut_end = block.position();
    if (cut.lines > 0) {
      plan.cut_end += LineStart(block.text(), cut.lines);
      plan.cut_block_lines = block.lineCount();
    }
    return plan;
  }
  plan.first_kept = cut.whole - static_cast<std::size_t>(held_blocks);
  plan.first_kept_cut = cut.lines;
  if (plan.first_kept < counted.lines.size()) {
    plan.kept_from = counted.starts[plan.first_kept];
    if (cut.lines > 0) {
      plan.kept_from += counted.line_starts[counted.first_start[plan.first_kept] +
                                            static_cast<std::size_t>(cut.lines)];
    }
  }
  return plan;
}

void LogMemo::RemoveFront(QTextCursor& cursor, const CutPlan& plan) {
  if (!plan.clear && plan.cut_end == 0) return;
  QTextDocument* doc = document();
  cursor.beginEditBlock();
  cursor.setPosition(plan.clear ? doc->characterCount() - 1 : plan.cut_end,
                     QTextCursor::KeepAnchor);
  cursor.removeSelectedText();
  if (plan.clear) has_lines_ = false;
  layout_->SetFrontCut(plan.cut.whole == 0 && plan.cut_end > 0);
  cursor.endEditBlock();
  layout_->SetFrontCut(false);
}

int LogMemo::InsertKept(QTextCursor& cursor, const CountedTail& tail, const CutPlan& plan,
                        const std::vector<ParagraphSpan>& errors) {
  if (plan.first_kept >= tail.counted.lines.size()) return -1;
  QTextDocument* doc = document();
  cursor.beginEditBlock();
  const int first_new_block = has_lines_ ? doc->blockCount() : 0;
  cursor.setPosition(doc->characterCount() - 1);
  // Plain, whatever colour the line before has.
  if (is_error_) cursor.setCharFormat(QTextCharFormat());
  const QStringView kept = QStringView(tail.text).sliced(plan.kept_from);
  cursor.insertText(has_lines_ ? u'\n' + kept.toString() : kept.toString());
  has_lines_ = true;
  // In the same edit, so that the entry is one change of the document.
  QTextCharFormat error;
  error.setForeground(error_colour_);
  for (const ParagraphSpan& span : errors) {
    const std::size_t first = std::max(span.first, plan.first_kept);
    if (first >= span.end) continue;
    QTextBlock block =
        doc->findBlockByNumber(first_new_block + static_cast<int>(first - plan.first_kept));
    for (std::size_t i = first; i < span.end && block.isValid(); ++i, block = block.next()) {
      cursor.setPosition(block.position());
      cursor.setPosition(block.position() + block.length() - 1, QTextCursor::KeepAnchor);
      cursor.setCharFormat(error);
    }
  }
  cursor.endEditBlock();
  return first_new_block;
}

void LogMemo::SetKnownLineCounts(const std::vector<std::int64_t>& lines, const CutPlan& plan,
                                 int first_new_block) {
  // The line counts that Qt would know only from a layout.
  bool counts_set = false;
  if (plan.in_document && plan.cut.lines > 0) {
    document()->firstBlock().setLineCount(static_cast<int>(plan.cut_block_lines - plan.cut.lines));
    counts_set = true;
  }
  if (first_new_block >= 0) {
    QTextBlock block = document()->findBlockByNumber(first_new_block);
    for (std::size_t i = plan.first_kept; i < lines.size() && block.isValid();
         ++i, block = block.next()) {
      const std::int64_t block_lines = lines[i] - (i == plan.first_kept ? plan.first_kept_cut : 0);
      if (block_lines != block.lineCount()) {
        block.setLineCount(static_cast<int>(block_lines));
        counts_set = true;
      }
    }
  }
  if (counts_set) AnnounceLineCounts();
}

void LogMemo::CheckLineCount(std::int64_t held_lines, const std::vector<std::int64_t>& lines,
                             std::int32_t max_lines) {
  // Every block's count should now be exact. A disagreement is a fault in the counting above:
  // it stops a debug build (and fails the tests, which watch for the warning); a release build
  // counts again so that the pane stays right.
  std::int64_t entry_lines = 0;
  for (const std::int64_t paragraph_lines : lines) entry_lines += paragraph_lines;
  const std::int64_t expected =
      std::clamp<std::int64_t>(held_lines + entry_lines, 0, std::max<std::int64_t>(0, max_lines));
  if (HeldLines() == expected) return;
  qWarning("LogMemo: %lld lines after the entry, %lld expected; counting again",
           static_cast<long long>(HeldLines()), static_cast<long long>(expected));
  Q_ASSERT_X(false, "LogMemo::CheckLineCount", "the pane's line count disagrees with its cut");
  layout_stale_ = true;
  RefreshLayout();
}

void LogMemo::SetErrorEntries(std::function<bool(std::string_view entry)> is_error,
                              const QColor& colour) {
  is_error_ = std::move(is_error);
  error_colour_ = colour;
  if (has_lines_) RecolourErrorLines();
}

void LogMemo::RecolourErrorLines() {
  // The error lines are known by their colour: the text keeps its format through every cut.
  QTextCharFormat error;
  error.setForeground(error_colour_);
  QTextCursor cursor(document());
  cursor.beginEditBlock();
  for (QTextBlock block = document()->firstBlock(); block.isValid(); block = block.next()) {
    const QTextBlock::iterator first = block.begin();
    if (first.atEnd() || !first.fragment().charFormat().hasProperty(QTextFormat::ForegroundBrush)) {
      continue;
    }
    cursor.setPosition(block.position());
    cursor.setPosition(block.position() + block.length() - 1, QTextCursor::KeepAnchor);
    cursor.setCharFormat(error);
  }
  cursor.endEditBlock();
}

void LogMemo::ShowNewestLine() {
  // The caret at the end, the view at the last line.
  QTextCursor end(document());
  end.setPosition(document()->characterCount() - 1);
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
  qreal widest = 0, narrowest = 0;
  for (char16_t c = 0x20; c < 0x7F; ++c) {
    const qreal advance = metrics.horizontalAdvance(QChar(c));
    widest = std::max(widest, advance);
    narrowest = c == 0x20 ? advance : std::min(narrowest, advance);
  }
  // A fixed-pitch font has no kerning to make a line wider than the sum of its advances; one
  // character is kept in reserve against rounding.
  one_line_ascii_chars_ = QFontInfo(font).fixedPitch() && widest > 0
                              ? std::max<qsizetype>(0, qsizetype(line_width_ / widest) - 1)
                              : 0;
  // The other way round, with a tenth in reserve against advances that the layout rounds.
  most_line_ascii_chars_ = one_line_ascii_chars_ > 0 && narrowest > 0
                               ? qsizetype(line_width_ / (0.9 * narrowest)) + 2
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

std::int64_t LogMemo::LayOut(QStringView paragraph, std::int64_t up_to, std::vector<int>* starts,
                             qsizetype* read) const {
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
    if (read) *read = std::max(*read, end);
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
