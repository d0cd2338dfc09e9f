#include "php_script.h"

#include <sys/stat.h>

#include <string>

#include "failure.h"
#include "php_engine.h"
#include "php_runtime.h"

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

std::string TPHPScript::RunFile(const std::string& path) {
  if (!engine_.RuntimeReady()) return {};
  if (path.find('\0') != std::string::npos) {
    std::string shown;
    for (const char c : path) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
    throw Failure("File name " + shown + " contains a zero byte");
  }
  struct stat file {};
  if (stat(path.c_str(), &file) != 0 || S_ISDIR(file.st_mode)) {
    throw Failure("File " + path + " does not exists");
  }
  return engine_.runtime_->Run(*this, path);
}

}  // namespace kestrin
