#include "php_script.h"

#include <optional>
#include <string>
#include <utility>

#include "php_engine.h"

namespace kestrin {

TPHPVariable* TPHPVariables::ByName(std::string_view name) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (TPHPVariable& variable : items_) {
    if (variable.Name.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; same && i < name.size(); ++i) {
      same = lower(variable.Name[i]) == lower(name[i]);
    }
    if (same) return &variable;
  }
  return nullptr;
}

std::string RunEndMessage(const TPHPRunEnd& end) {
  switch (end.Outcome) {
    case TPHPRunOutcome::roCompleted:
      return {};
    case TPHPRunOutcome::roFailed:
      return end.Message;
    case TPHPRunOutcome::roDied:
      return "The PHP process ended: " + end.Message;
    case TPHPRunOutcome::roStopped:
      return "The run was stopped";
  }
  return end.Message;
}

std::string TPHPScript::RunFile(const std::string& path) {
  peak_memory_ = 0;
  Engine* engine = engine_.engine_;
  return engine != nullptr ? engine->RunFile(*this, path) : std::string();
}

void TPHPScript::BeginRunFile(const std::string& path) {
  peak_memory_ = 0;
  Engine* engine = engine_.engine_;
  std::optional<TPHPRunEnd> end = engine != nullptr ? engine->BeginRunFile(*this, path)
                                                    : std::optional<TPHPRunEnd>(TPHPRunEnd{});
  if (end) FinishRun(*std::move(end));
}

void TPHPScript::FinishRun(TPHPRunEnd end) {
  if (waiting_ != nullptr) {
    *waiting_ = std::move(end);
  } else if (OnRunEnd) {
    OnRunEnd(*this, std::move(end));
  }
}

}  // namespace kestrin
