/*
 * Formats a log record as one line, JSON or coloured console text, and passes it to the sink or,
 * without one, to standard error. Warnings and errors are also kept in a short list that
 * recentProblems() copies out. The threshold is consulted by enabled() alone; write() puts out
 * whatever it is given. Form, app flag and sink are shared without a lock, so setup(), reset() and
 * setSink() must not run while another thread writes.
 */
#include "core/logger.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>

#include "core/systemClock.h"
#include "support/file.h"
#include "support/textEscape.h"

namespace orvo {
namespace {

// InitialJson holds until setup() is called and again after reset(). It differs from Json only in
// the time, local text instead of Unix seconds.
enum class Form { InitialJson, Json, Console };

struct State {
  std::atomic<int> threshold{static_cast<int>(Level::Debug)};
  Form form = Form::InitialJson;
  bool app = false;
  LogSink sink;
};

State& state() {
  static State s;
  return s;
}

struct Recent {
  std::mutex mutex;
  std::deque<logging::RecentRecord> records;
};

Recent& recent() {
  static Recent* r = new Recent;  // never destroyed: threads may log at exit
  return *r;
}

std::atomic<Clock*> recordClock{nullptr};

std::time_t now() {
  Clock* clock = recordClock.load(std::memory_order_acquire);
  return std::chrono::system_clock::to_time_t((clock != nullptr ? *clock : systemClock()).wall());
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

// Adds the zone's offset by hand, since strftime's own form lacks the colon; an offset of zero is
// written as Z.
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
    // The sign is split off first so that both parts come out positive: -12600 s gives 12600 /
    // 3600 = 3 and 210 % 60 = 30, hence -03:30.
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
    appendQuoted(out, key, Escape::JsonPlain);
    out += ':';
    appendQuoted(out, value, Escape::JsonPlain);
  }
  out += ",\"time\":";
  if (textTime) {
    appendQuoted(out, rfc3339Local(now()), Escape::JsonPlain);
  } else {
    out += std::to_string(static_cast<long long>(now()));
  }
  if (!message.empty()) {
    out += ",\"message\":";
    appendQuoted(out, message, Escape::JsonPlain);
  }
  out += "}\n";
  return out;
}

// An empty value needs no quotes by this test and shows as the key and an equals sign with nothing
// after it.
bool needsQuotes(std::string_view v) {
  return std::any_of(v.begin(), v.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c <= ' ' || c == '"' || c == '\\' || c >= 0x7F;
  });
}

constexpr std::string_view kReset = "\x1b[0m";

std::string colour(std::string_view text, std::string_view code) {
  return fmt::format("\x1b[{}m{}{}", code, text, kReset);
}

std::string consoleLine(Level level, const logging::Fields& fields, std::string_view message) {
  const State& s = state();
  const std::time_t t = now();
  std::tm tm{};
  // Console times are in UTC, unlike the local time of rfc3339Local.
  gmtime_r(&t, &tm);
  // Hours 0 and 12 both leave the remainder 0 and must show as 12: 00:05 becomes 12:05AM and 13:05
  // becomes 1:05PM.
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
    // Messages carry outside text (device identifiers, bodies): a line feed or an escape
    // sequence in it must not forge a line or drive the operator's terminal.
    appendEscaped(out, message, Escape::TerminalText);
  }
  // Holds views into the caller's fields, so it must not outlive this call. The stable sort keeps
  // fields with equal keys in the order they were given.
  std::vector<std::pair<std::string_view, std::string_view>> sorted;
  if (s.app) sorted.emplace_back("app", "orvo-zade");
  for (const auto& [key, value] : fields) sorted.emplace_back(key, value);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [key, value] : sorted) {
    out += ' ';
    out += colour(fmt::format("{}=", key), "36");
    if (needsQuotes(value)) {
      appendQuoted(out, value, Escape::Terminal);
    } else {
      out += value;
    }
  }
  out += '\n';
  return out;
}

}  // namespace

namespace logging {

void setup(std::string_view level, std::string_view format) {
  State& s = state();
  // Stays in force for "info" and for a word that matches none of the three below.
  Level threshold = Level::Info;
  if (level == "debug") threshold = Level::Debug;
  if (level == "warn") threshold = Level::Warn;
  if (level == "error") threshold = Level::Error;
  s.threshold = static_cast<int>(threshold);
  s.form = (format == "json" || format == "console") ? Form::Json : Form::Console;
  s.app = threshold != Level::Debug;
}

bool enabled(Level level) {
  return static_cast<int>(level) >= state().threshold.load(std::memory_order_relaxed);
}

void setSink(LogSink sink) { state().sink = std::move(sink); }

void setClock(Clock* clock) { recordClock.store(clock, std::memory_order_release); }

// Restores the initial threshold, form and app flag; the sink, the clock and the kept problems
// stay as they are.
void reset() {
  State& s = state();
  s.threshold = static_cast<int>(Level::Debug);
  s.form = Form::InitialJson;
  s.app = false;
}

void write(Level level, const Fields& fields, std::string_view message) {
  const State& s = state();
  if (level >= Level::Warn) {
    RecentRecord record{now(), level, {}, std::string(message)};
    for (const auto& [key, value] : fields) {
      // With several "module" fields the last one wins; with none the module stays empty.
      if (key == "module") record.module = value;
    }
    Recent& r = recent();
    std::lock_guard lock(r.mutex);
    r.records.push_back(std::move(record));
    // One record is added per call, so removing one from the front, the oldest, is enough to keep
    // the bound.
    if (r.records.size() > kRecentProblems) r.records.pop_front();
  }
  const std::string line = s.form == Form::Console
                               ? consoleLine(level, fields, message)
                               : jsonLine(level, fields, message, s.form == Form::InitialJson);
  if (s.sink) {
    s.sink(line);
  } else {
    // One write per record so concurrent records never interleave within a line; a record
    // that cannot be written is dropped.
    (void)writeAll(STDERR_FILENO, line);
  }
}

// Returns a copy made under the lock, oldest first, so the caller can read it while other threads
// go on logging.
std::vector<RecentRecord> recentProblems() {
  Recent& r = recent();
  std::lock_guard lock(r.mutex);
  return {r.records.begin(), r.records.end()};
}

}  // namespace logging

// Decimal numbers separated by spaces: the bytes 1 and 255 give [1 255], and no bytes give [].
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
