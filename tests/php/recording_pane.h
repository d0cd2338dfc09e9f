#pragma once

// A pane for the PHP tests that keeps every entry as the run log appends it, one element each,
// and drops none: the tests read the log as the host wrote it.

#include <cstdint>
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

}  // namespace kestrin::testing
