#include "output_capture.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "huge_pages.h"

namespace kestrin {

// Large output would be copied again and again as the string doubles. Beyond a megabyte it
// reserves far ahead instead, a gigabyte at first, on huge pages: address space that is never
// written costs no memory, so the bytes are written once, with few page faults, and mostly
// never copied. Where that much address space is not to be had (a limit on it), it asks for
// less, and at last grows the usual way.
void OutputCapture::Append(std::string_view piece) {
  constexpr std::size_t kLarge = std::size_t{1} << 20;
  constexpr std::size_t kFarAhead = std::size_t{1} << 30;
  constexpr std::size_t kAhead = 16;
  const std::size_t needed = bytes.size() + piece.size();
  if (needed > bytes.capacity() && needed > kLarge && needed <= bytes.max_size() / kAhead) {
    for (const std::size_t ahead : {std::max(needed * kAhead, kFarAhead), needed * kAhead}) {
      try {
        bytes.reserve(ahead);
        AdviseHugePages(bytes.data(), bytes.capacity());
        break;
      } catch (const std::bad_alloc&) {
      }
    }
  }
  const void* zero =
      first_zero == std::string::npos ? std::memchr(piece.data(), '\0', piece.size()) : nullptr;
  const std::size_t at = bytes.size();
  bytes.append(piece);
  if (zero != nullptr)
    first_zero = at + static_cast<std::size_t>(static_cast<const char*>(zero) - piece.data());
}

}  // namespace kestrin
