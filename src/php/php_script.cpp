// Placeholder until the request cycle lands.
#include "php_script.h"

#include "php_engine.h"

namespace kestrin {

TPHPVariable* TPHPVariables::ByName(std::string_view name) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (TPHPVariable& variable : items_) {
    if (variable.Name.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; same && i < name.size(); ++i) same = lower(variable.Name[i]) == lower(name[i]);
    if (same) return &variable;
  }
  return nullptr;
}

std::string TPHPScript::RunFile(const std::string&) { return {}; }

}  // namespace kestrin
