#include "run_output.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "failure.h"

namespace kestrin {

namespace {

// What waits to be written to the file goes out in writes of about this size.
constexpr std::size_t kWriteSize = std::size_t{1} << 20;

// An unnamed file in `folder`: nothing to remove, whatever ends the process.
int TemporaryFileIn(const char* folder) {
  int file = open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (file >= 0) return file;
  std::string path = std::string(folder) + "/kestrin-output.XXXXXX";
  file = mkostemp(path.data(), O_CLOEXEC);
  if (file >= 0) unlink(path.c_str());
  return file;
}

// In $TMPDIR when it is set; else on disk, in /var/tmp (/tmp is often a tmpfs, that is
// memory), and in /tmp where /var/tmp takes none.
int TemporaryFile() {
  const char* folder = std::getenv("TMPDIR");
  if (folder != nullptr && *folder != '\0') return TemporaryFileIn(folder);
  const int file = TemporaryFileIn("/var/tmp");
  return file >= 0 ? file : TemporaryFileIn("/tmp");
}

bool OnTmpfs(int file) {
  struct statfs system {};
  return fstatfs(file, &system) == 0 && system.f_type == TMPFS_MAGIC;
}

// At an explicit offset: a write that fails part way leaves nothing that a later one relies on.
void WriteAll(int file, std::string_view bytes, std::size_t at) {
  while (!bytes.empty()) {
    const ssize_t written = pwrite(file, bytes.data(), bytes.size(), static_cast<off_t>(at));
    if (written < 0) {
      if (errno == EINTR) continue;
      throw Failure(std::string("Cannot keep the script's output: ") + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
    at += static_cast<std::size_t>(written);
  }
}

}  // namespace

RunOutput::~RunOutput() {
  Release();
}

void RunOutput::Release() noexcept {
  if (file_ >= 0 && !placed_) close(file_);
  if (spare_file_ >= 0) close(spare_file_);
  if (region_ != nullptr) munmap(region_, kInMemory);
  file_ = spare_file_ = -1;
  region_ = nullptr;
  used_ = size_ = base_ = 0;
  placed_ = false;
  std::string().swap(small_);
}

RunOutput::RunOutput(RunOutput&& other) noexcept {
  *this = std::move(other);
}

RunOutput& RunOutput::operator=(RunOutput&& other) noexcept {
  if (this != &other) {
    Release();
    small_.swap(other.small_);
    std::swap(region_, other.region_);
    std::swap(used_, other.used_);
    std::swap(file_, other.file_);
    std::swap(spare_file_, other.spare_file_);
    std::swap(size_, other.size_);
    std::swap(base_, other.base_);
    std::swap(placed_, other.placed_);
  }
  return *this;
}

void RunOutput::StartOver(RunOutput&& spent) noexcept {
  Release();
  std::swap(region_, spent.region_);
  std::swap(spare_file_, spent.file_ >= 0 && !spent.placed_ ? spent.file_ : spent.spare_file_);
  if (spare_file_ < 0) return;
  // On a tmpfs the kept bytes are memory, held while the host is idle.
  const std::size_t kept = OnTmpfs(spare_file_) ? kKeptOnTmpfs : kKeptFile;
  struct stat file {};
  if (fstat(spare_file_, &file) == 0 && static_cast<std::size_t>(file.st_size) > kept) {
    static_cast<void>(ftruncate(spare_file_, static_cast<off_t>(kept)));
  }
}

std::string_view RunOutput::Memory() const {
  if (InFile()) return {};
  if (region_ != nullptr) return {region_, used_};
  return small_;
}

void RunOutput::EnsureRegion() {
  if (region_ == nullptr) {
    void* region =
        mmap(nullptr, kInMemory, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED) {
      throw Failure("Out of memory while collecting the script's output (" + std::to_string(size_) +
                    " bytes so far)");
    }
    region_ = static_cast<char*>(region);
  }
  if (small_.empty()) return;
  std::memcpy(region_, small_.data(), small_.size());
  used_ = small_.size();
  std::string().swap(small_);
}

void RunOutput::Append(std::string_view piece) {
  if (file_ < 0 && region_ == nullptr) {
    if (small_.size() + piece.size() <= kSmall) {
      small_.append(piece);
      size_ += piece.size();
      return;
    }
    EnsureRegion();
  }
  if (file_ < 0 && used_ + piece.size() > kInMemory) Spill();
  // In the file, a large piece goes straight there and small ones gather first.
  if (file_ >= 0 && (used_ + piece.size() > kWriteSize || piece.size() >= kSmall)) {
    WriteBuffered();
    if (piece.size() >= kSmall) {
      WriteAll(file_, piece, base_ + size_);
      size_ += piece.size();
      return;
    }
  }
  std::memcpy(region_ + used_, piece.data(), piece.size());
  used_ += piece.size();
  size_ += piece.size();
}

int RunOutput::TakeOwnFile() {
  if (spare_file_ >= 0) return std::exchange(spare_file_, -1);
  const int file = TemporaryFile();
  if (file < 0) {
    throw Failure(std::string("Cannot keep the script's output: ") + std::strerror(errno));
  }
  return file;
}

void RunOutput::Spill() {
  file_ = TakeOwnFile();
  WriteBuffered();
}

void RunOutput::WriteBuffered() {
  // The file holds all but the last used_ bytes.
  WriteAll(file_, {region_, used_}, base_ + size_ - used_);
  used_ = 0;
}

void RunOutput::Place(int fd, std::size_t at) {
  if (file_ >= 0) return;
  // Small pieces gather in the region before they are written, as for a file of its own.
  if (region_ == nullptr || !small_.empty()) EnsureRegion();
  file_ = fd;
  base_ = at;
  placed_ = true;
}

void RunOutput::Flush() {
  if (file_ >= 0 && used_ > 0) WriteBuffered();
}

void RunOutput::Unplace() {
  if (!placed_) return;
  const int own = TakeOwnFile();
  const std::size_t written = size_ - used_;
  std::size_t done = 0;
  try {
    // In the kernel where it can; across file systems it cannot, and a buffer takes the bytes.
    for (loff_t from = static_cast<loff_t>(base_), to = 0; done < written;) {
      const ssize_t copied = copy_file_range(file_, &from, own, &to, written - done, 0);
      if (copied < 0 && errno == EINTR) continue;
      if (copied <= 0) break;
      done += static_cast<std::size_t>(copied);
    }
    std::string buffer(std::min(written - done, kReadPiece), '\0');
    while (done < written) {
      const std::size_t length = std::min(buffer.size(), written - done);
      Read(done, buffer.data(), length);
      WriteAll(own, {buffer.data(), length}, done);
      done += length;
    }
  } catch (...) {
    close(own);
    throw;
  }
  file_ = own;
  base_ = 0;
  placed_ = false;
}

FilePart RunOutput::File(std::size_t length) {
  WriteBuffered();
  return {file_, std::min(length, size_)};
}

std::string RunOutput::Whole() const {
  std::string whole(size_, '\0');
  Read(0, whole.data(), size_);
  return whole;
}

void RunOutput::Read(std::size_t at, char* into, std::size_t length) const {
  if (file_ < 0) {
    std::memcpy(into, Memory().data() + at, length);
    return;
  }
  // The file holds all but the last used_ bytes, which still wait in the region.
  const std::size_t written = size_ - used_;
  while (length > 0 && at < written) {
    const ssize_t got =
        pread(file_, into, std::min(length, written - at), static_cast<off_t>(base_ + at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) throw Failure("Cannot read the script's output back");
    const auto count = static_cast<std::size_t>(got);
    into += count;
    at += count;
    length -= count;
  }
  if (length > 0) std::memcpy(into, region_ + (at - written), length);
}

void RunOutput::ReadInPieces(const std::function<void(std::string_view piece)>& take) const {
  // What is in memory is passed on where it lies; what is in the file through one buffer of a
  // piece's size.
  if (file_ < 0) {
    const std::string_view bytes = Memory();
    for (std::size_t at = 0; at < bytes.size(); at += kReadPiece)
      take(bytes.substr(at, kReadPiece));
    return;
  }
  std::string piece(std::min(size_, kReadPiece), '\0');
  for (std::size_t at = 0; at < size_;) {
    const std::size_t length = std::min(kReadPiece, size_ - at);
    Read(at, piece.data(), length);
    take(std::string_view(piece).substr(0, length));
    at += length;
  }
}

}  // namespace kestrin
