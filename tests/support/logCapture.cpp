/*
 * Collects log lines through a sink in the logger and answers questions about them. Lines are
 * stored raw under the mutex; each query copies them first and parses or searches the copy without
 * the lock, so logging from other threads goes on meanwhile.
 */
#include "support/logCapture.h"

#include <algorithm>

#include "core/logger.h"

namespace orvo {

LogCapture::LogCapture(std::string_view level, std::string_view format) {
  logging::setup(level, format);
  // The sink holds this object's address, so the object must stay where it is until the destructor
  // has taken the sink out.
  logging::setSink([this](std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  });
}

LogCapture::~LogCapture() {
  logging::setSink(nullptr);
  logging::reset();
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<LogRecord> LogCapture::records() const {
  std::vector<LogRecord> out;
  for (const std::string& line : lines()) {
    JsonParse parsed = parseJson(line);
    // Lines that are not JSON objects are skipped, so with another format this list can be empty
    // while lines() is not.
    if (!parsed.value || !parsed.value->is_object()) continue;
    const Json& j = *parsed.value;
    LogRecord record;
    if (j.contains("level") && j["level"].is_string()) record.level = j["level"];
    if (j.contains("module") && j["module"].is_string()) record.module = j["module"];
    if (j.contains("message") && j["message"].is_string()) record.message = j["message"];
    // Moved last, because j refers to this same value and the fields above are read through it.
    record.json = std::move(*parsed.value);
    out.push_back(std::move(record));
  }
  return out;
}

std::vector<std::string> LogCapture::messages(std::string_view level) const {
  std::vector<std::string> out;
  for (const LogRecord& r : records()) {
    if (level.empty() || r.level == level) out.push_back(r.message);
  }
  return out;
}

bool LogCapture::has(std::string_view message) const { return count(message) > 0; }

bool LogCapture::has(std::string_view level, std::string_view message) const {
  const auto m = messages(level);
  return std::find(m.begin(), m.end(), message) != m.end();
}

std::size_t LogCapture::count(std::string_view message) const {
  const auto m = messages();
  return static_cast<std::size_t>(std::count(m.begin(), m.end(), message));
}

bool LogCapture::contains(std::string_view text) const {
  // Searches the raw line, so text that JSON escapes must be given in its escaped form.
  const auto all = lines();
  return std::any_of(all.begin(), all.end(),
                     [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

void LogCapture::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

}  // namespace orvo
