#pragma once

// The engine's settings that its runtime reads, in one struct: TPHPEngine's own (it derives from
// it), the in-process engine's, and what the isolated engine hands the engine process whole.
// Fields() lists them for the wire (wire.h), the one place where they cross the process line: a
// setting added here and not there fails the wire's tests.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace kestrin {

using NamedValues = std::vector<std::pair<std::string, std::string>>;

struct EngineSettings {
  bool HandleErrors = true;     // diagnostics reach OnScriptError
  bool RegisterGlobals = true;  // request variables also become globals of the script
  bool HTMLErrors = false;      // diagnostics are plain text
  int MaxInputTime = 0;         // the runtime's max_input_time
  std::string IniPath;          // empty: the runtime finds its php.ini the default way
  bool IgnoreIni = false;       // true: no php.ini and no scanned folder, as php -n
  std::string DLLFolder;        // empty: the runtime is loaded by its bare name
  bool ReportDLLError = true;   // false: a runtime that cannot be loaded leaves the engine
                                // stopped without a failure
  NamedValues Constants;        // name, value: defined for every script
  // The highest memory_limit in effect, in bytes; 0: automatic (see MemoryLimitCeiling()).
  // memory_limit -1 (unlimited) and larger values, from php.ini or ini_set(), mean this.
  std::size_t MaxMemoryLimit = 0;
  // Ini settings (name, value) for every run, as php-cli's -d name=value: read at start-up as
  // php.ini lines after the engine's own, so a later one wins and scripts see each through
  // ini_get(). A value that starts with neither a letter, a digit nor a quote is quoted, as
  // php-cli quotes it. A name that is empty or holds "=", or a line break or zero byte in
  // either, fails the start with Failure("Invalid ini setting <name>").
  NamedValues IniSettings;

  bool operator==(const EngineSettings&) const = default;
  // Every setting, in the order the wire carries them.
  template <class Self, class Visitor>
  static void Fields(Self& self, Visitor& visit) {
    visit(self.HandleErrors);
    visit(self.RegisterGlobals);
    visit(self.HTMLErrors);
    visit(self.MaxInputTime);
    visit(self.IniPath);
    visit(self.IgnoreIni);
    visit(self.DLLFolder);
    visit(self.ReportDLLError);
    visit(self.Constants);
    visit(self.MaxMemoryLimit);
    visit(self.IniSettings);
  }
};

}  // namespace kestrin
