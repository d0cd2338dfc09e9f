// kestrin_run, an entry point: the host without a window, straight on the core. It does what
// the window does, with stdout as the run log's pane and stderr as the error report; --raw and
// --json put each run's output or its record on stdout instead, and the log on stderr. Its runs
// are in its own process, or with --isolate each in a process of its own, as the window's.

#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "failure.h"
#include "function_host.h"
#include "run_json.h"
#include "stop_request.h"
#include "version_line.h"

namespace {

constexpr const char* kUsage =
    "usage: kestrin_run [--isolate] [--php-dir DIR] [--repeat N] [-n] [-d NAME[=VALUE]]...\n"
    "                   [--raw | --json] [--vars-file FILE] [--] [FUNCTION [VARIABLES]]\n";

constexpr const char* kHelp =
    "Runs the PHP function FUNCTION (the script FUNCTION.php) as the window's \"start\" does,\n"
    "in the PHP runtime embedded in this process, and writes the run log to stdout.\n"
    "\n"
    "  FUNCTION          the script's name without \".php\" (default: test_1)\n"
    "  VARIABLES         the variable line (default: \"$x=1; $y=2; $z=3;\"): items separated\n"
    "                    by \";\", each NAME=VALUE with an optional \"$\" before the name; blanks\n"
    "                    around items, names and values are ignored. Each becomes a global\n"
    "                    variable of the script; $result starts as \"\".\n"
    "\n"
    "  --php-dir DIR     take the functions from DIR\n"
    "  --vars-file FILE  read the variable line from FILE (\"-\": standard input), a line of\n"
    "                    any length; one line end at its end is dropped\n"
    "  --repeat N        run the function N times (0 or more) in the same runtime\n"
    "  --isolate         run each run in a process of its own, as the window does: a script\n"
    "                    that ends its process ends only its run (\"  x: The PHP process\n"
    "                    ended: ...\")\n"
    "  -n                read no php.ini file and no folder of ini files, as php -n does\n"
    "  -d NAME[=VALUE]   set the ini entry NAME to VALUE (\"1\" without one) for every run, as\n"
    "                    php -d does; may be repeated\n"
    "  --raw             write each run's output to stdout, byte for byte and nothing else; the\n"
    "                    run log goes to stderr\n"
    "  --json            write one JSON object per run and line to stdout (function, script,\n"
    "                    variables, output, result, engine lines, diagnostics, failure,\n"
    "                    duration, peak memory); the run log goes to stderr\n"
    "  -h, --help        print this help and exit\n"
    "  --version         print the versions of kestrin_run and of the PHP runtime and exit\n"
    "  --                end the options\n"
    "\n"
    "A long option takes its value as --NAME VALUE or --NAME=VALUE, -d as -d VALUE or\n"
    "-dVALUE; options may come before or after FUNCTION and VARIABLES.\n"
    "\n"
    "Exit status: 0 when every run ended cleanly; 1 when a run failed (a diagnostic, an uncaught\n"
    "exception or a parse error ended it, or its log has an \"  x: \" line) or a failure was\n"
    "reported on stderr (stdout that could not be written among them); 2 for a usage error;\n"
    "128 + N when stopped by signal N (SIGTERM, SIGINT).\n";

// Where the run's own result goes: the run log, the bare output, or the run's record as JSON.
enum class Form { kLog, kRaw, kJson };

// The errno of the first write to stdout that failed (a full disk), 0 while none
// has: whatever stdout carries, the runner then says so and fails.
int stdout_error = 0;

void NoteWriteError(int fd) {
  if (fd == STDOUT_FILENO && stdout_error == 0) stdout_error = errno != 0 ? errno : EIO;
}

// Flushes stdout; what it could not take is noted as a failed write.
void FlushStdout() {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) NoteWriteError(STDOUT_FILENO);
}

// Says on stderr, once, that stdout did not take everything; true from then on.
bool ReportedStdoutFailure() {
  static bool reported = false;
  if (!reported && stdout_error != 0) {
    std::fprintf(stderr, "kestrin_run: cannot write standard output: %s\n",
                 std::strerror(stdout_error));
    reported = true;
  }
  return reported;
}

// A pane that hands every entry to its stream at once, into a file or a pipe as well, so a
// process that dies leaves the log up to its last entry; the lines of a batch, which the host
// writes with no script running between them, go out together at its end. It keeps no lines:
// nothing to drop, no cap. Pieces go out in one writev, straight from where they lie: a run's
// output is written from its capture, not copied into a buffer. Into a regular file of its own
// it takes a large output's entry in place: the output is written once, where its entry stands.
class StreamPane final : public kestrin::LogPane {
 public:
  explicit StreamPane(std::FILE* stream) : stream_(stream) {}
  ~StreamPane() override {
    if (reader_ >= 0) close(reader_);
  }
  StreamPane(const StreamPane&) = delete;
  StreamPane& operator=(const StreamPane&) = delete;

  // Only where the pane's file is a regular file that nothing else of this process writes to
  // (stdout and stderr not one file), not opened for appending (which would ignore the offsets),
  // and at its end; the entry's bytes are written through a descriptor of its own that reads
  // too, so that the host can move them out again.
  std::optional<kestrin::EntryPlace> PlaceEntry(std::string_view before) override {
    const int out = fileno(stream_);
    if (!MayPlace(out)) return std::nullopt;
    parts_.clear();
    if (!batched_.empty()) parts_.push_back({batched_.data(), batched_.size()});
    Write();
    struct stat file {};
    const off_t at = lseek(out, 0, SEEK_CUR);
    if (stdout_error != 0 || at < 0 || fstat(out, &file) != 0 || file.st_size != at) {
      return std::nullopt;
    }
    parts_.push_back({const_cast<char*>(before.data()), before.size()});
    Write();
    if (stdout_error != 0) return std::nullopt;
    entry_at_ = at;
    return kestrin::EntryPlace{reader_, static_cast<std::size_t>(at) + before.size()};
  }

  void EndPlacedEntry(std::size_t length) override {
    // The entry's bytes were written at their offsets; its line end goes after them.
    const int out = fileno(stream_);
    if (lseek(out, static_cast<off_t>(length), SEEK_CUR) < 0) NoteWriteError(out);
    parts_.clear();
    parts_.push_back({const_cast<char*>("\n"), 1});
    Write();
  }

  void TakeBackPlacedEntry() override {
    const int out = fileno(stream_);
    if (ftruncate(out, entry_at_) != 0 || lseek(out, entry_at_, SEEK_SET) != entry_at_) {
      NoteWriteError(out);
    }
  }

  void Append(kestrin::LogEntry entry, std::int32_t /*max_lines*/) override {
    std::size_t size = 0;
    for (const std::string_view piece : entry) size += piece.size();
    if (in_batch_ && size <= kMostBatched) {
      for (const std::string_view piece : entry) batched_ += piece;
      batched_ += '\n';
      return;
    }
    parts_.clear();
    if (!batched_.empty()) parts_.push_back({batched_.data(), batched_.size()});
    for (const std::string_view piece : entry) {
      parts_.push_back({const_cast<char*>(piece.data()), piece.size()});
    }
    parts_.push_back({const_cast<char*>("\n"), 1});
    Write();
  }

  // The file's part is copied from the file to the stream by the kernel: none of it passes
  // through this process's memory.
  void AppendWithFile(std::string_view before, kestrin::FilePart part,
                      std::int32_t /*max_lines*/) override {
    parts_.clear();
    if (!batched_.empty()) parts_.push_back({batched_.data(), batched_.size()});
    parts_.push_back({const_cast<char*>(before.data()), before.size()});
    Write();
    CopyFile(part);
    parts_.clear();
    parts_.push_back({const_cast<char*>("\n"), 1});
    Write();
  }

  void BeginBatch() override { in_batch_ = true; }

  void EndBatch() override {
    in_batch_ = false;
    if (batched_.empty()) return;
    parts_.clear();
    parts_.push_back({batched_.data(), batched_.size()});
    Write();
  }

 private:
  // Larger entries go out at once, with what the batch holds before them.
  static constexpr std::size_t kMostBatched = 64 * 1024;

  void Write() {
    std::fflush(stream_);  // what was printed before goes first
    WriteAll(fileno(stream_), parts_);
    batched_.clear();
  }

  void CopyFile(kestrin::FilePart part) {
    const int out = fileno(stream_);
    off_t at = 0;
    while (static_cast<std::size_t>(at) < part.length) {
      const ssize_t sent = sendfile(out, part.fd, &at, part.length - static_cast<std::size_t>(at));
      if (sent > 0) continue;
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && (errno == EINVAL || errno == ENOSYS)) break;  // read and write instead
      NoteWriteError(out);
      return;
    }
    std::vector<char> buffer(std::size_t{1} << 20);
    while (static_cast<std::size_t>(at) < part.length) {
      const std::size_t want = std::min(buffer.size(), part.length - static_cast<std::size_t>(at));
      const ssize_t got = pread(part.fd, buffer.data(), want, at);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;
      std::vector<iovec> piece = {{buffer.data(), static_cast<std::size_t>(got)}};
      WriteAll(out, piece);
      at += got;
    }
  }

  // Writes every byte of `parts`, after short writes and interruptions too. Gives up on an
  // error, as the stream would: the log is lost, the run goes on (and the runner fails at its
  // end when that was stdout).
  static void WriteAll(int fd, std::vector<iovec>& parts) {
    std::size_t first = 0;
    while (first < parts.size()) {
      const int count = static_cast<int>(std::min<std::size_t>(parts.size() - first, IOV_MAX));
      const ssize_t written = writev(fd, parts.data() + first, count);
      if (written < 0) {
        if (errno == EINTR) continue;
        NoteWriteError(fd);
        return;
      }
      auto left = static_cast<std::size_t>(written);
      while (first < parts.size() && left >= parts[first].iov_len) left -= parts[first++].iov_len;
      if (left > 0) {
        parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
        parts[first].iov_len -= left;
      }
    }
  }

  // Decided once, at the first entry offered.
  bool MayPlace(int out) {
    if (reader_ == -1) reader_ = OpenReader(out);
    return reader_ >= 0;
  }

  // A descriptor that reads and writes the pane's file, or -2 where the pane may not place.
  static int OpenReader(int out) {
    const int other = out == STDOUT_FILENO ? STDERR_FILENO : STDOUT_FILENO;
    const int flags = fcntl(out, F_GETFL);
    if (flags < 0 || (flags & O_APPEND) != 0) return -2;
    const auto same_file = [](const struct stat& a, const struct stat& b) {
      return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    };
    struct stat file = {};
    struct stat other_file = {};
    if (fstat(out, &file) != 0 || !S_ISREG(file.st_mode)) return -2;
    if (fstat(other, &other_file) == 0 && same_file(file, other_file)) return -2;
    const std::string path = "/proc/self/fd/" + std::to_string(out);
    const int reader = open(path.c_str(), O_RDWR | O_CLOEXEC);
    struct stat opened = {};
    if (reader >= 0 && fstat(reader, &opened) == 0 && same_file(file, opened)) return reader;
    if (reader >= 0) close(reader);
    return -2;
  }

  std::FILE* stream_;
  int reader_ = -1;     // the pane's file, read and written at offsets; -2: none to be had
  off_t entry_at_ = 0;  // where the placed entry begins
  bool in_batch_ = false;
  std::string batched_;       // the batch's lines so far, each with its line end
  std::vector<iovec> parts_;  // kept: no allocation per entry
};

struct Options {
  std::string php_dir;
  bool has_php_dir = false;
  long repeat = 1;
  Form form = Form::kLog;
  std::vector<std::pair<std::string, std::string>> ini_settings;
  bool ignore_ini = false;
  bool isolate = false;
  std::string function_name = "test_1";
  std::string variable_line = "$x=1; $y=2; $z=3;";
};

[[noreturn]] void UsageError(const std::string& why) {
  std::fprintf(stderr, "kestrin_run: %s\n%sTry 'kestrin_run --help' for more.\n", why.c_str(),
               kUsage);
  std::exit(2);
}

[[noreturn]] void PrintHelp() {
  std::fputs(kUsage, stdout);
  std::fputs(kHelp, stdout);
  std::string functions = "the php/ folder beside the executable";
  try {
    functions = kestrin::ExecutableDir() + "php/";
  } catch (const std::exception&) {
  }
  std::printf("\nFunctions are found in DIR with --php-dir, otherwise in %s.\n", functions.c_str());
  std::exit(0);
}

// Runs one handler the way the window does: a failure that leaves it is reported, and the
// runner goes on. Returns the report's text, if there was one.
template <typename Handler>
std::optional<std::string> Reported(Handler&& handler) {
  std::string text;
  try {
    handler();
    return std::nullopt;
  } catch (const std::exception& failure) {
    text = kestrin::ReportText(failure.what());
  } catch (...) {
    text = "Unknown failure.";
  }
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", text.c_str());
  return text;
}

// -d NAME[=VALUE], as php-cli reads it.
std::pair<std::string, std::string> IniSetting(std::string_view setting) {
  const std::size_t equals = setting.find('=');
  std::pair<std::string, std::string> entry{setting.substr(0, equals), "1"};
  if (equals != std::string_view::npos) entry.second = setting.substr(equals + 1);
  if (entry.first.empty()) UsageError("-d needs NAME[=VALUE]");
  return entry;
}

// The variable line from a file, "-" for standard input: any length, since it is not one
// string of the command line. One line end at its end is not part of it.
std::string ReadVariableLine(const std::string& file_name) {
  std::FILE* file = file_name == "-" ? stdin : std::fopen(file_name.c_str(), "rb");
  if (!file) UsageError("cannot read " + file_name + ": " + std::strerror(errno));
  std::string line;
  char buffer[65536];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) line.append(buffer, got);
  const bool failed = std::ferror(file) != 0;
  const int error = errno;
  if (file != stdin) std::fclose(file);
  if (failed) UsageError("cannot read " + file_name + ": " + std::strerror(error));
  if (line.ends_with('\n')) line.pop_back();
  if (line.ends_with('\r')) line.pop_back();
  return line;
}

// GNU options, as glibc's getopt_long reads them: --NAME VALUE or --NAME=VALUE, -dVALUE,
// options and arguments in any order, "--" ending the options.
Options ParseOptions(int argc, char** argv) {
  enum : int { kPhpDir = 256, kRepeat, kIsolate, kRaw, kJson, kVersion, kVarsFile };
  static const option kLongOptions[] = {
      {"php-dir", required_argument, nullptr, kPhpDir},
      {"repeat", required_argument, nullptr, kRepeat},
      {"isolate", no_argument, nullptr, kIsolate},
      {"raw", no_argument, nullptr, kRaw},
      {"json", no_argument, nullptr, kJson},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, kVersion},
      {"vars-file", required_argument, nullptr, kVarsFile},
      {nullptr, 0, nullptr, 0},
  };
  // An option's name as given: the long one where it has one.
  const auto name_of = [](int value) -> std::string {
    for (const option& entry : kLongOptions) {
      if (entry.name && entry.val == value) return std::string("--") + entry.name;
    }
    return std::string("-") + static_cast<char>(value);
  };
  Options options;
  std::optional<std::string> vars_file;
  opterr = 0;  // the messages are ours
  for (int got; (got = getopt_long(argc, argv, ":hnd:", kLongOptions, nullptr)) != -1;) {
    switch (got) {
      case 'h':
        PrintHelp();
      case kVersion:
        std::exit(kestrin::PrintVersions("kestrin_run"));
      case kIsolate:
        options.isolate = true;
        break;
      case 'n':
        options.ignore_ini = true;
        break;
      case kRaw:
      case kJson: {
        const Form form = got == kRaw ? Form::kRaw : Form::kJson;
        if (options.form != Form::kLog && options.form != form) {
          UsageError("--raw and --json exclude each other");
        }
        options.form = form;
        break;
      }
      case 'd':
        options.ini_settings.push_back(IniSetting(optarg));
        break;
      case kPhpDir:
        options.php_dir = optarg;
        options.has_php_dir = true;
        break;
      case kRepeat: {
        const std::string value = optarg;
        char* end = nullptr;
        options.repeat = std::strtol(value.c_str(), &end, 10);
        if (value.empty() || *end != '\0' || options.repeat < 0) {
          UsageError("--repeat needs a count of 0 or more");
        }
        break;
      }
      case kVarsFile:
        vars_file = optarg;
        break;
      case ':':
        UsageError(name_of(optopt) + " needs a value");
      default: {
        const std::string arg = argv[optind - 1];
        if (!arg.starts_with("--")) UsageError("unknown option -" + std::string(1, char(optopt)));
        if (optopt != 0) UsageError(name_of(optopt) + " takes no value");
        UsageError("unknown option " + arg);
      }
    }
  }
  const int positional = argc - optind;
  if (positional > 2) UsageError("too many arguments");
  if (positional >= 1) options.function_name = argv[optind];
  if (positional == 2 && vars_file) UsageError("VARIABLES and --vars-file exclude each other");
  if (positional == 2) options.variable_line = argv[optind + 1];
  if (vars_file) options.variable_line = ReadVariableLine(*vars_file);
  return options;
}

// Writes every byte to the descriptor, whatever it takes; gives up on an error, as a stream
// would (the output is lost, the run goes on, and the runner fails at its end).
void WriteOut(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      NoteWriteError(fd);
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

// What a run puts on stdout besides the log, in the forms that have the log on stderr: --raw
// writes the output as it comes (the host's OnOutput), --json the record at the run's end.
// False, said on stderr, when stdout did not take all that the run put there (the log too,
// in the log's form) or the record could not be made whole.
bool WriteRun(Form form, const kestrin::RunRecord& run, const std::optional<std::string>& report) {
  if (form == Form::kJson) {
    try {
      kestrin::WriteRunJson(run, report, [](std::string_view piece) {
        std::fwrite(piece.data(), 1, piece.size(), stdout);
      });
    } catch (const std::exception& failure) {
      std::fflush(stdout);
      std::fprintf(stderr, "kestrin_run: cannot write the run's record: %s\n", failure.what());
      return false;
    }
    std::fputc('\n', stdout);
  }
  FlushStdout();
  return !ReportedStdoutFailure();
}

// SIGTERM and SIGINT end the run in progress (its log says so), then the runner stops the
// engine and exits with 128 + the signal's number. A second one ends the process at once.
extern "C" void OnStopSignal(int signal_number) {
  kestrin::TakeStopSignal(signal_number);
}

void InstallStopHandlers() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  for (const int signal_number : {SIGTERM, SIGINT}) sigaction(signal_number, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  StreamPane pane(options.form == Form::kLog ? stdout : stderr);
  kestrin::FunctionHost host(pane);
  host.PHPEngine().IniSettings = options.ini_settings;
  host.PHPEngine().IgnoreIni = options.ignore_ini;
  host.PHPEngine().Isolated = options.isolate;
  InstallStopHandlers();
  if (options.form == Form::kRaw) {
    host.OnOutput = [](std::string_view bytes) { WriteOut(STDOUT_FILENO, bytes); };
  }

  const std::optional<std::string> start_report = Reported([&] { host.Start(); });
  bool failed = start_report.has_value();
  if (options.has_php_dir) host.SetPhpDir(options.php_dir);
  for (long run = 0; run < options.repeat && kestrin::StopSignalTaken() == 0; ++run) {
    std::optional<std::string> report =
        Reported([&] { host.Run(options.function_name, options.variable_line); });
    if (report || !host.LastRun().Clean()) failed = true;
    // A run of an engine whose start was reported ran nothing: its record says why.
    if (!report && start_report && !host.PHPEngine().EngineActive()) report = start_report;
    // Where stdout takes nothing more, no further run starts.
    if (!WriteRun(options.form, host.LastRun(), report)) {
      failed = true;
      break;
    }
  }
  if (Reported([&] { host.Stop(); })) failed = true;
  FlushStdout();
  if (ReportedStdoutFailure()) failed = true;
  if (const int stop_signal = kestrin::StopSignalTaken(); stop_signal != 0) {
    std::fprintf(stderr, "kestrin_run: stopped by %s\n",
                 stop_signal == SIGINT ? "SIGINT" : "SIGTERM");
    return 128 + stop_signal;
  }
  return failed ? 1 : 0;
}
