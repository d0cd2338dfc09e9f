#include "run_log.h"

#include <array>
#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include "failure.h"

namespace kestrin {

namespace {

// The text of a format with its arguments, as the pieces it is made of: views into the format
// and the "%s" arguments, which are never copied, and the "%d" numbers written into storage of
// its own. A format with a few conversions (every one of the host's) needs no allocation.
class FormattedEntry {
 public:
  FormattedEntry(std::string_view format, std::initializer_list<LogArg> args) {
    if (args.size() > kInlineNumbers) {
      more_numbers_.resize(args.size());
      numbers_ = more_numbers_.data();
    }
    auto next = args.begin();
    std::size_t numbers = 0;
    std::size_t literal = 0;  // start of the format's bytes not yet taken
    for (std::size_t i = format.find('%'); i != std::string_view::npos;
         i = format.find('%', literal)) {
      Take(format.substr(literal, i - literal));
      if (++i == format.size()) throw Failure("Format '" + std::string(format) + "' invalid");
      literal = i + 1;
      const char conversion = format[i];
      if (conversion == '%') {
        Take(format.substr(i, 1));
        continue;
      }
      if (next == args.end() || (conversion != 's' && conversion != 'd') ||
          (conversion == 's') == std::holds_alternative<std::int64_t>(*next)) {
        throw Failure("Format '" + std::string(format) + "' invalid or incompatible with argument");
      }
      if (conversion == 's') {
        Take(std::get<std::string_view>(*next));
      } else {
        std::array<char, kNumberSize>& number = numbers_[numbers++];
        const auto written = std::to_chars(number.data(), number.data() + number.size(),
                                           std::get<std::int64_t>(*next));
        Take({number.data(), static_cast<std::size_t>(written.ptr - number.data())});
      }
      ++next;
    }
    Take(format.substr(literal));
  }
  FormattedEntry(const FormattedEntry&) = delete;
  FormattedEntry& operator=(const FormattedEntry&) = delete;

  LogEntry Pieces() const {
    if (!more_pieces_.empty()) return more_pieces_;
    return {inline_pieces_.data(), count_};
  }

 private:
  // The longest std::int64_t: "-9223372036854775808".
  static constexpr std::size_t kNumberSize = 20;
  static constexpr std::size_t kInlinePieces = 9;
  static constexpr std::size_t kInlineNumbers = 4;

  void Take(std::string_view piece) {
    if (piece.empty()) return;
    if (count_ < kInlinePieces) {
      inline_pieces_[count_++] = piece;
      return;
    }
    if (more_pieces_.empty()) more_pieces_.assign(inline_pieces_.begin(), inline_pieces_.end());
    more_pieces_.push_back(piece);
  }

  std::array<std::string_view, kInlinePieces> inline_pieces_;
  std::size_t count_ = 0;                      // of inline_pieces_
  std::vector<std::string_view> more_pieces_;  // all of them, once they outgrow inline_pieces_
  std::array<std::array<char, kNumberSize>, kInlineNumbers> inline_numbers_;
  std::vector<std::array<char, kNumberSize>> more_numbers_;  // for more arguments than that
  std::array<char, kNumberSize>* numbers_ = inline_numbers_.data();
};

}  // namespace

std::string FormatLog(std::string_view format, std::initializer_list<LogArg> args) {
  return JoinedEntry(FormattedEntry(format, args).Pieces());
}

void RunLog::AddLogFmt(std::string_view format, std::initializer_list<LogArg> args) {
  if (EntryPlaced()) TakeBackPlacedEntry();
  pane_.Append(FormattedEntry(format, args).Pieces(), MaxLogLines);
}

void RunLog::AddLogWithFile(std::string_view before, FilePart part) {
  if (EntryPlaced()) TakeBackPlacedEntry();
  pane_.AppendWithFile(before, part, MaxLogLines);
}

void RunLog::AddLog(std::string_view message) {
  if (EntryPlaced()) TakeBackPlacedEntry();
  pane_.Append(LogEntry(&message, 1), MaxLogLines);
}

std::optional<EntryPlace> RunLog::PlaceEntry(std::string_view before,
                                             std::function<void()> take_back) {
  if (EntryPlaced()) TakeBackPlacedEntry();
  std::optional<EntryPlace> place = pane_.PlaceEntry(before);
  if (place) take_back_ = std::move(take_back);
  return place;
}

void RunLog::EndPlacedEntry(std::size_t length) {
  if (!EntryPlaced()) return;
  take_back_ = nullptr;
  pane_.EndPlacedEntry(length);
}

void RunLog::TakeBackPlacedEntry() {
  if (!EntryPlaced()) return;
  const std::function<void()> take_back = std::exchange(take_back_, nullptr);
  struct TakeBack {
    LogPane& pane;
    ~TakeBack() { pane.TakeBackPlacedEntry(); }
  } pane{pane_};
  take_back();
}

RunLog::Batch::Batch(RunLog& log) : log_(log) {
  if (log_.batch_depth_++ == 0) log_.pane_.BeginBatch();
}

RunLog::Batch::~Batch() {
  if (--log_.batch_depth_ > 0) return;
  try {
    log_.pane_.EndBatch();
  } catch (...) {
    // A pane that cannot write its batch out has lost it as it would a single entry.
  }
}

}  // namespace kestrin
