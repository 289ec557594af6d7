// orvo-zade-cache: shows an operator what waits in the service's callback cache and what was
// rejected, and puts rejected files back once their cause is mended. It works beside the
// running service and never races it: it only reads, renames without replacing, and removes
// rejected files.
//
//   orvo-zade-cache [-config FILE | -dir DIR] [--json] COMMAND ...
//     status
//     list [--rejected] [--device D] [--limit N]
//     show NAME
//     requeue (NAME... | --all | --device D)
//     purge --rejected --older-than DURATION [--yes]
//
// The cache directory is the configuration's CallbackCachePath (the file the service reads,
// /etc/orvo-iot/config.json unless -config names another, with the environment overrides), or
// -dir; with -dir alone no configuration is read and `show` decodes with the built-in settings.
//
// Exit status: 0 done, 1 nothing matched (or not everything could be done, or the operator
// declined), 2 bad usage or a directory or configuration that cannot be read.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "cache/cacheContents.h"
#include "cache/rejectedRecord.h"
#include "core/configLoader.h"
#include "core/configuration.h"
#include "core/logger.h"
#include "decoding/conversion.h"
#include "decoding/decodingSettings.h"
#include "decoding/payloadDocuments.h"
#include "decoding/resultFrame.h"
#include "decoding/resultFrameStructure.h"
#include "service/options.h"
#include "support/hex.h"
#include "support/json.h"
#include "support/textEscape.h"

namespace {

using namespace orvo;
using Seconds = std::chrono::seconds;
using TimePoint = std::chrono::system_clock::time_point;

constexpr const char* kUsage =
    "Usage: orvo-zade-cache [-config FILE | -dir DIR] [--json] COMMAND ...\n"
    "  status                                   what waits, what was rejected, who holds it\n"
    "  list [--rejected] [--device D] [--limit N]\n"
    "                                           the waiting (or rejected) files\n"
    "  show NAME                                a file's record and the frames it decodes to\n"
    "  requeue (NAME... | --all | --device D)   puts rejected files back, never replacing one\n"
    "  purge --rejected --older-than DURATION [--yes]\n"
    "                                           removes rejected files (DURATION: 30d, 12h, "
    "1h30m)\n"
    "  -config FILE   the service's configuration (default /etc/orvo-iot/config.json)\n"
    "  -dir DIR       the cache directory, instead of the configuration's CallbackCachePath\n"
    "  --json         JSON on standard output, for scripts\n"
    "Exit status: 0 done, 1 nothing matched or not all done, 2 usage or directory problem.\n";

enum Status { kDone = 0, kNothing = 1, kProblem = 2 };

// Text from the cache (names, device identifiers, payloads, reasons, the platform's answers) as
// it may reach a terminal: control characters escaped, so that none can move the cursor, set
// the title or hide what follows.
std::string shown(std::string_view text) {
  std::string out;
  appendEscaped(out, text, Escape::TerminalText);
  return out;
}

int fail(const std::string& message, int status = kProblem) {
  std::fprintf(stderr, "orvo-zade-cache: %s\n", shown(message).c_str());
  return status;
}

int usage(const std::string& problem) {
  if (!problem.empty()) std::fprintf(stderr, "orvo-zade-cache: %s\n", shown(problem).c_str());
  std::fputs(kUsage, stderr);
  return kProblem;
}

struct Arguments {
  std::optional<std::string> config;
  std::optional<std::string> dir;
  std::optional<std::string> device;
  std::optional<std::string> olderThan;
  std::optional<std::string> limit;
  bool rejected = false;
  bool all = false;
  bool yes = false;
  bool json = false;
  bool help = false;
  std::string command;
  std::vector<std::string> names;
};

// Options take one or two dashes, anywhere, and a value as the next argument or after "=";
// "--" ends them.
std::optional<std::string> parseArguments(int argc, char** argv, Arguments& out) {
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!optionsEnded && arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      if (out.command.empty()) {
        out.command = arg;
      } else {
        out.names.emplace_back(arg);
      }
      continue;
    }
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::optional<std::string> value;
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    bool* flag = name == "rejected"              ? &out.rejected
                 : name == "all"                 ? &out.all
                 : name == "yes"                 ? &out.yes
                 : name == "json"                ? &out.json
                 : name == "h" || name == "help" ? &out.help
                                                 : nullptr;
    if (flag != nullptr) {
      if (value) return "option -" + std::string(name) + " takes no value";
      *flag = true;
      continue;
    }
    std::optional<std::string>* target = name == "config"       ? &out.config
                                         : name == "dir"        ? &out.dir
                                         : name == "device"     ? &out.device
                                         : name == "older-than" ? &out.olderThan
                                         : name == "limit"      ? &out.limit
                                                                : nullptr;
    if (target == nullptr) return "unknown option " + std::string(arg);
    if (!value) {
      if (i + 1 >= argc) return "option -" + std::string(name) + " needs a value";
      value = argv[++i];
    }
    *target = *value;
  }
  return std::nullopt;
}

// "30d", "12h", "1h30m", "90s", "2w": whole numbers, each with its unit.
std::optional<Seconds> parseDuration(std::string_view text) {
  if (text.empty()) return std::nullopt;
  long long total = 0;
  while (!text.empty()) {
    std::size_t digits = 0;
    long long n = 0;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) {
      if (n > 1'000'000'000) return std::nullopt;
      n = n * 10 + (text[digits++] - '0');
    }
    if (digits == 0 || digits == text.size()) return std::nullopt;
    const char unit = text[digits];
    const long long scale = unit == 's'   ? 1
                            : unit == 'm' ? 60
                            : unit == 'h' ? 3600
                            : unit == 'd' ? 86400
                            : unit == 'w' ? 604800
                                          : 0;
    if (scale == 0) return std::nullopt;
    total += n * scale;
    text.remove_prefix(digits + 1);
  }
  return Seconds(total);
}

std::optional<std::size_t> parseCount(const std::string& text) {
  if (text.empty() || text.size() > 9 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(std::stoul(text));
}

// "45s", "5m 02s", "3h 07m", "12d 04h".
std::string formatAge(Seconds age) {
  const long long s = std::max<long long>(age.count(), 0);
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m {:02}s", s / 60, s % 60);
  if (s < 86400) return fmt::format("{}h {:02}m", s / 3600, s % 3600 / 60);
  return fmt::format("{}d {:02}h", s / 86400, s % 86400 / 3600);
}

Seconds ageOf(TimePoint t) {
  return std::chrono::duration_cast<Seconds>(std::chrono::system_clock::now() - t);
}

std::string plural(std::size_t n, const char* one, const char* many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

TimePoint callbackTime(const SigfoxMessage& m) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::milliseconds(epochMilliseconds(m.Time))));
}

// Columns padded to the widest cell; the last one is not padded. Every cell is escaped.
void printTable(std::vector<std::vector<std::string>> rows) {
  for (auto& row : rows) {
    for (std::string& cell : row) cell = shown(cell);
  }
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    widths.resize(std::max(widths.size(), row.size()));
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    std::puts(line.c_str());
  }
}

// JSON with every character past ASCII as \uXXXX, so that the text on a terminal holds no C1
// control either (JSON escapes the others).
std::string jsonText(const Json& value, int indent) {
  return value.dump(indent, ' ', true, Json::error_handler_t::replace);
}

void printJson(const Json& value) { std::puts(jsonText(value, 2).c_str()); }

Json rejectionJson(const RejectionRecord& r) {
  Json out = Json::object();
  out["time"] = formatUtc(r.time);
  out["reason"] = r.reason;
  out["status"] = r.status ? Json(*r.status) : Json(nullptr);
  out["answer"] = r.answerStart;
  return out;
}

Json entryJson(const CacheEntry& e) {
  Json out = Json::object();
  out["name"] = e.name;
  out["folder"] = e.rejected ? "rejected" : "cache";
  out["size"] = e.size;
  out["stored"] = formatUtc(e.stored);
  out["ageSeconds"] = ageOf(e.stored).count();
  if (e.message) {
    out["device"] = e.message->Device.ID;
    out["time"] = formatUtc(callbackTime(*e.message));
    out["timeMs"] = epochMilliseconds(e.message->Time);
    out["snr"] = e.message->Snr;
    out["payload"] = e.message->Data;
  } else {
    out["problem"] = e.problem;
  }
  if (e.rejected) out["rejection"] = e.rejection ? rejectionJson(*e.rejection) : Json(nullptr);
  return out;
}

std::string reasonOf(const CacheEntry& e) {
  return e.rejection ? e.rejection->reason : std::string("(no record of the reason)");
}

std::vector<std::string> headerRow(bool rejected) {
  std::vector<std::string> row{"NAME", "DEVICE", "TIME (UTC)", "AGE", "SIZE", "PAYLOAD"};
  if (rejected) row.push_back("REASON");
  return row;
}

std::vector<std::string> entryRow(const CacheEntry& e, bool rejected) {
  std::vector<std::string> row{e.name};
  if (e.message) {
    std::string payload = e.message->Data;
    if (payload.size() > 32) payload = payload.substr(0, 32) + "...";
    row.insert(row.end(), {e.message->Device.ID, formatUtc(callbackTime(*e.message)),
                           formatAge(ageOf(e.stored)), std::to_string(e.size), payload});
  } else {
    row.insert(row.end(), {"-", "-", formatAge(ageOf(e.stored)), std::to_string(e.size),
                           "(" + e.problem + ")"});
  }
  if (rejected) row.push_back(reasonOf(e));
  return row;
}

// A JSON array printed one element a line as the elements come, so that a long backlog is
// never held whole.
class JsonLines {
 public:
  void add(const Json& element) {
    std::fputs(count_++ == 0 ? "[\n  " : ",\n  ", stdout);
    std::fputs(jsonText(element, -1).c_str(), stdout);
  }
  void finish() { std::fputs(count_ == 0 ? "[]\n" : "\n]\n", stdout); }
  std::size_t count() const { return count_; }

 private:
  std::size_t count_ = 0;
};

int runStatus(const std::string& directory, bool json) {
  const auto status = readCacheStatus(systemFileSystem(), directory);
  if (!status) return fail("cannot read the cache directory: " + status.error());
  const CacheStatus& s = *status;
  auto age = [](const std::optional<TimePoint>& t) {
    return t ? Json(ageOf(*t).count()) : Json(nullptr);
  };
  if (json) {
    Json out = Json::object();
    out["directory"] = directory;
    out["waitingFiles"] = s.waitingFiles;
    out["devices"] = s.devices;
    out["waitingBytes"] = s.waitingBytes;
    out["oldestWaitingSeconds"] = age(s.oldest);
    out["newestWaitingSeconds"] = age(s.newest);
    out["otherEntries"] = s.otherEntries;
    out["rejectedFiles"] = s.rejectedFiles;
    out["rejectedBytes"] = s.rejectedBytes;
    out["unfinishedFiles"] = s.unfinishedFiles;
    out["serviceRunning"] = s.holder.held;
    out["servicePid"] = s.holder.pid ? Json(*s.holder.pid) : Json(nullptr);
    printJson(out);
    return kDone;
  }
  const std::string service = !s.holder.held ? "not running (nothing holds .lock)"
                              : s.holder.pid
                                  ? fmt::format("running, pid {} holds .lock", *s.holder.pid)
                                  : "running (.lock is held)";
  std::vector<std::vector<std::string>> rows{
      {"directory", directory},
      {"service", service},
      {"waiting", fmt::format("{}, {}, {} bytes", plural(s.waitingFiles, "file", "files"),
                              plural(s.devices, "device", "devices"), s.waitingBytes)},
      {"oldest waiting", s.oldest ? formatAge(ageOf(*s.oldest)) : "-"},
      {"newest waiting", s.newest ? formatAge(ageOf(*s.newest)) : "-"},
      {"rejected",
       fmt::format("{}, {} bytes", plural(s.rejectedFiles, "file", "files"), s.rejectedBytes)},
      {"unfinished", plural(s.unfinishedFiles, ".tmp file", ".tmp files")},
  };
  if (s.otherEntries > 0) {
    rows.push_back({"not callbacks", plural(s.otherEntries, "entry", "entries") +
                                         " named *.json (set aside at the next scan)"});
  }
  printTable(rows);
  return kDone;
}

int runList(const std::string& directory, const Arguments& args) {
  std::optional<std::size_t> limit;
  if (args.limit && !(limit = parseCount(*args.limit))) {
    return usage("--limit takes a whole number, not " + *args.limit);
  }
  std::size_t matched = 0;
  JsonLines json;
  std::vector<std::vector<std::string>> rows{headerRow(args.rejected)};
  const auto visited =
      visitCacheEntries(systemFileSystem(), directory, args.rejected, [&](CacheEntry&& e) {
        if (args.device && (!e.message || e.message->Device.ID != *args.device)) return true;
        if (limit && matched >= *limit) return false;
        ++matched;
        if (args.json) {
          json.add(entryJson(e));
        } else {
          rows.push_back(entryRow(e, args.rejected));
        }
        return true;
      });
  if (!visited) {
    if (args.json) json.finish();
    return fail("cannot read the cache directory: " + visited.error());
  }
  if (args.json) {
    json.finish();
  } else if (matched > 0) {
    printTable(rows);
  } else {
    std::fputs(args.rejected ? "No rejected files match.\n" : "No waiting files match.\n", stderr);
  }
  return matched == 0 ? kNothing : kDone;
}

// The documents the payload decodes to, serialised as the service posts them (without what
// the network adds: serial, time, SNR), or why there are none.
struct DecodedFrames {
  std::vector<std::string> documents;
  std::string error;
};

DecodedFrames decodeFrames(const std::string& hex, const Configuration& config) {
  DecodedFrames out;
  std::vector<std::uint8_t> payload;
  if (auto error = decodeHex(hex, payload)) {
    out.error = "the payload is not hexadecimal: " + *error;
    return out;
  }
  PayloadDocuments decoded = decodePayloadDocuments(payload, config);
  out.documents = std::move(decoded.documents);
  out.error = std::move(decoded.error);
  return out;
}

int runShow(const std::string& directory, const Arguments& args, const Configuration& config) {
  if (args.names.size() != 1) return usage("show takes one file name");
  const std::string& name = args.names[0];
  if (!isPlainFileName(name)) return usage("[" + name + "] is a path; give the file's name only");
  const auto found = findCacheEntry(systemFileSystem(), directory, name);
  if (!found) return fail("cannot read the cache directory: " + found.error());
  if (!*found) return fail("no file [" + name + "] waits in the cache or in rejected/", kNothing);
  const CacheEntry& e = **found;
  const DecodedFrames frames = e.message ? decodeFrames(e.message->Data, config) : DecodedFrames{};
  if (args.json) {
    Json out = entryJson(e);
    if (e.message) {
      Json documents = Json::array();
      for (const std::string& d : frames.documents) {
        auto parsed = parseJson(d);
        documents.push_back(parsed.value ? *parsed.value : Json(d));
      }
      out["frames"] = std::move(documents);
      if (!frames.error.empty()) out["decodeError"] = frames.error;
    }
    printJson(out);
    return kDone;
  }
  std::vector<std::vector<std::string>> rows{
      {"name", e.name},
      {"folder", e.rejected ? directory + "/rejected" : directory},
      {"stored", fmt::format("{} ({} ago)", formatUtc(e.stored), formatAge(ageOf(e.stored)))},
      {"size", fmt::format("{} bytes", e.size)},
  };
  if (e.message) {
    const SigfoxMessage& m = *e.message;
    rows.push_back({"device", m.Device.ID});
    rows.push_back(
        {"time", fmt::format("{} ({} ms)", formatUtc(callbackTime(m)), epochMilliseconds(m.Time))});
    rows.push_back({"snr", m.Snr});
    rows.push_back({"payload", m.Data});
  } else {
    rows.push_back({"problem", e.problem});
  }
  if (e.rejected) {
    if (e.rejection) {
      rows.push_back({"rejected", formatUtc(e.rejection->time)});
      rows.push_back({"reason", e.rejection->reason});
      if (e.rejection->status) rows.push_back({"status", std::to_string(*e.rejection->status)});
      if (!e.rejection->answerStart.empty()) rows.push_back({"answer", e.rejection->answerStart});
    } else {
      rows.push_back({"reason", reasonOf(e)});
    }
  }
  if (e.message) rows.push_back({"frames", std::to_string(frames.documents.size())});
  printTable(rows);
  for (const std::string& d : frames.documents) std::puts(shown(d).c_str());
  if (!frames.error.empty()) std::printf("(%s)\n", shown(frames.error).c_str());
  return kDone;
}

int runRequeue(const std::string& directory, const Arguments& args) {
  const int selections = !args.names.empty() + args.all + args.device.has_value();
  if (selections != 1) return usage("requeue takes file names, or --all, or --device D");
  std::vector<std::string> names = args.names;
  if (names.empty()) {
    // Only what reads as a callback: anything else would only be set aside again.
    const auto visited =
        visitCacheEntries(systemFileSystem(), directory, true, [&](CacheEntry&& e) {
          if (e.message && (!args.device || e.message->Device.ID == *args.device)) {
            names.push_back(e.name);
          }
          return true;
        });
    if (!visited) return fail("cannot read the cache directory: " + visited.error());
  }
  for (const std::string& name : names) {
    if (!isPlainFileName(name)) return usage("[" + name + "] is a path; give file names only");
  }
  Json requeued = Json::array();
  Json refused = Json::array();
  for (const std::string& name : names) {
    if (auto moved = requeueRejected(systemFileSystem(), directory, name); moved) {
      requeued.push_back(name);
      if (!args.json) std::printf("requeued %s\n", shown(name).c_str());
    } else {
      refused.push_back(Json{{"name", name}, {"reason", moved.error()}});
      if (!args.json) std::fprintf(stderr, "orvo-zade-cache: %s\n", shown(moved.error()).c_str());
    }
  }
  if (args.json) {
    printJson(Json{{"requeued", requeued}, {"refused", refused}});
  } else if (names.empty()) {
    std::fputs("No rejected files match.\n", stderr);
  } else if (!requeued.empty()) {
    std::printf("The service delivers %s at its next scan (within 30 s).\n",
                requeued.size() == 1 ? "it" : "them");
  }
  return !requeued.empty() && refused.empty() ? kDone : kNothing;
}

int runPurge(const std::string& directory, const Arguments& args) {
  if (!args.rejected || !args.olderThan) {
    return usage("purge takes --rejected and --older-than DURATION");
  }
  if (!args.names.empty()) return usage("purge takes no file names");
  const auto limit = parseDuration(*args.olderThan);
  if (!limit) return usage("--older-than takes a duration such as 30d, 12h or 1h30m");
  // Old since it was rejected; by its modification time where no record says when. Only
  // what the table shows is kept of each.
  std::vector<CacheEntry> candidates;
  const auto visited = visitCacheEntries(systemFileSystem(), directory, true, [&](CacheEntry&& e) {
    if (ageOf(e.rejection ? e.rejection->time : e.stored) > *limit) {
      if (e.message && e.message->Data.size() > 64) e.message->Data.resize(64);
      candidates.push_back(std::move(e));
    }
    return true;
  });
  if (!visited) return fail("cannot read the cache directory: " + visited.error());
  if (candidates.empty()) {
    if (args.json) printJson(Json{{"removed", Json::array()}, {"failed", Json::array()}});
    std::fputs("No rejected files are that old.\n", stderr);
    return kNothing;
  }
  if (!args.json) {
    std::vector<std::vector<std::string>> rows{headerRow(true)};
    for (const CacheEntry& e : candidates) rows.push_back(entryRow(e, true));
    printTable(rows);
  }
  if (!args.yes) {
    std::fprintf(stderr, "Remove %s from %s/rejected? [y/N] ",
                 plural(candidates.size(), "file", "files").c_str(), shown(directory).c_str());
    std::string answer;
    if (!std::getline(std::cin, answer)) answer.clear();
    for (char& c : answer) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (answer != "y" && answer != "yes") {
      std::fputs("Nothing removed.\n", stderr);
      if (args.json) printJson(Json{{"removed", Json::array()}, {"failed", Json::array()}});
      return kNothing;
    }
  }
  Json removed = Json::array();
  Json failed = Json::array();
  for (const CacheEntry& e : candidates) {
    if (auto gone = removeRejected(systemFileSystem(), directory, e.name); gone) {
      removed.push_back(e.name);
    } else {
      failed.push_back(Json{{"name", e.name}, {"reason", gone.error()}});
      if (!args.json) std::fprintf(stderr, "orvo-zade-cache: %s\n", shown(gone.error()).c_str());
    }
  }
  if (args.json) {
    printJson(Json{{"removed", removed}, {"failed", failed}});
  } else {
    std::printf("removed %s\n", plural(removed.size(), "file", "files").c_str());
  }
  return failed.empty() ? kDone : kNothing;
}

}  // namespace

int main(int argc, char** argv) {
  Arguments args;
  if (auto problem = parseArguments(argc, argv, args)) return usage(*problem);
  if (args.help) {
    std::fputs(kUsage, stdout);
    return kDone;
  }
  if (args.command.empty()) return usage("no command given");
  logging::setup("warn", "pretty");

  Configuration config;
  if (args.config || !args.dir) {
    const std::string path = args.config.value_or(Options().config);
    Expected<Configuration> loaded = loadConfiguration(path);
    if (!loaded) {
      return fail("could not read config from [" + path + "]: " + loaded.error() +
                  " (give -config FILE, or -dir DIR)");
    }
    config = std::move(*loaded);
  }
  fillDefaults(config);
  const std::string directory = args.dir.value_or(config.CallbackCachePath);
  struct stat info {};
  if (::stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return fail("the cache directory [" + directory + "] does not exist or is no folder");
  }

  const std::string& command = args.command;
  if (command != "show" && command != "requeue" && !args.names.empty()) {
    return usage(command + " takes no file names");
  }
  if (command == "status") return runStatus(directory, args.json);
  if (command == "list") return runList(directory, args);
  if (command == "show") return runShow(directory, args, config);
  if (command == "requeue") return runRequeue(directory, args);
  if (command == "purge") return runPurge(directory, args);
  return usage("unknown command " + command);
}
