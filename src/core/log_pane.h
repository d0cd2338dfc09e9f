#pragma once

// The pane that shows the run log, as the GUI-free core sees it: the window's pane, the
// runner's stdout and the tests' panes all take whole entries through one call.

#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "huge_pages.h"

namespace kestrin {

// An entry as the pieces it is made of, in order; the entry is their concatenation. A large
// entry (a script's output) comes as views into the bytes it was made from, never copied.
using LogEntry = std::span<const std::string_view>;

// A large piece of an entry that lies in a file rather than in memory (a run's output kept on
// disk): `length` bytes of descriptor `fd` from its start.
struct FilePart {
  int fd = -1;
  std::size_t length = 0;
};

// Where a pane that took an entry in place (LogPane::PlaceEntry) wants its bytes: written at
// explicit offsets from `at` on into `fd`, a descriptor of the pane's file that reads too.
struct EntryPlace {
  int fd = -1;
  std::size_t at = 0;
};

// The pane holds the lines itself and decides what a line is: a line as the pane displays it,
// so an entry wider than the pane or with line breaks in it occupies several.
class LogPane {
 public:
  virtual ~LogPane() = default;

  // Appends an entry as the last line(s) and keeps only the newest `max_lines` display lines
  // (CutFront tells which go), with the newest line brought into view: the caret at the end
  // and the view at the last line. Repainting is suspended during the change and resumed
  // however it ends. The entry may hold zero bytes; line breaks are "\r\n".
  virtual void Append(LogEntry entry, std::int32_t max_lines) = 0;

  // Appends the entry `before`, then the file's part, as Append does. By default the part is
  // mapped and appended as a view, which a pane reads only as far as it needs; a pane that
  // writes every byte out may copy the part from the file instead.
  virtual void AppendWithFile(std::string_view before, FilePart part, std::int32_t max_lines);

  // A pane that writes its entries into a file of its own may take a large entry in place: it
  // writes `before` and says where the entry's further bytes go, so that they are written
  // there as they come instead of being kept until the entry is due (a run's output, whose entry
  // follows lines that may still come). Until EndPlacedEntry or TakeBackPlacedEntry nothing
  // else is appended. None: the pane takes entries only whole (the default).
  virtual std::optional<EntryPlace> PlaceEntry(std::string_view /*before*/) { return std::nullopt; }
  // The placed entry is whole: `length` bytes after `before`, then its line end.
  virtual void EndPlacedEntry(std::size_t /*length*/) {}
  // The placed entry is taken back whole, as if never begun; its bytes are kept elsewhere.
  virtual void TakeBackPlacedEntry() {}

  // The entries appended between these two may go out together: the host brackets lines that
  // it writes in one go, with no script running between them. A pane that shows each entry as
  // it comes has nothing to do.
  virtual void BeginBatch() {}
  virtual void EndBatch() {}
};

// The part mapped right after the pages that hold `before`, so that the entry is one view and
// a pane that takes an entry where it lies copies none of the output.
inline void LogPane::AppendWithFile(std::string_view before, FilePart part,
                                    std::int32_t max_lines) {
  if (part.length == 0) {
    Append(LogEntry(&before, 1), max_lines);
    return;
  }
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t head = (before.size() + page - 1) / page * page;
  const std::size_t size = head + part.length;
  void* region = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (region == MAP_FAILED) throw std::bad_alloc();
  struct Unmap {
    void* at;
    std::size_t length;
    ~Unmap() { munmap(at, length); }
  } unmap{region, size};
  char* const start = static_cast<char*>(region);
  if (mmap(start + head, part.length, PROT_READ, MAP_PRIVATE | MAP_FIXED, part.fd, 0) ==
      MAP_FAILED) {
    throw std::bad_alloc();
  }
  std::memcpy(start + head - before.size(), before.data(), before.size());
  const std::string_view entry(start + head - before.size(), before.size() + part.length);
  Append(LogEntry(&entry, 1), max_lines);
}

// The entry in one string, for a pane that takes it whole; sized once, on huge pages when
// large (a script's output).
inline std::string JoinedEntry(LogEntry entry) {
  std::size_t size = 0;
  for (const std::string_view piece : entry) size += piece.size();
  std::string text;
  text.reserve(size);
  AdviseHugePages(text.data(), text.capacity());
  for (const std::string_view piece : entry) text += piece;
  return text;
}

}  // namespace kestrin
