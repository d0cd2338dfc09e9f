#pragma once

// A pane for the PHP tests that keeps every entry as the run log appends it, one element each,
// and drops none: the tests read the log as the host wrote it.

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "log_pane.h"

namespace kestrin::testing {

class RecordingPane final : public LogPane {
 public:
  void Append(LogEntry entry, std::int32_t /*max_lines*/) override {
    entries.push_back(JoinedEntry(entry));
  }

  std::vector<std::string> entries;
};

// The same for entries of any size: one kept on disk (a large output) is read from its file a
// piece at a time, as a pane that writes it out would, and kept as its length and how many of
// its bytes are not `letter`.
class CountingPane final : public LogPane {
 public:
  explicit CountingPane(char letter) : letter_(letter) {}
  void Append(LogEntry entry, std::int32_t /*max_lines*/) override {
    entries.push_back(JoinedEntry(entry));
  }
  void AppendWithFile(std::string_view before, FilePart part, std::int32_t) override {
    std::string piece(std::size_t{1} << 20, '\0');
    const std::string letters(piece.size(), letter_);
    std::size_t others = 0;
    std::size_t at = 0;
    while (at < part.length) {
      const ssize_t got = pread(part.fd, piece.data(), piece.size(), static_cast<off_t>(at));
      if (got <= 0) break;
      const auto length = static_cast<std::size_t>(got);
      if (std::memcmp(piece.data(), letters.data(), length) != 0) {
        others += static_cast<std::size_t>(std::count_if(piece.begin(), piece.begin() + got,
                                                         [this](char c) { return c != letter_; }));
      }
      at += length;
    }
    entries.push_back(std::string(before) + std::to_string(at) + " bytes, " +
                      std::to_string(others) + " not " + letter_);
  }

  std::vector<std::string> entries;

 private:
  char letter_;
};

}  // namespace kestrin::testing
