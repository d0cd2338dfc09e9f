// A run's output read back in bounded pieces: every byte in order, wherever it is kept.

#include "run_output.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrin {
namespace {

// Bytes that tell their place: a piece out of order or lost changes them.
std::string Numbered(std::size_t size) {
  std::string bytes;
  bytes.reserve(size + 16);
  for (std::size_t i = 0; bytes.size() < size; ++i) bytes += std::to_string(i) + ',';
  bytes.resize(size);
  return bytes;
}

TEST(RunOutput, ReadInPiecesGivesEveryByteInBoundedPieces) {
  struct Case {
    const char* what;
    std::size_t size;
    std::size_t appended_at_once;
  };
  const Case cases[] = {
      {"empty", 0, 1},
      {"small, in a string", 1000, 100},
      {"in memory, past the string", RunOutput::kSmall + 5, 4096},
      {"in memory, more than a piece", RunOutput::kInMemory, std::size_t{1} << 20},
      {"in the file, a part still waiting to be written", RunOutput::kInMemory + 12345, 4096},
      {"in the file, in large pieces", RunOutput::kInMemory * 2 + 7, (std::size_t{3} << 20) + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bytes = Numbered(c.size);
    RunOutput output;
    for (std::size_t at = 0; at < bytes.size(); at += c.appended_at_once) {
      output.Append(std::string_view(bytes).substr(at, c.appended_at_once));
    }
    EXPECT_EQ(output.InFile(), c.size > RunOutput::kInMemory);
    std::string read;
    std::size_t largest = 0;
    output.ReadInPieces([&](std::string_view piece) {
      largest = std::max(largest, piece.size());
      read += piece;
    });
    EXPECT_LE(largest, RunOutput::kReadPiece);
    EXPECT_TRUE(read == bytes);
    EXPECT_TRUE(output.Whole() == bytes);
  }
}

}  // namespace
}  // namespace kestrin
