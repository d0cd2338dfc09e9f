#pragma once

// The run log: the two calls through which the host writes every line (AddLog, AddLogFmt),
// the formatting of AddLogFmt and the program-wide cap on the pane's lines.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "log_pane.h"

namespace kestrin {

// The most lines that the pane keeps.
inline constexpr std::int32_t MaxLogLines = 1000;

// One argument of AddLogFmt: "%s" takes a string, "%d" an integer.
using LogArg = std::variant<std::string_view, std::int64_t>;

// printf-style substitution of "%s", "%d" and "%%". Throws Failure when the format does not fit
// its arguments. The text is never cut.
std::string FormatLog(std::string_view format, std::initializer_list<LogArg> args);

// The run log: every line the host writes goes through AddLog.
class RunLog {
 public:
  explicit RunLog(LogPane& pane) : pane_(pane) {}

  // Appends one entry, every byte of it (zero bytes too); the pane keeps the newest MaxLogLines
  // lines and brings the newest into view.
  void AddLog(std::string_view message);
  // The same for FormatLog's text. The pane takes it as its pieces: a "%s" argument is never
  // copied, however large.
  void AddLogFmt(std::string_view format, std::initializer_list<LogArg> args);
  // Appends the entry `before` followed by the file's part (LogPane::AppendWithFile).
  void AddLogWithFile(std::string_view before, FilePart part);

  // An entry that the pane takes in place (LogPane::PlaceEntry), its bytes written as they come.
  // A line added before it ends takes it back first: `take_back` moves the bytes out of the
  // pane's file, then the pane drops the entry, and the line goes before it as it would have.
  std::optional<EntryPlace> PlaceEntry(std::string_view before, std::function<void()> take_back);
  void EndPlacedEntry(std::size_t length);
  // Also when `take_back` throws: the entry goes, and the failure is passed on.
  void TakeBackPlacedEntry();
  bool EntryPlaced() const { return take_back_ != nullptr; }

  // While one lives, the entries may go out together (LogPane::BeginBatch). Batches nest; the
  // pane's batch ends with the outermost, however its scope ends.
  class Batch {
   public:
    explicit Batch(RunLog& log);
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

   private:
    RunLog& log_;
  };

 private:
  LogPane& pane_;
  int batch_depth_ = 0;
  std::function<void()> take_back_;  // while an entry is placed
};

}  // namespace kestrin
