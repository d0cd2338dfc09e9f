// A run's output read back in bounded pieces: every byte in order, wherever it is kept; and
// kept right after a write to its file failed part way; and where its file is, and how much of
// it stays for the next run.

#include "run_output.h"

#include <gtest/gtest.h>
#include <linux/magic.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "failure.h"
#include "temp_dir.h"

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

// The file is made in $TMPDIR when it is set, else on disk in /var/tmp; of a file on a tmpfs
// (memory) only kKeptOnTmpfs bytes stay for the next run, of one on disk kKeptFile.
TEST(RunOutput, TheFileIsOnDiskAndLittleOfATmpfsOneIsKept) {
  struct statfs shm {};
  const bool have_tmpfs =
      statfs("/dev/shm", &shm) == 0 && shm.f_type == TMPFS_MAGIC && access("/dev/shm", W_OK) == 0;
  const testing::TempDir disk("kestrin_run_output");
  struct Case {
    const char* what;
    std::optional<std::string> tmpdir;  // unset when empty
    std::string folder;                 // where the file is
    std::size_t kept;
  };
  const std::size_t size = RunOutput::kInMemory + (std::size_t{4} << 20);
  std::vector<Case> cases = {
      {"$TMPDIR unset", std::nullopt, "/var/tmp/", size},
      {"$TMPDIR empty", "", "/var/tmp/", size},
      {"$TMPDIR on disk", disk.Path(), disk.Path() + "/", size},
  };
  if (have_tmpfs)
    cases.push_back({"$TMPDIR on a tmpfs", "/dev/shm", "/dev/shm/", RunOutput::kKeptOnTmpfs});
  const char* was = std::getenv("TMPDIR");
  const std::optional<std::string> tmpdir = was ? std::optional<std::string>(was) : std::nullopt;
  const std::string bytes = Numbered(size);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.tmpdir) {
      setenv("TMPDIR", c.tmpdir->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    RunOutput spent;
    spent.Append(bytes);
    const int file = spent.File(size).fd;
    ASSERT_GE(file, 0);
    const std::string where =
        std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(file)).string();
    EXPECT_EQ(where.substr(0, c.folder.size()), c.folder);
    // The next run keeps the spent one's file open, to write over it.
    RunOutput next;
    next.StartOver(std::move(spent));
    struct stat kept {};
    ASSERT_EQ(fstat(file, &kept), 0);
    EXPECT_EQ(static_cast<std::size_t>(kept.st_size), c.kept);
  }
  if (tmpdir) {
    setenv("TMPDIR", tmpdir->c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  if (!have_tmpfs) GTEST_SKIP() << "no tmpfs at /dev/shm";
}

}  // namespace
}  // namespace kestrin
