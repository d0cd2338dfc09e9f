#pragma once

// The function name of a PHP fixture for a window: relative to the window's function folder,
// since the name is used as typed.

#include <QString>
#include <filesystem>

#include "kestrin_host_main.h"

namespace kestrin {

inline QString FixtureName(const TKestrinHostWin& win, const char* function) {
  const std::filesystem::path fixture = std::filesystem::relative(
      std::filesystem::path(KESTRIN_PHP_FIXTURES) / function, std::filesystem::path(win.PhpDir()));
  return QString::fromStdString(fixture.string());
}

}  // namespace kestrin
