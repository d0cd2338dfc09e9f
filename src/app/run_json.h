#pragma once

// kestrin_run --json: one run as one line of JSON.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "function_host.h"

namespace kestrin {

// How a run ended, worst first: "report" (a failure left the run and was reported), "failure"
// (an "  x: " line), "diagnostic" (the runtime's diagnostic ended the script) or "clean".
std::string RunEnding(const RunRecord& run, bool reported);

// Writes the run as one JSON object on one line, without the line break. Output and $result are
// strings where they are valid UTF-8 without a zero byte, and otherwise base64 with
// "output_base64" or "result_base64" set to true; invalid UTF-8 elsewhere becomes U+FFFD. `report`
// is the text of a failure that left the run, if any. The text goes to `write` piece by piece,
// the output read from where the run keeps it (memory or its file) in pieces of bounded size,
// so that an output of any size costs little memory here.
using JsonWrite = std::function<void(std::string_view)>;
void WriteRunJson(const RunRecord& run, const std::optional<std::string>& report,
                  const JsonWrite& write);

}  // namespace kestrin
