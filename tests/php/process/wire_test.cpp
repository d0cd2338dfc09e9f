// The wire format on its own: every message comes back as it went, whatever way the stream is
// cut, and no input, cut short or made up, is taken for a message or read beyond its end.

#include "wire.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "member_count.h"

namespace kestrin::wire {
namespace {

using namespace std::literals;

// One message of each type, with fields that would show a mix-up (zero bytes, lengths that
// are not multiples of anything, negative numbers).
struct Sample {
  MessageType type;
  std::string frame;
  // Decodes a frame of the type and says whether it equals the sample.
  std::function<bool(std::string_view fields)> same;
};

template <class Message>
Sample Of(const Message& message) {
  std::string frame;
  Encode(message, frame);
  return {Message::kType, frame, [message](std::string_view fields) {
            Message decoded{};
            return Decode(fields, decoded) && decoded == message;
          }};
}

std::vector<Sample> Samples() {
  EngineSettings settings;
  settings.HTMLErrors = true;
  settings.MaxInputTime = -1;
  settings.IniPath = "/etc/php\0/x"s;
  settings.IgnoreIni = true;
  settings.Constants = {{"A", "1"}, {"", "\0"s}};
  settings.MaxMemoryLimit = std::uint64_t{3} << 40;
  return {
      Of(StartEngine{settings}),
      Of(RunBegan{1234}),
      Of(StopRun{-5}),
      Of(ShutdownEngine{}),
      Of(StartResult{StartOutcome::kFailed, "libphp8.2.so not found"}),
      Of(SpareReady{99}),
      Of(ChildEnded{7, 0x8b, true, "killed at the memory limit of a run (1 MiB resident)"}),
      Of(ShutdownResult{true, "no"}),
      Of(RunRequest{"/php/default.php", {{"result", ""}, {"x", "1\0y"s}}}),
      Of(LogLine{"a line\r\n"}),
      Of(ScriptError{1, "The script was interrupted by SIGTERM", "/f.php", 3}),
      Of(Output{"a\0b\xff"sv}),
      Of(ReadBack{std::uint64_t{1} << 33, "r\xffs", true}),
      Of(RunFailed{"File /x.php does not exists"}),
      Of(RunCompleted{}),
      Of(SparesWanted{}),
      Of(EngineFailure{"fork: Resource temporarily unavailable"}),
  };
}

// Counts the fields it is shown.
struct FieldCounter {
  std::size_t visits = 0;
  template <class Field>
  void operator()(const Field&) {
    ++visits;
  }
};

// Every one of the engine's settings crosses the wire: Fields() visits each member.
TEST(Wire, EverySettingIsCarried) {
  FieldCounter counter;
  const EngineSettings settings;
  EngineSettings::Fields(settings, counter);
  EXPECT_EQ(counter.visits, kestrin::testing::MemberCount<EngineSettings>());
}

FrameReader::Status Next(FrameReader& reader, MessageType& type, std::string_view& fields) {
  return reader.Next(type, fields);
}

TEST(Wire, EveryMessageComesBackAsItWent) {
  for (const Sample& sample : Samples()) {
    FrameReader reader;
    reader.Append(sample.frame.data(), sample.frame.size());
    MessageType type{};
    std::string_view fields;
    ASSERT_EQ(Next(reader, type, fields), FrameReader::Status::kFrame);
    EXPECT_EQ(type, sample.type);
    EXPECT_TRUE(sample.same(fields)) << static_cast<int>(sample.type);
    EXPECT_EQ(Next(reader, type, fields), FrameReader::Status::kNeedMore);
  }
}

// A reader moved on (a channel handed over) takes the half-received frame with it; the one
// moved from holds nothing and reads a stream of its own again.
TEST(Wire, AMovedReaderTakesWhatItHeldAndTheOldOneStartsAfresh) {
  const Sample first = Of(LogLine{"first"});
  const Sample second = Of(RunCompleted{});
  FrameReader reader;
  reader.Append(first.frame.data(), 3);
  FrameReader moved = std::move(reader);
  moved.Append(first.frame.data() + 3, first.frame.size() - 3);
  MessageType type{};
  std::string_view fields;
  ASSERT_EQ(Next(moved, type, fields), FrameReader::Status::kFrame);
  EXPECT_EQ(type, first.type);
  EXPECT_TRUE(first.same(fields));
  EXPECT_EQ(reader.Buffered(), 0u);
  EXPECT_EQ(Next(reader, type, fields), FrameReader::Status::kNeedMore);
  reader.Append(second.frame.data(), second.frame.size());
  ASSERT_EQ(Next(reader, type, fields), FrameReader::Status::kFrame);
  EXPECT_EQ(type, second.type);
}

// Frames of 16 MiB and more (a read-back of $result, a run request with large variables): their
// length takes all four bytes.
TEST(Wire, FramesOfSixteenMebibytesAndMoreComeBackAsTheyWent) {
  const std::string large(std::size_t{17} << 20, 'v');
  const std::string value = large + "end";
  for (const Sample& sample :
       {Of(ReadBack{0, value}), Of(RunRequest{"/php/default.php", {{"result", large}}, 0})}) {
    ASSERT_GT(sample.frame.size(), std::size_t{16} << 20);
    // As it arrives: in pieces of the socket's reads.
    FrameReader reader;
    for (std::size_t at = 0; at < sample.frame.size(); at += 64 * 1024) {
      reader.Append(sample.frame.data() + at,
                    std::min<std::size_t>(64 * 1024, sample.frame.size() - at));
    }
    MessageType type{};
    std::string_view fields;
    ASSERT_EQ(Next(reader, type, fields), FrameReader::Status::kFrame);
    EXPECT_EQ(type, sample.type);
    EXPECT_TRUE(sample.same(fields)) << static_cast<int>(sample.type);
    EXPECT_EQ(reader.Buffered(), 0u);
  }
}

// All samples in one stream, fed in pieces of every size from 1 byte up: the same messages in
// the same order.
TEST(Wire, AStreamCutAnywhereGivesTheSameMessages) {
  const std::vector<Sample> samples = Samples();
  std::string stream;
  for (const Sample& sample : samples) stream += sample.frame;
  for (std::size_t piece = 1; piece <= 64; ++piece) {
    FrameReader reader;
    std::size_t seen = 0;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      reader.Append(stream.data() + at, std::min(piece, stream.size() - at));
      MessageType type{};
      std::string_view fields;
      while (Next(reader, type, fields) == FrameReader::Status::kFrame) {
        ASSERT_LT(seen, samples.size());
        EXPECT_EQ(type, samples[seen].type);
        EXPECT_TRUE(samples[seen].same(fields)) << "piece " << piece << ", message " << seen;
        ++seen;
      }
    }
    EXPECT_EQ(seen, samples.size()) << "piece " << piece;
    EXPECT_EQ(reader.Buffered(), 0u);
  }
}

// Fields cut short, or followed by more, are not the message.
TEST(Wire, FieldsCutShortOrTooLongAreRefused) {
  for (const Sample& sample : Samples()) {
    const std::string_view fields = std::string_view(sample.frame).substr(5);
    for (std::size_t length = 0; length < fields.size(); ++length) {
      EXPECT_FALSE(sample.same(fields.substr(0, length)))
          << static_cast<int>(sample.type) << " cut at " << length;
    }
    EXPECT_FALSE(sample.same(std::string(fields) + "x")) << static_cast<int>(sample.type);
  }
}

TEST(Wire, BadFramesMakeTheStreamMalformed) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"an empty frame", "\0\0\0\0"s},
      {"an unknown type", "\1\0\0\0\0"s},
      {"a type beyond the last", "\1\0\0\0\x7f"s},
      {"a length beyond the largest frame", "\xff\xff\xff\x7f\x0a"s},
      {"a length beyond the largest frame, type not yet come", "\xff\xff\xff\xff"s},
  };
  for (const Case& c : cases) {
    FrameReader reader;
    reader.Append(c.bytes.data(), c.bytes.size());
    MessageType type{};
    std::string_view fields;
    EXPECT_EQ(Next(reader, type, fields), FrameReader::Status::kMalformed) << c.what;
    // It stays so, whatever follows.
    std::string frame;
    Encode(RunCompleted{}, frame);
    reader.Append(frame.data(), frame.size());
    EXPECT_EQ(Next(reader, type, fields), FrameReader::Status::kMalformed) << c.what;
  }
}

TEST(Wire, FieldsOutOfRangeAreRefused) {
  // A bool of 2, an outcome beyond the last, a list longer than its bytes.
  ChildEnded ended;
  EXPECT_FALSE(Decode("\1\0\0\0\2\0\0\0\2"s, ended));
  StartResult result;
  EXPECT_FALSE(Decode("\3\0\0\0\0"s, result));
  RunRequest request;
  EXPECT_FALSE(Decode("\0\0\0\0\xff\xff\xff\xff"s, request));
}

// Made-up bytes never crash the reader nor the decoders, and what they give is bounded by them.
TEST(Wire, GarbageIsSurvived) {
  std::mt19937 random(7);
  const std::vector<Sample> samples = Samples();
  for (int round = 0; round < 2000; ++round) {
    std::string bytes(random() % 64, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random());
    // Mostly plausible frames: a small length and a known type, then garbage.
    if (round % 2 == 0 && bytes.size() >= 5) {
      const std::size_t length = bytes.size() - 4;
      for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
      bytes[4] = static_cast<char>(1 + random() % static_cast<unsigned>(kLastMessageType));
    }
    FrameReader reader;
    reader.Append(bytes.data(), bytes.size());
    MessageType type{};
    std::string_view fields;
    while (Next(reader, type, fields) == FrameReader::Status::kFrame) {
      EXPECT_LE(fields.size(), bytes.size());
      for (const Sample& sample : samples) {
        if (sample.type == type) sample.same(fields);
      }
    }
  }
}

}  // namespace
}  // namespace kestrin::wire
