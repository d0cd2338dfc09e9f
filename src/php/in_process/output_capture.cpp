#include "output_capture.h"

#include <sys/resource.h>

#include <cstring>
#include <new>
#include <string>

#include "failure.h"
#include "huge_pages.h"
#include "php_script.h"

namespace kestrin {

namespace {

// Reserves `size` on huge pages; false when it is not to be had.
bool Reserve(std::string& bytes, std::size_t size) {
  try {
    bytes.reserve(size);
  } catch (const std::bad_alloc&) {
    return false;
  }
  AdviseHugePages(bytes.data(), bytes.capacity());
  return true;
}

// Under a limit on the data segment (an isolated run's process) address space reserved is room
// that the run's script loses.
bool DataSegmentUnlimited() {
  rlimit limit{};
  return getrlimit(RLIMIT_DATA, &limit) == 0 && limit.rlim_cur == RLIM_INFINITY;
}

}  // namespace

// Large output would be copied again and again as the string doubles. Beyond a megabyte it
// reserves far ahead instead, on huge pages: address space that is never written costs no
// memory, so the bytes are written once, with few page faults, and mostly never copied. That
// is a gigabyte at first, or where the data segment is limited, or a gigabyte is not to be
// had, 16 times what it holds; at last it grows the usual way.
void OutputCapture::Append(std::string_view piece) {
  constexpr std::size_t kLarge = std::size_t{1} << 20;
  constexpr std::size_t kFarAhead = std::size_t{1} << 30;
  constexpr std::size_t kAhead = 16;
  const std::size_t needed = bytes.size() + piece.size();
  if (needed > bytes.capacity() && needed > kLarge && needed <= bytes.max_size() / kAhead) {
    const std::size_t ahead = needed * kAhead;
    if (!(ahead < kFarAhead && DataSegmentUnlimited() && Reserve(bytes, kFarAhead))) {
      Reserve(bytes, ahead);
    }
  }
  bytes.append(piece);
}

void OutputCapture::Write(std::string_view piece) {
  try {
    Append(piece);
  } catch (const std::bad_alloc&) {
    // The output is dropped with the run: give its memory back before saying why.
    const std::size_t collected = bytes.size();
    std::string().swap(bytes);
    throw Failure("Out of memory while collecting the script's output (" +
                  std::to_string(collected) + " bytes so far)");
  }
}

ScriptOutput::ScriptOutput(TPHPScript& script, bool begun)
    : streamed_to_(begun && script.OnOutput ? &script : nullptr) {}

void ScriptOutput::Write(std::string_view piece) {
  if (streamed_to_ != nullptr) {
    streamed_to_->OnOutput(*streamed_to_, piece);
  } else {
    collected.Write(piece);
  }
}

}  // namespace kestrin
