#pragma once

// One end of a stream socket that carries frames (wire.h), with descriptors passed along by
// SCM_RIGHTS. Reads never block unless asked to wait; sends wait while the socket is full and
// never raise SIGPIPE.

#include <sys/types.h>
#include <sys/uio.h>

#include <deque>
#include <map>
#include <string>
#include <string_view>

#include "wire.h"

namespace kestrin {

class Channel {
 public:
  Channel() = default;
  explicit Channel(int descriptor) : fd_(descriptor) {}
  ~Channel() { Close(); }
  Channel(Channel&& other) noexcept;
  Channel& operator=(Channel&& other) noexcept;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  int Descriptor() const { return fd_; }
  bool IsOpen() const { return fd_ >= 0; }
  // The peer closed its end (everything it sent before may still wait in Frames()).
  bool PeerClosed() const { return peer_closed_; }
  void Close();

  // Sends all of `bytes`, whole frames; `descriptor` (unless -1) goes with the first byte.
  // False once the peer is gone.
  bool Send(std::string_view bytes, int descriptor = -1);
  template <class Message>
  bool SendMessage(const Message& message, int descriptor = -1) {
    std::string frame;
    wire::Encode(message, frame);
    return Send(frame, descriptor);
  }

  // Sends `bytes` as Output frames of at most wire::kOutputFrame bytes each, straight from
  // where they lie. False once the peer is gone.
  bool SendOutput(std::string_view bytes);

  // Reads what has arrived, up to about `limit` bytes, into Frames(); with timeout_ms not 0,
  // first waits that long (-1: for ever) for something to arrive. False when nothing came.
  bool Receive(int timeout_ms, std::size_t limit = std::size_t{4} << 20);

  enum class Wait { kFrame, kTimeout, kClosed, kMalformed };
  // The next whole frame, waiting up to timeout_ms (-1: for ever) for it.
  Wait NextFrame(int timeout_ms, wire::MessageType& type, std::string_view& fields);

  wire::FrameReader& Frames() { return frames_; }

  // From now on, what processes other than `speaker` send on this socket (forked copies of it,
  // which share its end) is kept apart from its frames: a stream for each sender, told apart by
  // the credentials the kernel puts on every message, which never glues two senders' bytes
  // together. Up to kMaxOtherSpeakers of them; what further ones send is dropped.
  void SeparateOtherSpeakers(pid_t speaker);
  static constexpr std::size_t kMaxOtherSpeakers = 64;
  std::map<pid_t, wire::FrameReader>& OtherSpeakers() { return others_; }
  // The next descriptor that came in, -1 if none; the caller owns it.
  int TakeDescriptor();

 private:
  // Sends every byte of `parts` in order; `descriptor` (unless -1) goes with the first byte.
  bool SendParts(iovec* parts, std::size_t count, int descriptor);

  int fd_ = -1;
  bool peer_closed_ = false;
  pid_t speaker_ = 0;  // 0: every sender's bytes go to frames_
  wire::FrameReader frames_;
  std::map<pid_t, wire::FrameReader> others_;
  std::deque<int> descriptors_;
};

}  // namespace kestrin
