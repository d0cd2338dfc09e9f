#include "run_json.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <string_view>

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

}  // namespace

std::string RunEnding(const RunRecord& run, bool reported) {
  if (reported) return "report";
  if (run.failure) return "failure";
  if (!run.diagnostics.empty()) return "diagnostic";
  return "clean";
}

std::string RunJson(const RunRecord& run, const std::optional<std::string>& report) {
  Json object;
  object["function"] = run.function_name;
  object["script"] = run.script_path;
  Json variables = Json::array();
  for (const TPHPVariable& variable : run.variables) {
    variables.push_back({{"name", variable.Name}, {"value", variable.Value}});
  }
  object["variables"] = std::move(variables);
  // Null where the run ended before the script ran (a stop keeps what it printed before), or
  // before $result was read.
  if (run.executed || run.output.Size() > 0) {
    PutBytes(object, "output", run.output.Whole());
  } else {
    object["output"] = nullptr;
  }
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
  return object.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace kestrin
