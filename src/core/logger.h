// The process-wide levelled logger. Records go to standard error in one write each, as one
// JSON object per line or as a coloured console line.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvo {

class Clock;

enum class Level { Debug = 0, Info = 1, Warn = 2, Error = 3 };

// Where finished record lines go; tests replace it.
using LogSink = std::function<void(std::string_view line)>;

namespace logging {

// Threshold and form from the (already lowered) -level and -format texts. Called once.
void setup(std::string_view level, std::string_view format);
bool enabled(Level level);
void setSink(LogSink sink);  // nullptr restores standard error
// The clock of the records' times: the service's, set at start-up; nullptr restores the
// system clock. The clock must outlive its use.
void setClock(Clock* clock);
// Back to the state before set-up: JSON with text times, every level enabled, no `app`.
void reset();

using Fields = std::vector<std::pair<std::string_view, std::string>>;
void write(Level level, const Fields& fields, std::string_view message);

// The last kRecentProblems warning and error records, oldest first, for the status page: the
// records themselves are rotated away or sit in a journal the operator may not reach.
inline constexpr std::size_t kRecentProblems = 10;
struct RecentRecord {
  std::time_t time = 0;
  Level level = Level::Warn;
  std::string module;
  std::string message;
};
std::vector<RecentRecord> recentProblems();

}  // namespace logging

// Writes records carrying an optional `module` and further fields in the order added.
// The level is tested before the message is formatted, so a record below the threshold
// costs one comparison.
class Log {
 public:
  Log() = default;
  explicit Log(std::string_view module) {
    if (!module.empty()) fields_.emplace_back("module", std::string(module));
  }
  Log& with(std::string_view key, std::string value) {
    fields_.emplace_back(key, std::move(value));
    return *this;
  }

  template <typename... A>
  void debug(fmt::format_string<A...> f, A&&... a) const {
    emit(Level::Debug, f, std::forward<A>(a)...);
  }
  template <typename... A>
  void info(fmt::format_string<A...> f, A&&... a) const {
    emit(Level::Info, f, std::forward<A>(a)...);
  }
  template <typename... A>
  void warn(fmt::format_string<A...> f, A&&... a) const {
    emit(Level::Warn, f, std::forward<A>(a)...);
  }
  template <typename... A>
  void error(fmt::format_string<A...> f, A&&... a) const {
    emit(Level::Error, f, std::forward<A>(a)...);
  }

 private:
  template <typename... A>
  void emit(Level level, fmt::format_string<A...> f, A&&... a) const {
    if (!logging::enabled(level)) return;
    logging::write(level, fields_, fmt::format(f, std::forward<A>(a)...));
  }
  logging::Fields fields_;
};

inline bool debugEnabled() { return logging::enabled(Level::Debug); }

// Byte sequences in messages read as a bracketed list of decimals: [3 1 255].
std::string formatBytes(std::span<const std::uint8_t> bytes);

}  // namespace orvo
