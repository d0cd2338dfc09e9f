#pragma once

// A run's output as the host keeps it, once: in memory while it is small, and past that in a
// temporary file of its own on disk ($TMPDIR, else /var/tmp) that has no name and goes with it (the
// log's entry reads it from there), so that an output of any size costs the host little memory.
// Or it is written where its log entry will stand, in the pane's own file (Place).

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "log_pane.h"

namespace kestrin {

class RunOutput {
 public:
  // Beyond this many bytes the output moves to its file.
  static constexpr std::size_t kInMemory = std::size_t{16} << 20;
  // Up to this many it is an ordinary string; beyond, a mapping of kInMemory bytes of its own,
  // given back whole when it goes (the heap would keep such sizes cached, resident).
  static constexpr std::size_t kSmall = std::size_t{64} << 10;
  // Of the last run's file, up to this many bytes are kept for the next run to write over.
  static constexpr std::size_t kKeptFile = std::size_t{256} << 20;
  // Where the file is on a tmpfs, in memory, this many.
  static constexpr std::size_t kKeptOnTmpfs = std::size_t{4} << 20;

  RunOutput() = default;
  ~RunOutput();
  RunOutput(RunOutput&& other) noexcept;
  RunOutput& operator=(RunOutput&& other) noexcept;
  RunOutput(const RunOutput&) = delete;
  RunOutput& operator=(const RunOutput&) = delete;

  // Starts over empty, keeping the room of `spent` (the last run's output) where it had any:
  // pages written once are written again without faults, as run follows run. Its file's first
  // kKeptFile bytes stay too, written over in place by the next output that needs a file: the
  // file system then neither allocates nor frees them from run to run (kKeptOnTmpfs of a file
  // on a tmpfs).
  void StartOver(RunOutput&& spent) noexcept;

  // Appends a piece. Throws Failure when the bytes cannot be kept (no memory, no room on disk);
  // what was kept before stays.
  void Append(std::string_view bytes);

  std::size_t Size() const { return size_; }
  // In memory: the bytes; held in the file: none.
  bool InFile() const { return file_ >= 0; }
  std::string_view Memory() const;
  // Held in a file of its own (not placed): its first `length` bytes as a part of a log entry,
  // everything written.
  FilePart File(std::size_t length);
  // From here on the bytes go into the pane's file `fd` (which reads too, and stays the pane's),
  // from offset `at` on: where the log's entry for them stands (LogPane::PlaceEntry). What it
  // holds so far goes there with the next write. Only while nothing is in a file yet.
  void Place(int fd, std::size_t at);
  bool Placed() const { return placed_; }
  // Moves the bytes out of the pane's file into a file of its own, as if never placed, before
  // the pane takes its entry back. Throws Failure when they cannot be moved.
  void Unplace();
  // Writes out what waits in memory for the file.
  void Flush();
  // Every byte, read from where they lie.
  std::string Whole() const;
  // Copies `length` bytes from `at` (within Size()) into `into`, from where they lie, so that a
  // large output can be read in pieces of bounded size.
  void Read(std::size_t at, char* into, std::size_t length) const;
  // Every byte in order, in pieces of at most kReadPiece bytes, each given to `take` as it is
  // read, so that an output of any size is passed on in bounded memory. Throws Failure when the
  // file cannot be read back.
  static constexpr std::size_t kReadPiece = std::size_t{1} << 20;
  void ReadInPieces(const std::function<void(std::string_view piece)>& take) const;

 private:
  // The last run's file where it was kept, else a new temporary one. Throws Failure.
  int TakeOwnFile();
  void Spill();
  void EnsureRegion();
  void WriteBuffered();
  void Release() noexcept;

  std::string small_;       // the output while it is small
  char* region_ = nullptr;  // past that, kInMemory bytes: the output, or in the file what
  std::size_t used_ = 0;    // waits to be written to it (used_ bytes)
  int file_ = -1;
  int spare_file_ = -1;   // the last run's file, not in use
  std::size_t base_ = 0;  // where in file_ the output starts
  bool placed_ = false;   // file_ is the pane's, not ours
  std::size_t size_ = 0;
};

}  // namespace kestrin
