/*
 * Builds the status page in two stages. First a snapshot is gathered from the cache figures, the
 * platform's health, the metrics registry and the logger's recent records; then it is rendered as
 * HTML or JSON. The renderers read nothing but the snapshot, so they need no locks or clock and
 * both formats can show the same figures. Text from outside is escaped only while the HTML is
 * written, so the snapshot holds it raw.
 */
#include "service/statusPage.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <map>

#include "cache/callbackCache.h"
#include "cache/rejectedFiles.h"
#include "core/metrics.h"
#include "core/version.h"
#include "support/jsonWriter.h"
#include "support/textEscape.h"

namespace orvo {
namespace {

// The figures of the delivery road shown where their metrics exist, with what people call them;
// the replay's whole-road pause is always there.
constexpr std::pair<const char*, const char*> kDeliveryMetrics[] = {
    {"orvo_delivery_concurrency_limit", "delivery limit"},
    {"orvo_delivery_requests_in_flight", "requests in flight"},
    {"orvo_delivery_queue_files", "files queued"},
    {"orvo_delivery_oldest_waiting_seconds", "oldest queued (s)"},
    {"orvo_delivery_devices_paused", "devices paused"},
    {"orvo_replay_pause_seconds", "whole replay paused (s)"},
};

// gmtime_r fills the caller's own struct, so threads rendering at once do not share a buffer as
// they would with gmtime. Zero gives "1970-01-01 00:00:00 UTC".
std::string utcText(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

// Every level other than Error and Warn comes out as "info".
std::string_view levelName(Level level) {
  return level == Level::Error ? "error" : level == Level::Warn ? "warn" : "info";
}

// Whole values print without decimals and others with three significant digits: 3.0 gives "3",
// 2.3456 gives "2.35".
std::string numberText(double v) {
  if (v == static_cast<double>(static_cast<std::int64_t>(v))) {
    return std::to_string(static_cast<std::int64_t>(v));
  }
  return fmt::format("{:.3g}", v);
}

std::uint64_t total(const std::vector<std::uint64_t>& counts) {
  std::uint64_t sum = 0;
  for (const std::uint64_t c : counts) sum += c;
  return sum;
}

// Bars of the counts per minute, oldest on the left, scaled to the largest.
std::string sparkline(const std::vector<std::uint64_t>& counts, std::string_view label) {
  constexpr int kBar = 6;
  constexpr int kHeight = 48;
  // At least 1, so that an hour without any counts does not divide by zero below. `counts` must
  // not be empty, since the result of max_element is dereferenced.
  const std::uint64_t top =
      std::max<std::uint64_t>(1, *std::max_element(counts.begin(), counts.end()));
  const int width = static_cast<int>(counts.size()) * kBar;
  std::string out = fmt::format(
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="{0}" height="{1}" viewBox="0 0 {0} {1}" )"
      R"(role="img" aria-label="{2} per minute, last hour"><rect width="{0}" height="{1}" )"
      R"(fill="#f4f4f4"/>)",
      width, kHeight, label);
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (counts[i] == 0) continue;
    // Integer scaling: with a top of 200, a count of 50 gives 50 * 48 / 200 = 12 pixels. A count
    // of 1 would give 0, so it is raised to 1 to keep a busy minute apart from an idle one.
    const int h = std::max(1, static_cast<int>(counts[i] * kHeight / top));
    // SVG's y axis runs downwards, so a bar of height 12 starts at y 36 to stand on the bottom
    // edge. Bars are one pixel narrower than their step, which leaves a gap. The last entry is the
    // current minute: of 60 entries, index 0 is 59 minutes ago and index 59 is 0.
    out += fmt::format(
        R"(<rect x="{}" y="{}" width="{}" height="{}" fill="#3b6ea8"><title>{} min ago: {}</title></rect>)",
        static_cast<int>(i) * kBar, kHeight - h, kBar - 1, h, counts.size() - 1 - i, counts[i]);
  }
  out += "</svg>";
  return out;
}

// Escapes all three texts itself, so callers pass them raw; text escaped beforehand would show its
// references literally.
void row(std::string& out, std::string_view id, std::string_view name, std::string_view value) {
  out += fmt::format(R"(<tr><th>{}</th><td id="{}">{}</td></tr>)", escapeHtml(name), escapeHtml(id),
                     escapeHtml(value));
}

}  // namespace

// Walks the text by bytes: ASCII is handled one character at a time, while a valid multi-byte
// sequence is copied whole.
std::string escapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) {
      const std::size_t n = utf8SequenceLength(text, i);
      if (n == 0) {
        out += "\xEF\xBF\xBD";
        // Only the one bad byte is skipped, so a valid character right after it is still kept.
        ++i;
      } else {
        out.append(text.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        // Tabs and line breaks are control characters here too, so each becomes U+FFFD.
        if (u < 0x20 || u == 0x7f) {
          out += "\xEF\xBF\xBD";
        } else {
          out += c;
        }
    }
    ++i;
  }
  return out;
}

// Fills the snapshot both renderers work from. The sources are read one after another, so figures
// from different sources may be a moment apart.
StatusReport gatherStatus(const CacheFigures& cache, const StatusSettings& settings,
                          const PlatformHealth& platform, Clock& clock,
                          std::vector<std::string> problems) {
  StatusReport r;
  r.version = kVersion;
  r.now = std::chrono::duration_cast<std::chrono::seconds>(clock.wall().time_since_epoch()).count();
  r.roles = settings.roles;
  r.electionName = settings.electionName;
  if (!settings.electionName.empty()) {
    // Set before the search, so a configured election that has no sample yet reads as not leading,
    // while no election at all leaves the field unset.
    r.leading = false;
    for (const metrics::Sample& s : metrics::samples("orvo_election_leader")) {
      // The count() check keeps at() from being asked for a label the sample does not carry.
      if (s.labels.count("name") && s.labels.at("name") == settings.electionName) {
        r.leading = s.value > 0;
      }
    }
  }
  r.problems = std::move(problems);
  r.callbacksPerMinute = metrics::callbacksPerMinute();
  r.deliveriesPerMinute = metrics::deliveriesPerMinute();

  r.cacheWaiting = cache.waiting;
  r.cacheOldestSeconds = cache.oldestSeconds;
  r.cacheRejected = cache.rejected;
  r.cacheCounted = cache.counted;

  // Ages are taken on the steady clock, which a change of the wall time does not disturb; the wall
  // clock above serves only for the time shown.
  const Clock::Steady now = clock.steady();
  const auto answers = platform.latestAnswers();
  // The history comes oldest first and is walked backwards to put the newest on top.
  for (auto a = answers.rbegin(); a != answers.rend(); ++a) {
    r.platformAnswers.push_back(
        {std::chrono::duration_cast<std::chrono::seconds>(now - a->at).count(), a->status});
  }
  // Adds up the samples that share an outcome whatever their other labels: two "2xx" samples of 5
  // and 7 become one figure of 12. The map also gives the outcomes a stable, sorted order.
  std::map<std::string, double> byOutcome;
  for (const metrics::Sample& s : metrics::samples("orvo_requests_total")) {
    if (s.labels.count("peer") && s.labels.at("peer") == "orvo" && s.labels.count("outcome")) {
      byOutcome[s.labels.at("outcome")] += s.value;
    }
  }
  for (const auto& [outcome, count] : byOutcome) {
    r.platformRequests.emplace_back(outcome, static_cast<std::int64_t>(count));
  }
  for (const auto& [name, label] : kDeliveryMetrics) {
    const auto found = metrics::samples(name);
    // A metric without samples is left out rather than shown as 0; one with several samples is
    // shown as their sum.
    if (found.empty()) continue;
    double sum = 0;
    for (const metrics::Sample& s : found) sum += s.value;
    r.delivery.emplace_back(name, sum);
  }
  const auto recent = logging::recentProblems();
  r.recentProblems.assign(recent.rbegin(), recent.rend());
  return r;
}

// Appends the sections in page order to one string. Whatever does not go through row() must be
// escaped where it is inserted, unless it is a number or a fixed text.
std::string renderStatusHtml(const StatusReport& r) {
  std::string out;
  out.reserve(16384);
  // fmt reads single braces as placeholders, so each brace of the style sheet is doubled to come
  // out as one.
  out += fmt::format(
      R"(<!DOCTYPE html>)"
      "\n"
      R"(<html lang="en"><head><meta charset="utf-8"><meta http-equiv="refresh" content="10">)"
      R"(<title>orvo-zade status</title><style>)"
      "body{{font-family:sans-serif;margin:1.5em;color:#222}}h1{{margin:0}}"
      "main{{display:grid;grid-template-columns:repeat(auto-fill,minmax(380px,1fr));gap:1em}}"
      "section{{border:1px solid #ddd;border-radius:6px;padding:0 1em 1em}}"
      "#problems{{grid-column:1/-1}}h2{{font-size:1.1em}}h3{{font-size:1em}}"
      "table{{border-collapse:collapse}}td:first-child{{white-space:nowrap}}"
      "th,td{{text-align:left;padding:2px 12px 2px 0;vertical-align:top}}"
      ".ok{{color:#1a7f37}}.bad{{color:#b42318;font-weight:bold}}"
      ".error{{color:#b42318}}.warn{{color:#9a6700}}figure{{margin:0 0 1em 0}}"
      "</style></head><body>"
      R"(<h1>orvo-zade {}</h1><p>As of <span id="now">{}</span>; this page refreshes every 10 s.</p><main>)",
      escapeHtml(r.version), utcText(r.now));

  out += R"(<section id="health"><h2>Health</h2>)";
  if (r.problems.empty()) {
    out += R"(<p class="ok" id="health-status">ok</p>)";
  } else {
    out += R"(<p class="bad" id="health-status">unhealthy</p><ul>)";
    for (const std::string& p : r.problems) out += "<li>" + escapeHtml(p) + "</li>";
    out += "</ul>";
  }
  out += "</section>";

  out += R"(<section id="role"><h2>Role</h2><table>)";
  row(out, "roles", "roles", r.roles.empty() ? "none" : r.roles);
  // Tests whether there is an election at all; the dereference below tells whether this instance
  // leads it.
  if (r.leading) {
    row(out, "leadership", "election",
        fmt::format("{}: {}", r.electionName,
                    *r.leading ? "this instance leads" : "this instance does not lead"));
  } else {
    row(out, "leadership", "election", "none configured");
  }
  out += "</table></section>";

  out += R"(<section id="activity"><h2>Last hour</h2>)";
  // back() is the minute still running, so its count can grow until the next refresh. It needs a
  // non-empty vector, as sparkline() does.
  out += fmt::format(
      R"(<figure><figcaption>Callbacks answered per minute (data and event): <span id="callbacks-hour">{}</span> in the last hour, <span id="callbacks-minute">{}</span> this minute</figcaption>{}</figure>)",
      total(r.callbacksPerMinute), r.callbacksPerMinute.back(),
      sparkline(r.callbacksPerMinute, "callbacks"));
  out += fmt::format(
      R"(<figure><figcaption>Callbacks delivered to the platform per minute: <span id="deliveries-hour">{}</span> in the last hour, <span id="deliveries-minute">{}</span> this minute</figcaption>{}</figure>)",
      total(r.deliveriesPerMinute), r.deliveriesPerMinute.back(),
      sparkline(r.deliveriesPerMinute, "deliveries"));
  out += "</section>";

  out += R"(<section id="cache"><h2>Cache</h2><table>)";
  // Shown only until the first count is done, to warn that the figures below are not complete yet.
  if (!r.cacheCounted) row(out, "cache-counting", "being counted", "since the start");
  row(out, "cache-waiting", "waiting", std::to_string(r.cacheWaiting));
  row(out, "cache-oldest", "oldest waiting (s)", std::to_string(r.cacheOldestSeconds));
  row(out, "cache-rejected", "rejected", std::to_string(r.cacheRejected));
  out += "</table></section>";

  out += R"(<section id="platform"><h2>Platform</h2><table>)";
  for (const auto& [outcome, count] : r.platformRequests) {
    row(out, "requests-" + outcome, "requests " + outcome, std::to_string(count));
  }
  for (const auto& [name, value] : r.delivery) {
    // The snapshot carries only metric names, so the label is looked up again in the table; a name
    // that is not there would print no row.
    for (const auto& [metric, label] : kDeliveryMetrics) {
      if (name == metric) row(out, name, label, numberText(value));
    }
  }
  out += R"(</table><h3>Latest answers</h3><table id="platform-answers">)";
  if (r.platformAnswers.empty()) out += "<tr><td>none yet</td></tr>";
  for (const auto& a : r.platformAnswers) {
    out += fmt::format("<tr><td>{} s ago</td><td>{}</td></tr>", a.secondsAgo, escapeHtml(a.status));
  }
  out += "</table></section>";

  out += R"(<section id="problems"><h2>Last warnings and errors</h2><table>)";
  if (r.recentProblems.empty()) out += "<tr><td>none</td></tr>";
  for (const logging::RecentRecord& p : r.recentProblems) {
    // The level name is used twice, as the row's class for its colour and as the visible text, so
    // it must match the style sheet's class names.
    out += fmt::format(R"(<tr class="{0}"><td>{1}</td><td>{0}</td><td>{2}</td><td>{3}</td></tr>)",
                       levelName(p.level), utcText(p.time), escapeHtml(p.module),
                       escapeHtml(p.message));
  }
  out += "</table></section></main></body></html>\n";
  return out;
}

// Writes the same snapshot as the HTML page, but with raw values: times stay unix seconds and ages
// stay numbers. Each key must be followed by exactly one value, object or array, and each begin
// needs its end, for the output to be valid JSON.
std::string renderStatusJson(const StatusReport& r) {
  JsonWriter w(4096);
  w.beginObject();
  w.key("version");
  w.value(r.version);
  w.key("time");
  w.value(r.now);
  w.key("roles");
  w.value(r.roles);
  w.key("election");
  // Without an election the value is null, so that a reader can tell it from an election this
  // instance does not lead.
  if (r.leading) {
    w.beginObject();
    w.key("name");
    w.value(r.electionName);
    w.key("leading");
    w.value(*r.leading);
    w.endObject();
  } else {
    w.null();
  }
  w.key("status");
  // Derived from the problem list just as on the page, so the two cannot disagree for one
  // snapshot.
  w.value(r.problems.empty() ? "ok" : "unhealthy");
  w.key("problems");
  w.beginArray();
  for (const std::string& p : r.problems) w.value(p);
  w.endArray();
  // Keeps the order of the vector, oldest minute first, so the last element is the current minute.
  const auto counts = [&w](const std::vector<std::uint64_t>& c) {
    w.beginArray();
    for (const std::uint64_t n : c) w.value(static_cast<std::int64_t>(n));
    w.endArray();
  };
  w.key("callbacksPerMinute");
  counts(r.callbacksPerMinute);
  w.key("deliveriesPerMinute");
  counts(r.deliveriesPerMinute);
  w.key("cache");
  w.beginObject();
  w.key("waiting");
  w.value(r.cacheWaiting);
  w.key("oldestSeconds");
  w.value(r.cacheOldestSeconds);
  w.key("rejected");
  w.value(r.cacheRejected);
  w.key("counted");
  w.value(r.cacheCounted);
  w.endObject();
  w.key("platform");
  w.beginObject();
  w.key("requests");
  w.beginObject();
  // The keys are the outcomes found in the metrics, so this object's members vary and it is empty
  // before the first counted request.
  for (const auto& [outcome, count] : r.platformRequests) {
    w.dynamicKey(outcome);
    w.value(count);
  }
  w.endObject();
  w.key("latestAnswers");
  w.beginArray();
  for (const auto& a : r.platformAnswers) {
    w.beginObject();
    w.key("secondsAgo");
    w.value(a.secondsAgo);
    w.key("status");
    w.value(a.status);
    w.endObject();
  }
  w.endArray();
  w.endObject();
  w.key("delivery");
  w.beginObject();
  // A metric that had no samples has no key here, so readers must not expect a fixed set.
  for (const auto& [name, value] : r.delivery) {
    w.dynamicKey(name);
    w.value(static_cast<float>(value));
  }
  w.endObject();
  w.key("recentProblems");
  w.beginArray();
  for (const logging::RecentRecord& p : r.recentProblems) {
    w.beginObject();
    w.key("time");
    w.value(static_cast<std::int64_t>(p.time));
    w.key("level");
    w.value(levelName(p.level));
    w.key("module");
    w.value(p.module);
    w.key("message");
    w.value(p.message);
    w.endObject();
  }
  w.endArray();
  w.endObject();
  return w.takeText();
}

}  // namespace orvo
