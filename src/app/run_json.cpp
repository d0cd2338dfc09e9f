#include "run_json.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

namespace kestrin {

namespace {

using Json = nlohmann::json;

// PHP's own names of the diagnostic types.
const char* DiagnosticTypeName(TPHPErrorType type) {
  switch (type) {
    case TPHPErrorType::etError:
      return "E_ERROR";
    case TPHPErrorType::etWarning:
      return "E_WARNING";
    case TPHPErrorType::etParse:
      return "E_PARSE";
    case TPHPErrorType::etNotice:
      return "E_NOTICE";
    case TPHPErrorType::etCoreError:
      return "E_CORE_ERROR";
    case TPHPErrorType::etCoreWarning:
      return "E_CORE_WARNING";
    case TPHPErrorType::etCompileError:
      return "E_COMPILE_ERROR";
    case TPHPErrorType::etCompileWarning:
      return "E_COMPILE_WARNING";
    case TPHPErrorType::etUserError:
      return "E_USER_ERROR";
    case TPHPErrorType::etUserWarning:
      return "E_USER_WARNING";
    case TPHPErrorType::etUserNotice:
      return "E_USER_NOTICE";
    case TPHPErrorType::etUnknown:
      break;
  }
  return "unknown";
}

bool IsUtf8(const std::string& bytes) {
  try {
    static_cast<void>(Json(bytes).dump());
    return true;
  } catch (const Json::type_error&) {
    return false;
  }
}

std::string Base64(std::string_view bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t count = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 3; ++j) {
      const auto byte = j < count ? static_cast<unsigned char>(bytes[i + j]) : 0u;
      group = group << 8 | byte;
    }
    for (std::size_t j = 0; j < 4; ++j) {
      text += j <= count ? kDigits[(group >> (18 - 6 * j)) & 0x3F] : '=';
    }
  }
  return text;
}

// Sets object[key] to the bytes, as text where they are UTF-8 without a zero byte (which a
// reader in C would take for the end) and as base64 (with key + "_base64" true) where not.
void PutBytes(Json& object, const std::string& key, const std::string& bytes) {
  if (bytes.find('\0') == std::string::npos && IsUtf8(bytes)) {
    object[key] = bytes;
  } else {
    object[key] = Base64(bytes);
    object[key + "_base64"] = true;
  }
}

// The output is read and written in pieces of about this size (a multiple of 3, so that the
// pieces' base64 joins into the whole's), however large it is.
constexpr std::size_t kPiece = std::size_t{3} << 18;

// Where a piece of at most `length` bytes from `bytes` ends so that it cuts no UTF-8 sequence in
// two: before the last lead byte among its last four. Where there is none, the bytes are no
// UTF-8 there anyway and the piece is cut at its end.
std::size_t Utf8Cut(const char* bytes, std::size_t length, bool last) {
  if (last) return length;
  for (std::size_t back = 1; back <= 4 && back <= length; ++back) {
    if ((static_cast<unsigned char>(bytes[length - back]) & 0xC0) != 0x80) {
      return length - back > 0 ? length - back : length;
    }
  }
  return length;
}

// Calls `visit` with the output's bytes in pieces cut between UTF-8 sequences, read from where
// they lie through one buffer of kPiece bytes; stops where `visit` returns false.
template <typename Visit>
void ForEachTextPiece(const RunOutput& output, Visit&& visit) {
  std::vector<char> buffer(std::min(kPiece, output.Size()));
  for (std::size_t at = 0; at < output.Size();) {
    const std::size_t length = std::min(kPiece, output.Size() - at);
    output.Read(at, buffer.data(), length);
    const std::size_t cut = Utf8Cut(buffer.data(), length, at + length == output.Size());
    if (!visit(std::string_view(buffer.data(), cut))) return;
    at += cut;
  }
}

// Whether the bytes are well-formed UTF-8 (RFC 3629: no overlong forms, no surrogates, nothing
// past U+10FFFF), which is what the JSON library accepts, and hold no zero byte. Runs of ASCII
// go eight bytes at a time.
bool IsZeroFreeUtf8(std::string_view bytes) {
  const auto* at = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned char* const end = at + bytes.size();
  while (at < end) {
    if (end - at >= 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, at, 8);
      // No byte at or above 0x80 and none zero.
      if ((word & 0x8080808080808080u) == 0 &&
          ((word - 0x0101010101010101u) & ~word & 0x8080808080808080u) == 0) {
        at += 8;
        continue;
      }
    }
    const unsigned char lead = *at;
    if (lead == 0) return false;
    if (lead < 0x80) {
      ++at;
      continue;
    }
    int follow = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the byte after the lead
    if (lead >= 0xC2 && lead <= 0xDF) {
      follow = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      follow = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      follow = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (end - at <= follow || at[1] < low || at[1] > high) return false;
    for (int i = 2; i <= follow; ++i) {
      if ((at[i] & 0xC0) != 0x80) return false;
    }
    at += follow + 1;
  }
  return true;
}

// Writes the text, well-formed UTF-8, as the inside of a JSON string into `out` (room for six
// times its size), escaped as the JSON library escapes it: \" \\ \b \f \n \r \t, any other
// control character as \u00xx, the rest as it is. Returns the end of what it wrote.
char* Escape(std::string_view text, char* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  constexpr std::uint64_t kOnes = 0x0101010101010101u, kHighs = 0x8080808080808080u;
  // Whether any byte of the word is below n (n <= 128), and whether any is zero.
  const auto has_less = [](std::uint64_t word, std::uint64_t n) {
    return ((word - kOnes * n) & ~word & kHighs) != 0;
  };
  for (std::size_t i = 0; i < text.size();) {
    if (text.size() - i >= 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, text.data() + i, 8);
      // Eight bytes that need no escape go as they are.
      if (!has_less(word, 0x20) && !has_less(word ^ (kOnes * '"'), 1) &&
          !has_less(word ^ (kOnes * '\\'), 1)) {
        std::memcpy(out, &word, 8);
        out += 8;
        i += 8;
        continue;
      }
    }
    const char c = text[i++];
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != '"' && byte != '\\') {
      *out++ = c;
      continue;
    }
    *out++ = '\\';
    switch (byte) {
      case '"':
      case '\\':
        *out++ = c;
        break;
      case '\b':
        *out++ = 'b';
        break;
      case '\f':
        *out++ = 'f';
        break;
      case '\n':
        *out++ = 'n';
        break;
      case '\r':
        *out++ = 'r';
        break;
      case '\t':
        *out++ = 't';
        break;
      default:
        *out++ = 'u';
        *out++ = '0';
        *out++ = '0';
        *out++ = kHex[byte >> 4];
        *out++ = kHex[byte & 0xF];
    }
  }
  return out;
}

bool OutputIsText(const RunOutput& output) {
  bool text = true;
  ForEachTextPiece(output, [&](std::string_view piece) {
    text = IsZeroFreeUtf8(piece);
    return text;
  });
  return text;
}

// Writes the output as a JSON value, a string or its base64, piece by piece.
void WriteOutput(const RunOutput& output, bool text, const JsonWrite& write) {
  if (text) {
    write("\"");
    std::vector<char> escaped(6 * std::min(kPiece, output.Size()));
    ForEachTextPiece(output, [&](std::string_view piece) {
      const char* const end = Escape(piece, escaped.data());
      write({escaped.data(), static_cast<std::size_t>(end - escaped.data())});
      return true;
    });
    write("\"");
    return;
  }
  write("\"");
  std::vector<char> buffer(std::min(kPiece, output.Size()));
  for (std::size_t at = 0; at < output.Size(); at += kPiece) {
    const std::size_t length = std::min(kPiece, output.Size() - at);
    output.Read(at, buffer.data(), length);
    write(Base64({buffer.data(), length}));
  }
  write("\"");
}

}  // namespace

std::string RunEnding(const RunRecord& run, bool reported) {
  if (reported) return "report";
  if (run.failure) return "failure";
  if (!run.diagnostics.empty()) return "diagnostic";
  return "clean";
}

void WriteRunJson(const RunRecord& run, const std::optional<std::string>& report,
                  const JsonWrite& write) {
  Json object;
  object["function"] = run.function_name;
  object["script"] = run.script_path;
  Json variables = Json::array();
  for (const TPHPVariable& variable : run.variables) {
    variables.push_back({{"name", variable.Name}, {"value", variable.Value}});
  }
  object["variables"] = std::move(variables);
  // Null where the run ended before the script ran (a stop keeps what it printed before), or
  // before $result was read. Otherwise its place is held here and the output written there
  // piece by piece.
  const bool has_output = run.executed || run.output.Size() > 0;
  const bool output_text = has_output && OutputIsText(run.output);
  object["output"] = nullptr;
  if (has_output && !output_text) object["output_base64"] = true;
  if (run.result) {
    PutBytes(object, "result", *run.result);
  } else {
    object["result"] = nullptr;
  }
  object["engine_lines"] = run.engine_lines;
  Json diagnostics = Json::array();
  for (const RunDiagnostic& diagnostic : run.diagnostics) {
    diagnostics.push_back({{"type", DiagnosticTypeName(diagnostic.type)},
                           {"message", diagnostic.message},
                           {"file", diagnostic.file_name},
                           {"line", diagnostic.line_no}});
  }
  object["diagnostics"] = std::move(diagnostics);
  object["failure"] = run.failure ? Json(*run.failure) : Json(nullptr);
  object["report"] = report ? Json(*report) : Json(nullptr);
  object["ended"] = RunEnding(run, report.has_value());
  object["duration_ms"] = std::chrono::duration<double, std::milli>(run.duration).count();
  object["peak_memory"] = run.peak_memory;
  // As the object's own dump writes it (its keys in order, no spaces), the output spliced in.
  write("{");
  for (auto item = object.begin(); item != object.end(); ++item) {
    if (item != object.begin()) write(",");
    write(Json(item.key()).dump());
    write(":");
    if (item.key() == "output" && has_output) {
      WriteOutput(run.output, output_text, write);
    } else {
      write(item.value().dump(-1, ' ', false, Json::error_handler_t::replace));
    }
  }
  write("}");
}

}  // namespace kestrin
