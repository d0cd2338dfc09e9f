#include "run_output.h"

#include <fcntl.h>
#include <sys/mman.h>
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

// An unnamed file in the temporary folder: nothing to remove, whatever ends the process.
int TemporaryFile() {
  const char* folder = std::getenv("TMPDIR");
  if (folder == nullptr || *folder == '\0') folder = "/tmp";
  int file = open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (file >= 0) return file;
  std::string path = std::string(folder) + "/kestrin-output.XXXXXX";
  file = mkostemp(path.data(), O_CLOEXEC);
  if (file >= 0) unlink(path.c_str());
  return file;
}

void WriteAll(int file, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(file, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw Failure(std::string("Cannot keep the script's output: ") + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

RunOutput::~RunOutput() {
  Release();
}

void RunOutput::Release() noexcept {
  if (file_ >= 0) close(file_);
  if (region_ != nullptr) munmap(region_, kInMemory);
  file_ = -1;
  region_ = nullptr;
  used_ = size_ = 0;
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
    std::swap(size_, other.size_);
  }
  return *this;
}

void RunOutput::StartOver(RunOutput&& spent) noexcept {
  Release();
  std::swap(region_, spent.region_);
}

std::string_view RunOutput::Memory() const {
  if (InFile()) return {};
  if (region_ != nullptr) return {region_, used_};
  return small_;
}

void RunOutput::Append(std::string_view piece) {
  if (file_ < 0 && region_ == nullptr) {
    if (small_.size() + piece.size() <= kSmall) {
      small_.append(piece);
      size_ += piece.size();
      return;
    }
    void* region =
        mmap(nullptr, kInMemory, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED) {
      throw Failure("Out of memory while collecting the script's output (" + std::to_string(size_) +
                    " bytes so far)");
    }
    region_ = static_cast<char*>(region);
    std::memcpy(region_, small_.data(), small_.size());
    used_ = small_.size();
    std::string().swap(small_);
  }
  if (file_ < 0 && used_ + piece.size() > kInMemory) Spill();
  if (file_ >= 0 && used_ + piece.size() > kWriteSize) {
    WriteBuffered();
    if (piece.size() >= kWriteSize) {
      WriteAll(file_, piece);
      size_ += piece.size();
      return;
    }
  }
  std::memcpy(region_ + used_, piece.data(), piece.size());
  used_ += piece.size();
  size_ += piece.size();
}

void RunOutput::Spill() {
  const int file = TemporaryFile();
  if (file < 0) {
    throw Failure(std::string("Cannot keep the script's output: ") + std::strerror(errno));
  }
  file_ = file;
  WriteBuffered();
  // From now on only the first kWriteSize bytes are used: the rest is given back.
  madvise(region_, kInMemory, MADV_DONTNEED);
}

void RunOutput::WriteBuffered() {
  WriteAll(file_, {region_, used_});
  used_ = 0;
}

FilePart RunOutput::File(std::size_t length) {
  WriteBuffered();
  return {file_, std::min(length, size_)};
}

std::string RunOutput::Whole() const {
  if (file_ < 0) return std::string(Memory());
  std::string whole(size_, '\0');
  const std::size_t written = size_ - used_;
  ReadFile(whole.data(), written, 0);
  std::memcpy(whole.data() + written, region_, used_);
  return whole;
}

void RunOutput::ReadInPieces(const std::function<void(std::string_view piece)>& take) const {
  // What is in memory (all of it, or what waits to be written to the file) is passed on where it
  // lies; what is in the file through one buffer of a piece's size.
  const auto take_memory = [&take](std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size(); at += kReadPiece) {
      take(bytes.substr(at, kReadPiece));
    }
  };
  if (file_ < 0) {
    take_memory(Memory());
    return;
  }
  const std::size_t written = size_ - used_;
  std::string piece(std::min(written, kReadPiece), '\0');
  for (std::size_t at = 0; at < written;) {
    const std::size_t length = std::min(kReadPiece, written - at);
    ReadFile(piece.data(), length, at);
    take(std::string_view(piece).substr(0, length));
    at += length;
  }
  take_memory({region_, used_});
}

void RunOutput::ReadFile(char* into, std::size_t length, std::size_t at) const {
  for (std::size_t done = 0; done < length;) {
    const ssize_t got = pread(file_, into + done, length - done, static_cast<off_t>(at + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) throw Failure("Cannot read the script's output back");
    done += static_cast<std::size_t>(got);
  }
}

}  // namespace kestrin
