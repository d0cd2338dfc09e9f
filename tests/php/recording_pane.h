#pragma once

// A pane that keeps every entry as the run log appends it, one element each, and never asks
// for lines to be dropped: the tests read the log as the host wrote it.

#include <string>
#include <string_view>
#include <vector>

#include "log_pane.h"

namespace kestrin::testing {

class RecordingPane final : public LogPane {
 public:
  void BeginUpdate() override {}
  void EndUpdate() override {}
  void AppendLine(std::string_view entry) override { entries.emplace_back(entry); }
  int LineCount() override { return 0; }
  void DeleteFirstLine() override {}
  void SetSelStart(int) override {}
  void ScrollLines(int, int) override {}

  std::vector<std::string> entries;
};

}  // namespace kestrin::testing
