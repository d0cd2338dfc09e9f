// Placeholder until the runtime loading lands: the engine never starts.
#include "php_engine.h"

#include <string>

#include "failure.h"

namespace kestrin {

struct TPHPEngine::Runtime {};

TPHPErrorType PHPErrorTypeFromCode(int code) {
  for (int bit = 0; bit < 11; ++bit) {
    if (code == (1 << bit)) return static_cast<TPHPErrorType>(bit);
  }
  return TPHPErrorType::etUnknown;
}

TPHPEngine::TPHPEngine() = default;
TPHPEngine::~TPHPEngine() = default;

const char* TPHPEngine::LibraryName() { return KESTRIN_PHP_LIBRARY_NAME; }

void TPHPEngine::StartupEngine() { throw Failure(std::string(LibraryName()) + " not found"); }

void TPHPEngine::ShutdownEngine() {}

}  // namespace kestrin
