// libFuzzer target: the variable line as the run turns it into the variable list.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "function_host.h"
#include "variable_line.h"
#include "wrapping_pane.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

bool HoldsSeparator(std::string_view text) {
  return text.find_first_of(";\r\n") != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  kestrin::WrappingPane pane(1 << 20);
  kestrin::RunLog log(pane);
  kestrin::TPHPVariables variables;
  kestrin::AppendVariables(log, variables, line);

  Check(variables.Count() >= 1);
  Check(variables[0].Name == "result" && variables[0].Value.empty());
  for (std::size_t i = 1; i < variables.Count(); ++i) {
    const kestrin::TPHPVariable& variable = variables[i];
    Check(variable.Value.size() <= kestrin::kMaxVariableText);
    Check(kestrin::TrimControl(variable.Value) == variable.Value);
    Check(!HoldsSeparator(variable.Name) && !HoldsSeparator(variable.Value));
  }
  // One log line for each item that is not empty: an assignment or a skip.
  Check(pane.lines.size() >= variables.Count() - 1);
  return 0;
}
