/*
 * Turns message fields into bytes and back, and cuts a received stream into frames. Each message's
 * Fields function drives both FieldWriter and FieldReader, so the order of fields is the same both
 * ways. FrameReader keeps its bytes in one buffer: Reserve and Commit add at the end, Next takes
 * from the start.
 */
#include "wire.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

namespace kestrin::wire {

// Lowest byte first, whatever the machine's own order: 300 in 4 bytes becomes 2C 01 00 00.
void FieldWriter::Fixed(std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out_.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void FieldWriter::operator()(std::string_view bytes) {
  Fixed(bytes.size(), 4);
  out_.append(bytes);
}

void FieldWriter::operator()(const NamedValues& list) {
  Fixed(list.size(), 4);
  for (const auto& [name, value] : list) {
    (*this)(name);
    (*this)(value);
  }
}

// One failure sticks: every later read fails as well and leaves its value alone. Field functions
// therefore need no check between fields, and Complete gives the verdict at the end.
bool FieldReader::Fixed(std::uint64_t& value, int bytes) {
  if (!ok_ || rest_.size() < static_cast<std::size_t>(bytes)) {
    ok_ = false;
    return false;
  }
  value = 0;
  for (int i = 0; i < bytes; ++i) {
    value |= std::uint64_t{static_cast<unsigned char>(rest_[i])} << (8 * i);
  }
  rest_.remove_prefix(bytes);
  return true;
}

void FieldReader::operator()(bool& value) {
  std::uint64_t raw = 0;
  if (Fixed(raw, 1) && raw <= 1) {
    value = raw != 0;
  } else {
    ok_ = false;
  }
}

void FieldReader::operator()(std::int32_t& value) {
  std::uint64_t raw = 0;
  if (Fixed(raw, 4)) value = static_cast<std::int32_t>(static_cast<std::uint32_t>(raw));
}

void FieldReader::operator()(std::uint64_t& value) {
  Fixed(value, 8);
}

void FieldReader::operator()(std::string_view& bytes) {
  std::uint64_t length = 0;
  if (!Fixed(length, 4)) return;
  // Checked first because substr would quietly shorten a field that claims more bytes than remain.
  if (length > rest_.size()) {
    ok_ = false;
    return;
  }
  bytes = rest_.substr(0, length);
  rest_.remove_prefix(length);
}

void FieldReader::operator()(std::string& bytes) {
  std::string_view view;
  (*this)(view);
  if (ok_) bytes.assign(view);
}

void FieldReader::operator()(NamedValues& list) {
  std::uint64_t count = 0;
  if (!Fixed(count, 4)) return;
  // Each item takes at least 8 bytes: a count beyond that is garbage, whatever it would cost.
  if (count > rest_.size() / 8) {
    ok_ = false;
    return;
  }
  list.clear();
  list.reserve(count);
  // Stops at the first bad item, so after a failure the list may be partly filled.
  for (std::uint64_t i = 0; ok_ && i < count; ++i) {
    auto& [name, value] = list.emplace_back();
    (*this)(name);
    (*this)(value);
  }
}

void FrameReader::Append(const char* data, std::size_t length) {
  if (length == 0) return;  // an empty reader has no room to copy into, not even none
  std::memcpy(Reserve(length), data, length);
  Commit(length);
}

char* FrameReader::Reserve(std::size_t length) {
  // What was handed out is dropped once it is the larger part of what is held.
  if (start_ > 0 && start_ >= end_ - start_) {
    // The bytes moved are never more than those already handed out, which keeps the cost of moving
    // in step with the traffic.
    std::memmove(buffer_.get(), buffer_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (room_ - end_ < length) {
    // At least doubling keeps regrowth rare. With 262144 bytes of room, 200000 in use and 262144
    // wanted, 462144 are needed and 524288 are allocated.
    const std::size_t room = std::max(2 * room_, end_ + length);
    auto grown = std::make_unique_for_overwrite<char[]>(room);
    if (end_ > start_) std::memcpy(grown.get(), buffer_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
    buffer_ = std::move(grown);
    room_ = room;
  }
  return buffer_.get() + end_;
}

// The length must not exceed what Reserve was last asked for; nothing checks it here.
void FrameReader::Commit(std::size_t length) {
  end_ += length;
}

FrameReader::Status FrameReader::Next(MessageType& type, std::string_view& fields) {
  if (malformed_) return Status::kMalformed;
  const std::string_view rest(buffer_.get() + start_, end_ - start_);
  if (rest.size() < 4) return Status::kNeedMore;
  std::size_t length = 0;
  for (int i = 0; i < 4; ++i) length |= std::size_t{static_cast<unsigned char>(rest[i])} << (8 * i);
  // A bad length or type is known as soon as it arrives, not only once the frame is whole.
  const bool bad_type =
      rest.size() > 4 && (rest[4] == 0 || static_cast<unsigned char>(rest[4]) >
                                              static_cast<unsigned char>(kLastMessageType));
  if (length == 0 || length > kMaxFrame || bad_type) {
    // After a bad length the start of the next frame cannot be found, so the reader gives up on
    // the stream for good.
    malformed_ = true;
    return Status::kMalformed;
  }
  if (rest.size() - 4 < length) return Status::kNeedMore;
  type = static_cast<MessageType>(rest[4]);
  // The length counts the type byte. For a length of 6 the fields are the 5 bytes from offset 5,
  // and start_ moves on by 10; the bytes stay in place, which keeps the view valid for now.
  fields = rest.substr(5, length - 1);
  start_ += 4 + length;
  return Status::kFrame;
}

}  // namespace kestrin::wire
