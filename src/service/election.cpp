#include "service/election.h"

#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "core/logger.h"
#include "core/metrics.h"
#include "peers/transport.h"
#include "service/stopping.h"
#include "support/base64.h"
#include "support/http.h"
#include "support/json.h"
#include "support/jsonWriter.h"
#include "support/text.h"
#include "support/url.h"

namespace orvo {
namespace {

const Log electionLog("election");

// How often the guard looks whether the lease went unrenewed for too long.
constexpr std::chrono::milliseconds kGuardPeriod{100};

// A text member of a JSON object, or of the etcd spelling in either letter style.
std::string member(const Json& object, std::string_view snake, std::string_view camel = {}) {
  if (!object.is_object()) return {};
  for (const std::string_view key : {snake, camel}) {
    if (key.empty()) continue;
    const auto it = object.find(std::string(key));
    if (it != object.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

// Requests to the cluster through the JSON gateway, each endpoint in turn until one answers,
// with etcd's authentication when a user is set.
class Etcd {
 public:
  explicit Etcd(const ElectionSettings& settings) : settings_(settings) {
    // A request must not outlast the part of the TTL in which the lease can still be renewed.
    const auto budget =
        std::max(std::chrono::milliseconds(500), std::chrono::milliseconds(settings.ttl) / 4);
    limits_.connect = budget;
    limits_.total = budget;
    limits_.stall = std::chrono::seconds(1);
    limits_.maxBody = 1024 * 1024;
  }

  // The answer of the cluster, or the reason there is none.
  std::optional<Json> call(std::string_view path, const std::string& body, std::string& error) {
    if (!settings_.user.empty() && token_.empty() && !authenticate(error)) return std::nullopt;
    auto answer = post(path, body, error);
    if (!answer && error.find("invalid auth token") != std::string::npos &&
        !settings_.user.empty()) {
      // Tokens expire: a new one, and the request once more.
      token_.clear();
      if (!authenticate(error)) return std::nullopt;
      answer = post(path, body, error);
    }
    return answer;
  }

  bool authFailed() const { return authFailed_; }

 private:
  bool authenticate(std::string& error) {
    JsonWriter w;
    w.beginObject();
    w.key("name");
    w.value(settings_.user);
    w.key("password");
    w.value(settings_.password);
    w.endObject();
    const auto answer = post("/v3/auth/authenticate", w.takeText(), error, false);
    authFailed_ = !answer && error.find("authentication failed") != std::string::npos;
    if (!answer) return false;
    token_ = member(*answer, "token");
    if (token_.empty()) {
      error = "etcd answered the authentication without a token";
      return false;
    }
    return true;
  }

  std::optional<Json> post(std::string_view path, const std::string& body, std::string& error,
                           bool withToken = true) {
    error.clear();
    for (std::size_t tried = 0; tried < settings_.endpoints.size(); ++tried) {
      const std::string& endpoint = settings_.endpoints[current_];
      http::Request request;
      request.method = "POST";
      request.url = endpoint + std::string(path);
      request.headers = {{"Content-Type", "application/json"}};
      if (withToken && !token_.empty()) request.headers.push_back({"Authorization", token_});
      request.body = body;
      request.limits = limits_;
      const http::Result result =
          transports_.perRequest().send(request, path.substr(path.rfind('/') + 1));
      if (!result || !result.response().bodyError.empty()) {
        // No answer: the next endpoint, and it stays the one to ask first.
        error = result ? result.response().bodyError : result.error();
        current_ = (current_ + 1) % settings_.endpoints.size();
        continue;
      }
      const http::Response& response = result.response();
      const JsonParse parsed = parseJson(response.body);
      // A member that answers without a quorum, or is overloaded, sends the question elsewhere.
      if (response.code >= 500 || response.code == 408 || response.code == 429) {
        error = fmt::format("{} answered {}", endpoint, response.status);
        current_ = (current_ + 1) % settings_.endpoints.size();
        continue;
      }
      if (response.code != 200 || !parsed.value) {
        const std::string said = parsed.value ? member(*parsed.value, "error", "message") : "";
        error = fmt::format(
            "{} answered {}: {}", endpoint, response.status,
            settings_.secrets.apply(said.empty() ? response.body.substr(0, 200) : said));
        return std::nullopt;
      }
      return *parsed.value;
    }
    return std::nullopt;
  }

  const ElectionSettings& settings_;
  PeerTransports transports_{"etcd"};
  http::Limits limits_;
  std::size_t current_ = 0;
  std::string token_;
  bool authFailed_ = false;
};

}  // namespace

bool WarningCadence::shouldWarn(const std::string& trouble, Clock::Steady now) {
  if (trouble == last_ && now - warnedAt_ < period_) return false;
  last_ = trouble;
  warnedAt_ = now;
  return true;
}

LeaseGuard::LeaseGuard(std::chrono::milliseconds ttl) : ttl_(ttl) {}

void LeaseGuard::recordRenewal(Clock::Steady at) { renewed_ = at; }

bool LeaseGuard::shouldStepDown(Clock::Steady now) const {
  return now - renewed_ > unrenewedLimit();
}

struct Election::Impl {
  Impl(ElectionSettings s, Clock& c)
      : settings(std::move(s)), clock(c), etcd(settings), guard(settings.ttl) {}

  ElectionSettings settings;
  Clock& clock;
  Etcd etcd;
  std::string lease;  // the lease ID as etcd writes it; empty when none is held
  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  bool leading = false;
  LeaseGuard guard;  // under the mutex
  // The campaigner's alone.
  WarningCadence holderWarnings{settings.holderWarningPeriod};
  std::string checkedLease;
  std::optional<std::int64_t> checkedGranted;
  std::thread campaigner;
  std::thread watcher;

  std::string key() const { return base64Encode(settings.name); }

  void setLeading(bool lead, std::string_view why) {
    std::lock_guard lock(mutex);
    if (lead == leading) return;
    leading = lead;
    allowSingletonSteps(lead);
    metrics::electionLeader(settings.name, lead);
    if (lead) {
      electionLog.info("Elected to run polling and provisioning as [{}] under [{}]", settings.value,
                       settings.name);
    } else if (!stopping) {
      electionLog.warn("Leadership of [{}] lost: {}; polling and provisioning stop", settings.name,
                       why);
    }
  }

  // One round: a lease, its renewal, and the key taken when nobody holds it.
  std::optional<std::string> round() {
    std::string error;
    if (lease.empty()) {
      const auto granted =
          etcd.call("/v3/lease/grant", fmt::format(R"({{"TTL":{}}})", settings.ttl.count()), error);
      if (!granted) return error;
      lease = member(*granted, "ID");
      if (lease.empty()) return std::string("etcd granted a lease without an ID");
    }
    const auto kept =
        etcd.call("/v3/lease/keepalive", fmt::format(R"({{"ID":"{}"}})", lease), error);
    if (!kept) return error;
    const Json result = kept->contains("result") ? (*kept)["result"] : *kept;
    if (member(result, "TTL").empty()) {
      // Expired: whatever it held is gone; a new lease at the next round.
      lease.clear();
      setLeading(false, "the lease expired");
      return std::nullopt;
    }
    {
      std::lock_guard lock(mutex);
      guard.recordRenewal(clock.steady());
    }
    const std::string put = fmt::format(
        R"({{"compare":[{{"key":"{0}","target":"CREATE","create_revision":"0","result":"EQUAL"}}],)"
        R"("success":[{{"requestPut":{{"key":"{0}","value":"{1}","lease":"{2}"}}}}],)"
        R"("failure":[{{"requestRange":{{"key":"{0}"}}}}]}})",
        key(), base64Encode(settings.value), lease);
    const auto taken = etcd.call("/v3/kv/txn", put, error);
    if (!taken) return error;
    bool mine = taken->value("succeeded", false);
    std::optional<Holder> holder;
    if (!mine && taken->contains("responses")) {
      for (const Json& response : (*taken)["responses"]) {
        const Json range = response.contains("response_range")
                               ? response["response_range"]
                               : response.value("responseRange", Json());
        if (!range.is_object() || !range.contains("kvs")) continue;
        for (const Json& kv : range["kvs"]) {
          mine = mine || member(kv, "lease") == lease;
          const std::string value = member(kv, "value");
          holder = Holder{base64Decode(value).value_or(value), member(kv, "lease")};
        }
      }
    }
    setLeading(mine, "another instance holds the key");
    judgeHolder(mine ? std::nullopt : holder);
    return std::nullopt;
  }

  // What the key shows of another holder: its value, and its lease ("" or "0" for none).
  struct Holder {
    std::string value;
    std::string lease;
  };

  // A key that no lease ends, or one that a long lease keeps after its holder is gone, blocks
  // every election without a word: a warning names its holder.
  void judgeHolder(const std::optional<Holder>& holder) {
    std::string trouble;
    if (holder && (holder->lease.empty() || holder->lease == "0")) {
      trouble = fmt::format(
          "The election key [{}] is held by [{}] without a lease: it never expires, and no "
          "instance runs polling or provisioning until it is deleted",
          settings.name, holder->value);
    } else if (holder) {
      const auto granted = grantedTtl(holder->lease);
      if (granted && *granted > kLongLeaseTtls * settings.ttl.count()) {
        trouble = fmt::format(
            "The election key [{}] is held by [{}] under a lease of [{} s], more than {} times "
            "ElectionTTL: should its holder end without revoking it, no instance runs polling or "
            "provisioning for that long",
            settings.name, holder->value, *granted, kLongLeaseTtls);
      }
    }
    if (trouble.empty()) {
      holderWarnings.clear();
    } else if (holderWarnings.shouldWarn(trouble, clock.steady())) {
      electionLog.warn("{}", trouble);
    }
  }

  // The seconds a lease was granted for; etcd is asked once per lease.
  std::optional<std::int64_t> grantedTtl(const std::string& id) {
    if (id == checkedLease) return checkedGranted;
    std::string error;
    const auto answer =
        etcd.call("/v3/lease/timetolive", fmt::format(R"({{"ID":"{}"}})", id), error);
    if (!answer) return std::nullopt;  // asked again at the next round
    checkedLease = id;
    checkedGranted.reset();
    const std::string text = member(*answer, "grantedTTL");
    std::int64_t seconds = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (ec == std::errc() && end == text.data() + text.size()) checkedGranted = seconds;
    return checkedGranted;
  }

  void campaign() {
    while (true) {
      const auto failure = round();
      if (failure) {
        if (etcd.authFailed()) {
          electionLog.error(
              "etcd refused the user [{}]: {}; this instance runs no polling and no "
              "provisioning",
              settings.user, *failure);
        } else {
          electionLog.warn("Could not campaign for [{}] in etcd: {}", settings.name, *failure);
        }
      }
      std::unique_lock lock(mutex);
      if (wake.wait_for(lock, guard.renewalInterval(), [this] { return stopping; })) {
        return;
      }
    }
  }

  // Steps down as soon as the lease went unrenewed for half the TTL, whatever the campaigner is
  // blocked on.
  void watch() {
    std::unique_lock lock(mutex);
    while (!wake.wait_for(lock, kGuardPeriod, [this] { return stopping; })) {
      if (!leading || !guard.shouldStepDown(clock.steady())) continue;
      lock.unlock();
      setLeading(false, fmt::format("the lease was not renewed for {} ms",
                                    guard.unrenewedLimit().count()));
      lock.lock();
    }
  }
};

Election::Election(ElectionSettings settings, Clock& clock)
    : impl_(std::make_unique<Impl>(std::move(settings), clock)) {
  allowSingletonSteps(false);
  // Present from the start, so that an election nobody wins shows as 0 on every instance.
  metrics::electionLeader(impl_->settings.name, false);
  impl_->campaigner = std::thread([impl = impl_.get()] { impl->campaign(); });
  impl_->watcher = std::thread([impl = impl_.get()] { impl->watch(); });
}

Election::~Election() { resign(); }

void Election::resign() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping) return;
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  impl_->campaigner.join();
  impl_->watcher.join();
  allowSingletonSteps(false);
  metrics::electionLeader(impl_->settings.name, false);
  if (impl_->lease.empty()) return;
  // Revoking the lease deletes the key with it: another instance takes over at once.
  std::string error;
  if (impl_->etcd.call("/v3/lease/revoke", fmt::format(R"({{"ID":"{}"}})", impl_->lease), error)) {
    if (impl_->leading) electionLog.info("Resigned from [{}]", impl_->settings.name);
  } else {
    electionLog.warn("Could not resign from [{}]: {}; another instance takes over within the TTL",
                     impl_->settings.name, error);
  }
  impl_->leading = false;
}

Expected<std::vector<std::string>> etcdEndpoints(const std::string& text) {
  std::vector<std::string> endpoints;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    std::string endpoint = text.substr(start, end - start);
    while (!endpoint.empty() && endpoint.front() == ' ') endpoint.erase(0, 1);
    while (!endpoint.empty() && (endpoint.back() == ' ' || endpoint.back() == '/'))
      endpoint.pop_back();
    if (!endpoint.empty()) {
      const std::string lower = asciiLower(endpoint);
      if (!lower.starts_with("http://") && !lower.starts_with("https://")) {
        // The address may carry a password.
        return Unexpected(fmt::format("EtcdEndpoints: [{}] is no http or https address",
                                      maskUrlPassword(endpoint)));
      }
      endpoints.push_back(std::move(endpoint));
    }
    start = end + 1;
  }
  return endpoints;
}

}  // namespace orvo
