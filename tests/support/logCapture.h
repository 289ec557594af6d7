// Catches the service's log records instead of writing them to standard error, for the life
// of the object, and puts the logger back as it was before set-up afterwards.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"

namespace orvo {

struct LogRecord {
  std::string level;
  std::optional<std::string> module;
  std::string message;
  Json json;  // the whole record, for its other fields
};

class LogCapture {
 public:
  // The logger set up with this level and format; records in the JSON form are also parsed.
  explicit LogCapture(std::string_view level = "debug", std::string_view format = "json");
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every record line as written, line feed included.
  std::vector<std::string> lines() const;
  // The JSON records, in order.
  std::vector<LogRecord> records() const;
  // The messages of the records of this level, or of every level.
  std::vector<std::string> messages(std::string_view level = {}) const;
  bool has(std::string_view message) const;
  bool has(std::string_view level, std::string_view message) const;
  // How many records carry exactly this message.
  std::size_t count(std::string_view message) const;
  // True when some line contains the text.
  bool contains(std::string_view text) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace orvo
