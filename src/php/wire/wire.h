#pragma once

// The messages between the host, the engine process and its run children, over stream
// sockets. A frame is a 4-byte little-endian length of what follows, one byte of message type,
// then the message's fields in order: integers little-endian, bool as one byte 0 or 1, strings
// as a 4-byte length and their bytes, lists as a 4-byte count and their items. Encoding and
// decoding only, no system calls: whatever the bytes, decoding reports them bad and never
// reads beyond them.

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine_settings.h"

namespace kestrin::wire {

enum class MessageType : std::uint8_t {
  // host -> engine process
  kStartEngine = 1,
  kRunBegan,
  kStopRun,
  kShutdownEngine,
  // engine process -> host
  kStartResult,
  kSpareReady,  // comes with the host's end of the spare child's run socket
  kChildEnded,
  kShutdownResult,
  // host -> run child
  kRunRequest,
  // run child -> host; kLogLine also from the engine process during start and shut-down
  kLogLine,
  kScriptError,
  kOutput,
  kReadBack,
  kRunFailed,
  kRunCompleted,
  // host -> engine process
  kSparesWanted,
  // engine process -> host
  kEngineFailure,
};
constexpr auto kLastMessageType = MessageType::kEngineFailure;

// How long a stopped run has to end by its script's interrupt before the engine process kills
// it with its process group; the host's side gives the engine process a second more.
inline constexpr std::chrono::seconds kStopGrace{1};

// A frame's length (type and fields) at most; a longer one is taken for garbage.
constexpr std::size_t kMaxFrame = std::size_t{256} << 20;
// Values read back go out in pieces of at most this many bytes.
constexpr std::size_t kOutputPiece = std::size_t{1} << 20;
// Output goes out in frames of at most this many bytes: the host hands each on as it is whole.
constexpr std::size_t kOutputFrame = std::size_t{64} << 10;

#define KESTRIN_MESSAGE(name)                                \
  static constexpr MessageType kType = MessageType::k##name; \
  bool operator==(const name&) const = default

// Start the runtime with the engine's settings, every one of them (engine_settings.h).
struct StartEngine {
  KESTRIN_MESSAGE(StartEngine);
  EngineSettings settings;
  template <class Self, class Visitor>
  static void Fields(Self& self, Visitor& visit) {
    EngineSettings::Fields(self.settings, visit);
  }
};

// The host began the run on the spare child `pid` that it was handed.
struct RunBegan {
  KESTRIN_MESSAGE(RunBegan);
  std::int32_t pid = 0;
  template <class Self, class Visitor>
  static void Fields(Self& self, Visitor& visit) {
    visit(self.pid);
  }
};

// Ask the run of child `pid` to end: the script's interrupt by `signal_number` (SIGTERM or
// SIGINT, which the interrupt's line names), then a kill after the stop's grace (kStopGrace in
// wire.h).
struct StopRun {
  KESTRIN_MESSAGE(StopRun);
  std::int32_t pid = 0;
  std::int32_t signal_number = SIGTERM;
  template <class Self, class Visitor>
  static void Fields(Self& self, Visitor& visit) {
    visit(self.pid);
    visit(self.signal_number);
  }
};

struct ShutdownEngine {
  KESTRIN_MESSAGE(ShutdownEngine);
  template <class Self, class Visitor>
  static void Fields(Self&, Visitor&) {}
};

// The host has no spare after a failure: fork spare children again, up to the usual number.
struct SparesWanted {
  KESTRIN_MESSAGE(SparesWanted);
  template <class Self, class Visitor>
  static void Fields(Self&, Visitor&) {}
};

// A system call failed that left the engine process without a spare, a child or its loop: what
// and why ("fork: Resource temporarily unavailable"), once.
struct EngineFailure {
  KESTRIN_MESSAGE(EngineFailure);
  std::string message;
  template <class Self, class Visitor>
  static void Fields(Self& self, Visitor& visit) {
    visit(self.message);
  }
};

enum class StartOutcome : std::uint8_t {
  kStarted,
  kFailed,   // the start failed with `message`, to be passed on
  kStopped,  // the runtime's own start failed, or the library is missing unreported: absorbed
  kLast = kStopped,
};

struct StartResult {
  KESTRIN_MESSAGE(StartResult);
  StartOutcome outcome = StartOutcome::kStarted;
  std::string message;
  template <class Self, class Visitor>
  static void Fields(Self& self, Visitor& visit) {
    visit(self.outcome);
    visit(self.message);
  }
};

struct SpareReady {
  KESTRIN_MESSAGE(SpareReady);
  std::int32_t pid = 0;
  template <class Self, class Visitor>
  static void Fields(Self& self, Visitor& visit) {
    visit(self.pid);
  }
};

// A child of the engine process ended; `stopped`: killed by a stop or a shut-down; `why`: the
// limit of a run at which the engine process killed it, if it did.
struct ChildEnded {
  KESTRIN_MESSAGE(ChildEnded);
  std::int32_t pid = 0;
  std::int32_t wait_status = 0;
  bool stopped = false;
  std::string why;
  template <class Self, class Visitor>
  static void Fields(Self& self, Visitor& visit) {
    visit(self.pid);
    visit(self.wait_status);
    visit(self.stopped);
    visit(self.why);
  }
};

struct ShutdownResult {
  KESTRIN_MESSAGE(ShutdownResult);
  bool failed = false;
  std::string message;
  template <class Self, class Visitor>
  static void Fields(Self& self, Visitor& visit) {
    visit(self.failed);
    visit(self.message);
  }
};

// `max_execution_time`: the script component's MaxExecutionTime for this run; -1 when it is not
// set, and the runtime's own max_execution_time holds.
struct RunRequest {
  KESTRIN_MESSAGE(RunRequest);
  std::string path;
  NamedValues variables;
  std::int32_t max_execution_time = -1;
  template <class Self, class Visitor>
  static void Fields(Self& self, Visitor& visit) {
    visit(self.path);
    visit(self.variables);
    visit(self.max_execution_time);
  }
};

struct LogLine {
  KESTRIN_MESSAGE(LogLine);
  std::string text;
  template <class Self, class Visitor>
  static void Fields(Self& self, Visitor& visit) {
    visit(self.text);
  }
};

// `type`: the position of the diagnostic's TPHPErrorType.
struct ScriptError {
  KESTRIN_MESSAGE(ScriptError);
  std::int32_t type = 0;
  std::string text;
  std::string file;
  std::int32_t line = 0;
  template <class Self, class Visitor>
  static void Fields(Self& self, Visitor& visit) {
    visit(self.type);
    visit(self.text);
    visit(self.file);
    visit(self.line);
  }
};

// Bytes of output; decoded, a view into the frame it came in.
struct Output {
  KESTRIN_MESSAGE(Output);
  std::string_view bytes;
  template <class Self, class Visitor>
  static void Fields(Self& self, Visitor& visit) {
    visit(self.bytes);
  }
};

// A value read back into entry `index`, in pieces of at most kOutputPiece bytes: `more` says
// that the next ReadBack goes on with the same value. Decoded, a view into its frame.
struct ReadBack {
  KESTRIN_MESSAGE(ReadBack);
  std::uint64_t index = 0;
  std::string_view value;
  bool more = false;
  template <class Self, class Visitor>
  static void Fields(Self& self, Visitor& visit) {
    visit(self.index);
    visit(self.value);
    visit(self.more);
  }
};

// The run failed before anything ran (or its component failed): the failure's message.
struct RunFailed {
  KESTRIN_MESSAGE(RunFailed);
  std::string message;
  template <class Self, class Visitor>
  static void Fields(Self& self, Visitor& visit) {
    visit(self.message);
  }
};

// The request ran to its end; its output and read-back values came before.
struct RunCompleted {
  KESTRIN_MESSAGE(RunCompleted);
  std::uint64_t peak_memory = 0;  // of the request when its script ended, in bytes
  template <class Self, class Visitor>
  static void Fields(Self& self, Visitor& visit) {
    visit(self.peak_memory);
  }
};

#undef KESTRIN_MESSAGE

// --- Encoding --------------------------------------------------------------------------------

class FieldWriter {
 public:
  explicit FieldWriter(std::string& out) : out_(out) {}
  void operator()(bool value) { out_.push_back(value ? '\1' : '\0'); }
  void operator()(std::int32_t value) { Fixed(static_cast<std::uint32_t>(value), 4); }
  void operator()(std::uint64_t value) { Fixed(value, 8); }
  void operator()(std::string_view bytes);
  void operator()(const std::string& bytes) { (*this)(std::string_view(bytes)); }
  void operator()(const NamedValues& list);
  template <class Enum>
  requires std::is_enum_v<Enum>
  void operator()(Enum value) { out_.push_back(static_cast<char>(value)); }
  void Fixed(std::uint64_t value, int bytes);

 private:
  std::string& out_;
};

// Appends one frame holding `message` to `out`.
template <class Message>
void Encode(const Message& message, std::string& out) {
  const std::size_t start = out.size();
  out.append(4, '\0');
  out.push_back(static_cast<char>(Message::kType));
  FieldWriter writer(out);
  Message::Fields(message, writer);
  const std::size_t length = out.size() - start - 4;
  for (int i = 0; i < 4; ++i) out[start + i] = static_cast<char>((length >> (8 * i)) & 0xFF);
}

// The start of an Output frame whose bytes, `length` of them, follow it: the frame's length, its
// type and the field's length, so that the bytes go out from where they lie.
constexpr std::size_t kOutputHeader = 9;
inline void EncodeOutputHeader(std::size_t length, char (&header)[kOutputHeader]) {
  const std::uint64_t frame = length + 5;
  for (int i = 0; i < 4; ++i) header[i] = static_cast<char>((frame >> (8 * i)) & 0xFF);
  header[4] = static_cast<char>(MessageType::kOutput);
  for (int i = 0; i < 4; ++i) header[5 + i] = static_cast<char>((length >> (8 * i)) & 0xFF);
}

// --- Decoding --------------------------------------------------------------------------------

class FieldReader {
 public:
  explicit FieldReader(std::string_view payload) : rest_(payload) {}
  void operator()(bool& value);
  void operator()(std::int32_t& value);
  void operator()(std::uint64_t& value);
  void operator()(std::string_view& bytes);
  void operator()(std::string& bytes);
  void operator()(NamedValues& list);
  template <class Enum>
  requires std::is_enum_v<Enum>
  void operator()(Enum& value) {
    std::uint64_t raw = 0;
    if (Fixed(raw, 1) && raw <= static_cast<std::uint64_t>(Enum::kLast)) {
      value = static_cast<Enum>(raw);
    } else {
      ok_ = false;
    }
  }
  // Every field read, and nothing left over.
  bool Complete() const { return ok_ && rest_.empty(); }

 private:
  bool Fixed(std::uint64_t& value, int bytes);
  bool ok_ = true;
  std::string_view rest_;
};

// Decodes the fields of a frame of Message's type; false when they are not exactly that.
template <class Message>
bool Decode(std::string_view payload, Message& message) {
  FieldReader reader(payload);
  Message::Fields(message, reader);
  return reader.Complete();
}

// Cuts a byte stream into frames.
class FrameReader {
 public:
  enum class Status { kNeedMore, kFrame, kMalformed };

  FrameReader() = default;
  // What is moved from holds nothing afterwards.
  FrameReader(FrameReader&& other) noexcept { *this = std::move(other); }
  FrameReader& operator=(FrameReader&& other) noexcept {
    buffer_ = std::move(other.buffer_);
    room_ = std::exchange(other.room_, 0);
    start_ = std::exchange(other.start_, 0);
    end_ = std::exchange(other.end_, 0);
    malformed_ = std::exchange(other.malformed_, false);
    return *this;
  }

  void Append(const char* data, std::size_t length);
  // Room for `length` more bytes at the end, to receive into; Commit takes as many of them as
  // came. Valid until the next call.
  char* Reserve(std::size_t length);
  void Commit(std::size_t length);
  // The next whole frame, its type and its fields (a view valid until the next call of Append
  // or Next). Once kMalformed, the stream stays so.
  Status Next(MessageType& type, std::string_view& fields);
  // Bytes received and not yet handed out.
  std::size_t Buffered() const { return end_ - start_; }

 private:
  // Not zero-filled: a page of it is touched only when bytes arrive there, so that a process
  // that receives a few frames (a spare's run request) does not fault in the whole room.
  std::unique_ptr<char[]> buffer_;  // the bytes held are [start_, end_)
  std::size_t room_ = 0;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool malformed_ = false;
};

}  // namespace kestrin::wire
