#include "support/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <new>

#include "support/base64.h"
#include "support/httpExchange.h"
#include "support/text.h"
#include "support/url.h"

namespace orvo::http {

namespace {

bool tokenByte(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool validToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), tokenByte);
}

// Control characters other than the tab would end or split the header line on the wire.
bool validHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\t') || byte == 0x7F;
  });
}

bool validUrlText(std::string_view url) {
  return std::none_of(url.begin(), url.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7F;
  });
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// curl_global_init is not to be raced with other libcurl calls; a function-local static runs
// it once, before the first handle exists.
CURLcode globalInit() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  return rc;
}

struct HandleDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using Handle = std::unique_ptr<CURL, HandleDeleter>;

enum class ProxyMode { Environment, Fixed, Direct };

struct Settings {
  std::mutex mutex;
  ProxyMode sharedMode = ProxyMode::Environment;
  std::string sharedProxy;
};

// Never destroyed: requests on other threads may still run while the process exits.
Settings& settings() {
  static Settings* instance = new Settings;
  return *instance;
}

using SteadyTime = std::chrono::steady_clock::time_point;

struct Transfer {
  Response response;
  std::string reason;
  std::size_t maxBody = 0;
  bool outOfMemory = false;
  bool tooLarge = false;
  // The stall limit, kept here rather than by libcurl, whose low-speed check averages over
  // several seconds and so lets a stall run up to five seconds past its limit.
  CURL* handle = nullptr;
  std::chrono::steady_clock::duration stall{};  // zero: none
  SteadyTime lastMove{};
  curl_off_t moved = 0;
  bool stalled = false;
};

// Steady-clock nanoseconds from which running requests are given up; 0 for never.
std::atomic<std::int64_t> giveUpFrom{0};

// The give-up check of the requests of this thread; libcurl calls progress callbacks on the
// thread that performs the transfer.
thread_local std::function<bool()> threadGivesUp;

// Called at least once a second while a transfer runs.
int onProgress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
  if (threadGivesUp && threadGivesUp()) return 1;
  const SteadyTime now = std::chrono::steady_clock::now();
  const std::int64_t from = giveUpFrom.load(std::memory_order_relaxed);
  if (from != 0 && now.time_since_epoch().count() >= from) return 1;
  auto& transfer = *static_cast<Transfer*>(user);
  if (transfer.stall.count() == 0) return 0;
  // Establishing the connection has a limit of its own; the stall counts from the request on.
  curl_off_t requested = 0;
  curl_easy_getinfo(transfer.handle, CURLINFO_PRETRANSFER_TIME_T, &requested);
  if (requested == 0 || downloaded + uploaded != transfer.moved) {
    transfer.moved = downloaded + uploaded;
    transfer.lastMove = now;
  } else if (now - transfer.lastMove >= transfer.stall) {
    transfer.stalled = true;
    return 1;
  }
  return 0;
}

// Called once per header line, for every response of the exchange (interim 1xx answers and
// redirects included), so a status line starts the header list afresh.
std::size_t onHeaderLine(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  transfer.lastMove = std::chrono::steady_clock::now();
  try {
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    Response& response = transfer.response;
    if (line.starts_with("HTTP/")) {
      response.headers.clear();
      const std::size_t space = line.find(' ');
      response.protocol = std::string(line.substr(0, space));
      transfer.reason.clear();
      if (space != std::string_view::npos) {
        std::string_view rest = trimBlanks(line.substr(space + 1));
        const std::size_t afterCode = rest.find(' ');
        if (afterCode != std::string_view::npos) {
          transfer.reason = std::string(trimBlanks(rest.substr(afterCode + 1)));
        }
      }
    } else if (line.empty()) {
      // End of one header block.
    } else if ((line.front() == ' ' || line.front() == '\t') && !response.headers.empty()) {
      // Obsolete line folding continues the previous value.
      response.headers.back().value += ' ';
      response.headers.back().value += trimBlanks(line);
    } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      response.headers.push_back({std::string(trimBlanks(line.substr(0, colon))),
                                  std::string(trimBlanks(line.substr(colon + 1)))});
    }
  } catch (const std::bad_alloc&) {
    transfer.outOfMemory = true;
    return 0;
  }
  return length;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  transfer.lastMove = std::chrono::steady_clock::now();
  if (transfer.response.body.size() + length > transfer.maxBody) {
    transfer.tooLarge = true;
    return 0;
  }
  try {
    transfer.response.body.append(data, length);
  } catch (const std::bad_alloc&) {
    transfer.outOfMemory = true;
    return 0;
  }
  return length;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool append(Slist& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) return false;
  (void)list.release();
  list.reset(grown);
  return true;
}

// Whether the request sends a body (and Content-Length), whatever its length.
bool sendsBody(const Request& request) {
  return request.method != "HEAD" && (!request.body.empty() || request.method == "POST" ||
                                      request.method == "PUT" || request.method == "PATCH");
}

// The header lines handed to libcurl. "Name:" removes a header libcurl would add by itself
// and "Name;" sends a header with an empty value. Content-Type and Expect are only ever added
// to a request with a body: `body` says whether they need removing.
std::optional<Slist> headerLines(const Request& request, bool body, std::string& error) {
  Slist lines;
  bool accept = false;
  bool contentType = false;
  for (const Header& header : request.headers) {
    if (!validToken(header.name)) {
      error = "invalid header field name \"" + header.name + "\"";
      return std::nullopt;
    }
    if (!validHeaderValue(header.value)) {
      error = "invalid header field value for \"" + header.name + "\"";
      return std::nullopt;
    }
    if (equalFold(header.name, "Content-Length")) continue;
    if (request.basicAuth && equalFold(header.name, "Authorization")) continue;
    accept = accept || equalFold(header.name, "Accept");
    contentType = contentType || equalFold(header.name, "Content-Type");
    const std::string name = canonicalHeaderName(header.name);
    if (!append(lines, header.value.empty() ? name + ";" : name + ": " + header.value))
      return std::nullopt;
  }
  if (request.basicAuth) {
    const std::string credentials = request.basicAuth->user + ":" + request.basicAuth->password;
    if (!append(lines, "Authorization: Basic " + base64Encode(credentials))) return std::nullopt;
  }
  if (!accept && !append(lines, "Accept:")) return std::nullopt;
  if (body && !contentType && !append(lines, "Content-Type:")) return std::nullopt;
  // A peer that does not know 100-continue would otherwise hold a large body back a second.
  if (body && !append(lines, "Expect:")) return std::nullopt;
  return lines;
}

// Only a request that sends nothing but its headers may be sent on to another place: libcurl
// would turn a POST into a GET on a 301, 302 or 303 and lose its body, or send the body to a
// host it was not meant for.
bool followsRedirects(const Request& request) {
  return request.followRedirects && (request.method == "GET" || request.method == "HEAD");
}

void setMethod(CURL* handle, const Request& request) {
  const std::string& method = request.method;
  if (method == "HEAD") {
    curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
  } else if (sendsBody(request)) {
    // POSTFIELDS sends Content-Length even for an empty body.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    if (method != "POST") curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    if (method != "GET") curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
}

std::string failureText(const Request& request, std::string_view reason) {
  std::string text = request.method;
  text += " \"";
  text += maskUrlPassword(request.url);
  text += "\": ";
  text += reason;
  return text;
}

bool sameLogin(const std::optional<BasicAuth>& a, const std::optional<BasicAuth>& b) {
  return a.has_value() == b.has_value() &&
         (!a || (a->user == b->user && a->password == b->password));
}

}  // namespace

// One exchange set up on an easy handle. libcurl's options point into it (the request, its
// header lines, the transfer's state), so it stays put from prepare to finish. Once done it goes
// back to its client kind's pool with its handle, reset, and its header lines: the next request
// of that kind allocates neither, and takes the lines as they are when its headers are the same.
struct detail::Exchange {
  Client client = Client::Shared;
  Request request;
  Limits limit;
  bool following = false;
  Slist headers;
  // What `headers` was built from, when it was.
  bool linesBuilt = false;
  Headers linesHeaders;
  std::optional<BasicAuth> linesLogin;
  bool linesBody = false;
  Handle handle;
  bool handleSet = false;  // options point into this exchange: reset before the handle is reused
  Transfer transfer;
  std::array<char, CURL_ERROR_SIZE> detail{};
};

namespace {

// Idle exchanges of one client kind. A handle keeps its connection cache across curl_easy_reset,
// so taking an exchange from here reuses its handle's open connections.
class ExchangePool {
 public:
  std::unique_ptr<detail::Exchange> take() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        std::unique_ptr<detail::Exchange> exchange = std::move(idle_.back());
        idle_.pop_back();
        return exchange;
      }
    }
    auto exchange = std::make_unique<detail::Exchange>();
    exchange->handle.reset(curl_easy_init());
    return exchange;
  }

  void give(std::unique_ptr<detail::Exchange> exchange) {
    std::lock_guard lock(mutex_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(exchange));
  }

  void clear() {
    std::vector<std::unique_ptr<detail::Exchange>>
        dropped;  // cleaned up after the lock is released
    std::lock_guard lock(mutex_);
    dropped.swap(idle_);
  }

 private:
  static constexpr std::size_t kMaxIdle = 256;
  std::mutex mutex_;
  std::vector<std::unique_ptr<detail::Exchange>> idle_;
};

ExchangePool& pool(Client client) {
  static ExchangePool* shared = new ExchangePool;
  static ExchangePool* perRequest = new ExchangePool;
  return client == Client::Shared ? *shared : *perRequest;
}

}  // namespace

bool detail::initialiseLibrary() { return globalInit() == CURLE_OK; }

void detail::ExchangeDeleter::operator()(Exchange* exchange) const {
  std::unique_ptr<Exchange> done(exchange);
  if (!done->handle) return;
  if (done->handleSet) {
    curl_easy_reset(done->handle.get());
    done->handleSet = false;
  }
  // Nothing of the request or its answer is kept: a body may be large.
  done->request = Request{};
  done->transfer = Transfer{};
  pool(done->client).give(std::move(done));
}

Expected<detail::ExchangePtr> detail::prepareExchange(Client client, Request request) {
  if (const CURLcode rc = globalInit(); rc != CURLE_OK) {
    return Unexpected(failureText(request, curl_easy_strerror(rc)));
  }
  if (request.url.empty() || !validUrlText(request.url)) {
    return Unexpected(failureText(request, "malformed URL"));
  }
  if (!validToken(request.method)) {
    return Unexpected(failureText(request, "invalid method"));
  }
  ExchangePtr prepared(pool(client).take().release());
  Exchange& p = *prepared;
  p.client = client;
  const bool body = sendsBody(request);
  if (!p.linesBuilt || p.linesBody != body || p.linesHeaders != request.headers ||
      !sameLogin(p.linesLogin, request.basicAuth)) {
    p.linesBuilt = false;
    std::string headerError;
    std::optional<Slist> headers = headerLines(request, body, headerError);
    if (!headers) {
      return Unexpected(failureText(request, headerError.empty() ? "out of memory" : headerError));
    }
    p.headers = std::move(*headers);
    p.linesHeaders = request.headers;
    p.linesLogin = request.basicAuth;
    p.linesBody = body;
    p.linesBuilt = true;
  }
  if (!p.handle) return Unexpected(failureText(request, "could not create a transfer"));
  p.request = std::move(request);
  p.limit = p.request.limits.value_or(Limits{});
  ProxyMode mode = ProxyMode::Environment;
  std::string proxy;
  {
    Settings& s = settings();
    std::lock_guard lock(s.mutex);
    if (client == Client::Shared) {
      mode = s.sharedMode;
      proxy = s.sharedProxy;
    }
  }
  // A pooled handle was reset as its last exchange ended, a new one has never been set.
  CURL* h = p.handle.get();
  p.handleSet = true;
  p.detail[0] = '\0';

  Transfer& transfer = p.transfer;
  const Limits& limit = p.limit;
  const Request& r = p.request;
  transfer.maxBody = limit.maxBody;
  transfer.handle = h;
  transfer.stall = limit.stall;
  transfer.lastMove = std::chrono::steady_clock::now();
  curl_easy_setopt(h, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  p.following = followsRedirects(r);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, p.following ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  // The path goes out as the caller built it; escaping its segments is the caller's part.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limit.connect.count()));
  if (limit.total.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.total.count()));
  }
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  // With a low-speed limit libcurl looks at a transfer at least once a second, also when nothing
  // moves, and so calls onProgress, which judges the stall (and a stop) first: its own limit
  // comes later, as a last word.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                   limit.stall.count() > 0 ? static_cast<long>(limit.stall.count() + 2) : 86'400L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!findHeader(r.headers, "User-Agent")) curl_easy_setopt(h, CURLOPT_USERAGENT, "orvo-zade");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, p.headers.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, p.detail.data());
  curl_easy_setopt(h, CURLOPT_PRIVATE, prepared.get());
  switch (mode) {
    case ProxyMode::Environment:
      break;  // libcurl reads http_proxy, https_proxy and no_proxy itself
    case ProxyMode::Fixed:
      curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
      curl_easy_setopt(h, CURLOPT_NOPROXY, "");  // empty: no host bypasses the proxy
      break;
    case ProxyMode::Direct:
      curl_easy_setopt(h, CURLOPT_PROXY, "");  // empty: no proxy, whatever the environment says
      break;
  }
  setMethod(h, r);
  return prepared;
}

void* detail::exchangeHandle(Exchange& exchange) { return exchange.handle.get(); }

Result detail::finishExchange(Exchange& p, int curlCode) {
  const auto rc = static_cast<CURLcode>(curlCode);
  CURL* h = p.handle.get();
  const Request& request = p.request;
  const Limits& limit = p.limit;
  Transfer& transfer = p.transfer;
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  // The peer's own time: from the request's first byte sent to the answer's first byte, without
  // the connect, the handshakes or the wait for a slot before the request left.
  curl_off_t pretransfer = 0;
  curl_off_t firstByte = 0;
  curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  curl_easy_getinfo(h, CURLINFO_STARTTRANSFER_TIME_T, &firstByte);
  // Options point into the exchange; cleared before anything else may take the handle.
  curl_easy_reset(h);
  p.handleSet = false;

  std::string bodyError;
  if (rc != CURLE_OK) {
    std::string reason;
    if (transfer.outOfMemory) {
      reason = "out of memory";
    } else if (transfer.tooLarge) {
      reason = "the response body exceeds the limit of " + std::to_string(limit.maxBody) + " bytes";
    } else if (transfer.stalled) {
      reason = "no byte moved either way for " + std::to_string(limit.stall.count()) + " s";
    } else if (rc == CURLE_ABORTED_BY_CALLBACK) {
      reason = "given up: the service is stopping, or this step is no longer this instance's";
    } else {
      reason = curl_easy_strerror(rc);
      if (p.detail[0] != '\0') {
        reason += " (";
        reason += p.detail.data();
        reason += ")";
      }
    }
    // With a final status line the peer has answered; only what followed it broke off, were it
    // cut, past a limit or given up. A redirect that was to be followed and could not be is no
    // answer: its status line was not the last word. An interim 1xx is no answer either.
    const bool redirect = p.following && code >= 300 && code < 400 &&
                          findHeader(transfer.response.headers, "Location");
    if (code < 200 || redirect) return Result::failure(failureText(request, reason));
    bodyError = failureText(request, reason);
  }

  Response response = std::move(transfer.response);
  response.peerTime = std::chrono::microseconds(std::max<curl_off_t>(firstByte - pretransfer, 0));
  response.bodyError = std::move(bodyError);
  response.code = static_cast<int>(code);
  std::string reason = std::move(transfer.reason);
  if (reason.empty()) reason = std::string(reasonPhrase(response.code));
  response.status = std::to_string(response.code);
  if (!reason.empty()) response.status += " " + reason;
  return Result::success(std::move(response));
}

namespace {

Result perform(Client client, const Request& request) {
  auto prepared = detail::prepareExchange(client, request);
  if (!prepared) return Result::failure(prepared.error());
  const CURLcode rc = curl_easy_perform((*prepared)->handle.get());
  return detail::finishExchange(**prepared, rc);
}

}  // namespace

std::optional<std::string> findHeader(const Headers& headers, std::string_view name) {
  for (const Header& header : headers) {
    if (equalFold(header.name, name)) return header.value;
  }
  return std::nullopt;
}

const Response& Result::response() const {
  static const Response empty;
  const Response* response = std::get_if<Response>(&value_);
  return response != nullptr ? *response : empty;
}

const std::string& Result::error() const {
  static const std::string none;
  const std::string* error = std::get_if<std::string>(&value_);
  return error != nullptr ? *error : none;
}

Result send(Client client, const Request& request) {
  try {
    return perform(client, request);
  } catch (const std::bad_alloc&) {
    return Result::failure("out of memory");
  }
}

std::optional<std::string> proxyUrlError(std::string_view text) {
  if (text.empty()) return "empty proxy URL";
  if (!validUrlText(text)) return "invalid character in proxy URL";
  if (globalInit() != CURLE_OK) return "could not initialise libcurl";
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url) return "out of memory";
  const std::string copy(text);
  const CURLUcode rc =
      curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    std::string error = curl_url_strerror(rc);
    if (text.find("://") == std::string_view::npos) error += " (write it as scheme://host:port)";
    return error;
  }
  char* scheme = nullptr;
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return "missing scheme";
  const std::string schemeText = scheme;
  curl_free(scheme);
  static constexpr std::array<std::string_view, 6> kSchemes = {"http",    "https",  "socks4",
                                                               "socks4a", "socks5", "socks5h"};
  if (std::find(kSchemes.begin(), kSchemes.end(), schemeText) == kSchemes.end()) {
    return "unsupported proxy scheme \"" + schemeText + "\"";
  }
  char* host = nullptr;
  const bool hasHost =
      curl_url_get(url.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && host[0] != '\0';
  curl_free(host);
  if (!hasHost) return "missing host";
  return std::nullopt;
}

std::optional<std::string> useProxy(std::string_view text) {
  std::optional<std::string> error = proxyUrlError(text);
  {
    Settings& s = settings();
    std::lock_guard lock(s.mutex);
    s.sharedMode = error ? ProxyMode::Direct : ProxyMode::Fixed;
    s.sharedProxy = error ? std::string() : std::string(text);
  }
  pool(Client::Shared).clear();
  return error;
}

void useEnvironmentProxy() {
  {
    Settings& s = settings();
    std::lock_guard lock(s.mutex);
    s.sharedMode = ProxyMode::Environment;
    s.sharedProxy.clear();
  }
  pool(Client::Shared).clear();
}

void giveUpThisThreadsRequestsWhen(std::function<bool()> givesUp) {
  threadGivesUp = std::move(givesUp);
}

void giveUpRequestsFrom(std::chrono::steady_clock::time_point when) {
  giveUpFrom.store(when.time_since_epoch().count(), std::memory_order_relaxed);
}

std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  if (!std::all_of(name.begin(), name.end(), tokenByte)) return out;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return out;
}

namespace {

// The longest wait a Retry-After gives (some 31 years): long enough to mean "not soon", short
// enough for any clock's nanoseconds.
constexpr std::int64_t kLongestRetryAfter = 1'000'000'000;

// A whole number of the digits only, or nothing; a large one saturates.
std::optional<std::int64_t> digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = std::min<std::int64_t>(value * 10 + (c - '0'), kLongestRetryAfter);
  }
  return value;
}

// "Sun, 06 Nov 1994 08:49:37 GMT" (RFC 9110's IMF-fixdate).
std::optional<std::chrono::sys_seconds> parseImfFixdate(std::string_view text) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' ||
      text[16] != ' ' || text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT") {
    return std::nullopt;
  }
  const auto day = digits(text.substr(5, 2));
  const auto year = digits(text.substr(12, 4));
  const auto hour = digits(text.substr(17, 2));
  const auto minute = digits(text.substr(20, 2));
  const auto second = digits(text.substr(23, 2));
  const auto month = std::find(std::begin(kMonths), std::end(kMonths), text.substr(8, 3));
  if (!day || !year || !hour || !minute || !second || month == std::end(kMonths) || *hour > 23 ||
      *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{
      std::chrono::year(static_cast<int>(*year)),
      std::chrono::month(static_cast<unsigned>(month - std::begin(kMonths) + 1)),
      std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
         std::chrono::seconds(*second);
}

}  // namespace

std::optional<std::chrono::seconds> parseRetryAfter(std::string_view value,
                                                    std::chrono::system_clock::time_point now) {
  value = trimBlanks(value);
  if (const auto seconds = digits(value)) return std::chrono::seconds(*seconds);
  const auto at = parseImfFixdate(value);
  if (!at) return std::nullopt;
  // In whole seconds, and no longer than a wait given in seconds may be: a date past the year
  // 2262 would overflow the clock's nanoseconds, and so would a far date's wait in them.
  const auto wait = *at - std::chrono::floor<std::chrono::seconds>(now);
  return std::clamp(wait, std::chrono::seconds(0), std::chrono::seconds(kLongestRetryAfter));
}

std::string_view reasonPhrase(int code) {
  static constexpr std::pair<int, std::string_view> kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [known, phrase] : kPhrases) {
    if (known == code) return phrase;
  }
  return {};
}

}  // namespace orvo::http
