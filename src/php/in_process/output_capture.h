#pragma once

// A run's output as it is collected, piece by piece: in this process from the runtime, or from
// the engine process for an isolated run.

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrin {

struct OutputCapture {
  // Appends a piece, looking for a zero byte in it while it is still in the cache, so that the
  // log needs no second pass over the whole output. Throws std::bad_alloc; what was collected
  // before stays.
  void Append(std::string_view piece);

  std::string bytes;
  std::size_t first_zero = std::string::npos;  // offset of the first zero byte in `bytes`
};

}  // namespace kestrin
