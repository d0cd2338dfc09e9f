/*
 * Carries bytes and descriptors over one socket that it owns. Everything outward ends in
 * SendParts, which repeats until the last byte is taken; everything inward passes through Receive,
 * which fills the frame reader and queues descriptors on the side. NextFrame alternates between
 * cutting a frame from what is held and receiving more. Once peer_closed_ is set nothing more is
 * read, but frames already held can still be taken.
 */
#include "channel.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

namespace kestrin {

// The source must end up owning nothing, or its destructor would close descriptors that now belong
// here. The explicit clear is needed because a moved-from deque is not promised to be empty.
Channel::Channel(Channel&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      peer_closed_(other.peer_closed_),
      speaker_(other.speaker_),
      frames_(std::move(other.frames_)),
      others_(std::move(other.others_)),
      descriptors_(std::move(other.descriptors_)) {
  other.descriptors_.clear();
}

Channel& Channel::operator=(Channel&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    peer_closed_ = other.peer_closed_;
    speaker_ = other.speaker_;
    frames_ = std::move(other.frames_);
    others_ = std::move(other.others_);
    descriptors_ = std::move(other.descriptors_);
    other.descriptors_.clear();
  }
  return *this;
}

// Descriptors that came in and were never taken are closed too, as nobody else knows of them. All
// state returns to its defaults, so a second Close, such as the destructor's, does nothing.
void Channel::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  for (const int descriptor : descriptors_) close(descriptor);
  descriptors_.clear();
  frames_ = wire::FrameReader();
  others_.clear();
  speaker_ = 0;
  peer_closed_ = false;
}

void Channel::SeparateOtherSpeakers(pid_t speaker) {
  const int on = 1;
  // speaker_ changes only if the kernel agreed to attach credentials; without them senders could
  // not be told apart.
  if (fd_ >= 0 && setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0) speaker_ = speaker;
}

bool Channel::Send(std::string_view bytes, int descriptor) {
  iovec data{const_cast<char*>(bytes.data()), bytes.size()};
  return SendParts(&data, 1, descriptor);
}

bool Channel::SendOutput(std::string_view bytes) {
  // 150000 bytes go out as frames of 65536, 65536 and 18928 bytes; empty output sends no frame at
  // all.
  while (!bytes.empty()) {
    const std::string_view piece = bytes.substr(0, wire::kOutputFrame);
    bytes.remove_prefix(piece.size());
    char header[wire::kOutputHeader];
    wire::EncodeOutputHeader(piece.size(), header);
    iovec parts[2] = {{header, sizeof header}, {const_cast<char*>(piece.data()), piece.size()}};
    if (!SendParts(parts, 2, -1)) return false;
  }
  return true;
}

bool Channel::SendParts(iovec* parts, std::size_t count, int descriptor) {
  if (fd_ < 0) return false;
  while (count > 0 && parts->iov_len == 0) {
    ++parts;
    --count;
  }
  while (count > 0) {
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = count;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (descriptor >= 0) {
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      cmsghdr* header = CMSG_FIRSTHDR(&message);
      header->cmsg_level = SOL_SOCKET;
      header->cmsg_type = SCM_RIGHTS;
      header->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(header), &descriptor, sizeof(int));
    }
    const ssize_t sent = sendmsg(fd_, &message, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd writable{fd_, POLLOUT, 0};
        // Waits without limit for room. A peer that goes away also ends the wait, and the next
        // sendmsg then reports the error.
        poll(&writable, 1, -1);
        continue;
      }
      return false;
    }
    // The descriptor went with the bytes just taken; attaching it to the rest as well would give
    // the peer a second copy.
    descriptor = -1;
    auto left = static_cast<std::size_t>(sent);
    // After a partial send, whole parts are dropped and the next one is shortened. With parts of 9
    // and 100 bytes and 50 sent, the first goes, left is 41, and the second resumes at byte 41
    // with 59 to send.
    while (count > 0 && left >= parts->iov_len) {
      left -= parts->iov_len;
      ++parts;
      --count;
    }
    if (count > 0) {
      parts->iov_base = static_cast<char*>(parts->iov_base) + left;
      parts->iov_len -= left;
    }
  }
  return true;
}

bool Channel::Receive(int timeout_ms, std::size_t limit) {
  if (fd_ < 0 || peer_closed_) return false;
  if (timeout_ms != 0) {
    pollfd readable{fd_, POLLIN, 0};
    int ready = 0;
    do {
      ready = poll(&readable, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return false;
  }
  bool received = false;
  std::size_t total = 0;
  // The limit is checked before each read, so the total can pass it by almost one kRead.
  while (total < limit) {
    // Straight into the frames' buffer; a forked copy's bytes are moved to its own.
    constexpr std::size_t kRead = std::size_t{256} << 10;
    // This may move the bytes held, so a fields view from an earlier frame must not be used after
    // a Receive.
    char* buffer = frames_.Reserve(kRead);
    iovec data{buffer, kRead};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4) + CMSG_SPACE(sizeof(ucred))];
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // MSG_DONTWAIT lets the loop drain the socket and stop when it is empty, even if the socket
    // itself is a blocking one.
    const ssize_t got = recvmsg(fd_, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) peer_closed_ = true;  // reset: gone too
      break;
    }
    // A message without credentials counts as the speaker's, which is also how everything reaches
    // frames_ before senders are separated.
    pid_t sender = speaker_;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_CREDENTIALS) {
        ucred credentials{};
        std::memcpy(&credentials, CMSG_DATA(header), sizeof credentials);
        sender = credentials.pid;
        continue;
      }
      if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
      const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int descriptor = -1;
        std::memcpy(&descriptor, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
        descriptors_.push_back(descriptor);
      }
    }
    if (got == 0) {
      peer_closed_ = true;
      break;
    }
    received = true;
    total += static_cast<std::size_t>(got);
    // Bytes of another sender are not committed: they are copied out, or dropped, and the next
    // Reserve hands out the same room again. They still count as received.
    if (sender == speaker_) {
      frames_.Commit(static_cast<std::size_t>(got));
    } else if (others_.size() < kMaxOtherSpeakers || others_.contains(sender)) {
      others_[sender].Append(buffer, static_cast<std::size_t>(got));
    }
  }
  return received;
}

Channel::Wait Channel::NextFrame(int timeout_ms, wire::MessageType& type,
                                 std::string_view& fields) {
  using Clock = std::chrono::steady_clock;
  // Fixed once, so that a frame arriving in small pieces cannot stretch the wait. With a negative
  // timeout it is never looked at.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    switch (frames_.Next(type, fields)) {
      case wire::FrameReader::Status::kFrame:
        return Wait::kFrame;
      case wire::FrameReader::Status::kMalformed:
        return Wait::kMalformed;
      case wire::FrameReader::Status::kNeedMore:
        break;
    }
    if (fd_ < 0 || peer_closed_) return Wait::kClosed;
    int wait = -1;
    if (timeout_ms >= 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // Less than a whole millisecond left counts as over. A timeout of 0 thus yields only a frame
      // already held, without reading the socket.
      if (left <= 0) return Wait::kTimeout;
      wait = static_cast<int>(left);
    }
    Receive(wait);
  }
}

int Channel::TakeDescriptor() {
  if (descriptors_.empty()) return -1;
  const int descriptor = descriptors_.front();
  descriptors_.pop_front();
  return descriptor;
}

}  // namespace kestrin
