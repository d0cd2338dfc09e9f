// A run's output read back in bounded pieces: every byte in order, wherever it is kept; and
// kept right after a write to its file failed part way.

#include "run_output.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstddef>
#include <string>
#include <string_view>

#include "failure.h"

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

// A write that fails part way (the file size limit here, as a full disk would) loses only the
// piece that failed: what was kept before, and what comes after, reads back in its place.
TEST(RunOutput, AWriteThatFailsPartWayLeavesTheRestInPlace) {
  struct Case {
    const char* what;
    std::size_t gathered;  // appended after the spill, small: waits in memory
    std::size_t failing;   // a piece large enough to go to the file straight
    std::size_t limit;     // the file size limit while the piece goes
  };
  constexpr std::size_t kSpilled = RunOutput::kInMemory + 1;
  const Case cases[] = {
      {"the gathered bytes fail", 4096, RunOutput::kSmall * 2, kSpilled + 100},
      {"the piece written straight fails", 4096, RunOutput::kSmall * 2, kSpilled + 4096 + 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bytes = Numbered(kSpilled + c.gathered + c.failing + 5000);
    const std::string_view all(bytes);
    RunOutput output;
    output.Append(all.substr(0, kSpilled));
    output.Append(all.substr(kSpilled, c.gathered));
    ASSERT_TRUE(output.InFile());
    rlimit unlimited{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &unlimited), 0);
    const rlimit limited{static_cast<rlim_t>(c.limit), unlimited.rlim_max};
    const auto xfsz = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    bool failed = false;
    try {
      output.Append(all.substr(kSpilled + c.gathered, c.failing));
    } catch (const Failure&) {
      failed = true;
    }
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &unlimited), 0);
    std::signal(SIGXFSZ, xfsz);
    ASSERT_TRUE(failed);
    // What failed is not kept; the gathered bytes are (once written they stay written).
    std::string kept = bytes.substr(0, kSpilled + c.gathered);
    const std::size_t rest = kSpilled + c.gathered + c.failing;
    output.Append(all.substr(rest, 5000));
    kept += bytes.substr(rest, 5000);
    output.File(output.Size());
    EXPECT_EQ(output.Size(), kept.size());
    EXPECT_TRUE(output.Whole() == kept);
  }
}

}  // namespace
}  // namespace kestrin
