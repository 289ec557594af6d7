/*
 * Turns a level, a list of fields and a message into one finished line and hands it to the sink,
 * or to standard error when none is set. One process-wide state holds the threshold, form, sink
 * and clock; the settings functions change it and the line builders read it. Until set-up picks
 * another form, records come out as JSON. The threshold is applied by the enabled check and not by
 * the write itself, so callers have to ask first.
 */
#include "service/logger.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "support/jsonString.h"

namespace orvo {
namespace {

enum class Form { InitialJson, Json, Console };

// Only the threshold is atomic. The form, the app flag, the sink and the clock are plain fields,
// so they must be settled before other threads write records.
struct State {
  std::atomic<int> threshold{static_cast<int>(Level::Debug)};
  Form form = Form::InitialJson;
  bool app = false;
  LogSink sink;
  LogClock clock;
};

// Built on first use, so a record written while other static objects are still being constructed
// finds it ready.
State& state() {
  static State s;
  return s;
}

void writeStderr(std::string_view line) {
  // One write per record so concurrent records never interleave within a line; a record
  // that cannot be written is dropped.
  while (!line.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // After a short write the next turn sends the rest of the line.
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::time_t now() {
  const State& s = state();
  return s.clock ? s.clock() : std::time(nullptr);
}

std::string_view levelWord(Level level) {
  switch (level) {
    case Level::Debug:
      return "debug";
    case Level::Info:
      return "info";
    case Level::Warn:
      return "warn";
    case Level::Error:
      return "error";
  }
  return "info";
}

std::string rfc3339Local(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  const long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
  } else {
    // The sign is split off first so that hours and minutes divide as positive numbers: -12600
    // gives 3 and 30, printed as -03:30.
    const long abs = offset < 0 ? -offset : offset;
    out += fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', abs / 3600, (abs / 60) % 60);
  }
  return out;
}

std::string jsonLine(Level level, const logging::Fields& fields, std::string_view message,
                     bool textTime) {
  const State& s = state();
  std::string out = "{\"level\":\"";
  out += levelWord(level);
  out += '"';
  if (s.app) out += ",\"app\":\"orvo-zade\"";
  for (const auto& [key, value] : fields) {
    out += ',';
    appendJsonString(out, key, false);
    out += ':';
    appendJsonString(out, value, false);
  }
  out += ",\"time\":";
  // The initial form writes local time as text; the later JSON form writes whole seconds since the
  // epoch as a bare number.
  if (textTime) {
    appendJsonString(out, rfc3339Local(now()), false);
  } else {
    out += std::to_string(static_cast<long long>(now()));
  }
  if (!message.empty()) {
    out += ",\"message\":";
    appendJsonString(out, message, false);
  }
  out += "}\n";
  return out;
}

// False for an empty value, which therefore prints as nothing after the equals sign.
bool needsQuotes(std::string_view v) {
  return std::any_of(v.begin(), v.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c <= ' ' || c == '"' || c == '\\' || c >= 0x7F;
  });
}

// Quoted with backslash escapes; printable UTF-8 beyond ASCII stays as it is.
std::string quoted(std::string_view v) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < v.size()) {
    const auto c = static_cast<unsigned char>(v[i]);
    if (c >= 0x80) {
      const std::size_t n = utf8SequenceLength(v, i);
      // A byte that starts no valid sequence is escaped alone and the scan moves on by one, so
      // valid text after it is still recognised: 0xff becomes \xff.
      if (n == 0) {
        out += fmt::format("\\x{:02x}", c);
        ++i;
      } else {
        out.append(v.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

constexpr std::string_view kReset = "\x1b[0m";

std::string colour(std::string_view text, std::string_view code) {
  return fmt::format("\x1b[{}m{}{}", code, text, kReset);
}

std::string consoleLine(Level level, const logging::Fields& fields, std::string_view message) {
  const State& s = state();
  const std::time_t t = now();
  std::tm tm{};
  gmtime_r(&t, &tm);
  // Hours 0 and 12 both show as 12: 00:05 UTC prints 12:05AM and 13:07 prints 1:07PM.
  const int hour12 = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
  std::string out =
      colour(fmt::format("{}:{:02}{}", hour12, tm.tm_min, tm.tm_hour < 12 ? "AM" : "PM"), "90");
  out += ' ';
  switch (level) {
    case Level::Debug:
      out += colour("DBG", "33");
      break;
    case Level::Info:
      out += colour("INF", "32");
      break;
    case Level::Warn:
      out += colour("WRN", "31");
      break;
    case Level::Error:
      out += colour(colour("ERR", "31"), "1");
      break;
  }
  if (!message.empty()) {
    out += ' ';
    out += message;
  }
  // Holds views, not copies, of the keys and values. The stable sort keeps fields with equal keys
  // in the order given, with app ahead of a field of the same name.
  std::vector<std::pair<std::string_view, std::string_view>> sorted;
  if (s.app) sorted.emplace_back("app", "orvo-zade");
  for (const auto& [key, value] : fields) sorted.emplace_back(key, value);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [key, value] : sorted) {
    out += ' ';
    out += colour(fmt::format("{}=", key), "36");
    out += needsQuotes(value) ? quoted(value) : std::string(value);
  }
  out += '\n';
  return out;
}

}  // namespace

namespace logging {

void setup(std::string_view level, std::string_view format) {
  State& s = state();
  // Info stands unless one of the three words matches exactly, so an unknown or upper-case level
  // means Info.
  Level threshold = Level::Info;
  if (level == "debug") threshold = Level::Debug;
  if (level == "warn") threshold = Level::Warn;
  if (level == "error") threshold = Level::Error;
  s.threshold = static_cast<int>(threshold);
  s.form = (format == "json" || format == "console") ? Form::Json : Form::Console;
  s.app = threshold != Level::Debug;
}

bool enabled(Level level) {
  // Relaxed order is enough, as the threshold guards no other data. The comparison needs the
  // values of Level to rise with severity.
  return static_cast<int>(level) >= state().threshold.load(std::memory_order_relaxed);
}

void setSink(LogSink sink) { state().sink = std::move(sink); }
void setClock(LogClock clock) { state().clock = std::move(clock); }

// Goes back to the form and threshold held before set-up, but leaves the sink and clock in place.
void reset() {
  State& s = state();
  s.threshold = static_cast<int>(Level::Debug);
  s.form = Form::InitialJson;
  s.app = false;
}

void write(Level level, const Fields& fields, std::string_view message) {
  const State& s = state();
  const std::string line = s.form == Form::Console
                               ? consoleLine(level, fields, message)
                               : jsonLine(level, fields, message, s.form == Form::InitialJson);
  if (s.sink) {
    s.sink(line);
  } else {
    writeStderr(line);
  }
}

}  // namespace logging

// Decimal values parted by spaces: bytes 1 and 255 give [1 255], no bytes give [].
std::string formatBytes(std::span<const std::uint8_t> bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ' ';
    out += std::to_string(bytes[i]);
  }
  out += ']';
  return out;
}

}  // namespace orvo
