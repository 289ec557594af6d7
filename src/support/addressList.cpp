/*
 * Parses comma-separated lists of addresses and CIDR ranges and decides from them whether a caller
 * may connect. Addresses are compared as 16 bytes, with IPv4 in its mapped IPv6 form, so one
 * prefix comparison serves both families. judgePeer comes first and looks at the connection's own
 * address; when it answers AskForwarded, allowsForwarded finds the caller in the X-Forwarded-For
 * values and checks that address instead.
 */
#include "support/addressList.h"

#include <arpa/inet.h>

#include <fmt/format.h>

#include <charconv>
#include <cstring>

namespace orvo {
namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The address as 16 bytes, IPv4 as IPv4-mapped IPv6; false for text that is no address.
bool addressBytes(std::string_view text, std::array<std::uint8_t, 16>& out, bool& v4) {
  // Bounds the copy below, which is needed because inet_pton takes a null-terminated string and a
  // view need not end in one.
  if (text.size() > 63) return false;
  const std::string s(text);
  in_addr a4{};
  if (::inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    out = {};
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &a4, 4);
    v4 = true;
    return true;
  }
  in6_addr a6{};
  if (::inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::memcpy(out.data(), &a6, 16);
    v4 = false;
    return true;
  }
  return false;
}

bool samePrefix(const std::array<std::uint8_t, 16>& a, const std::array<std::uint8_t, 16>& b,
                unsigned prefix) {
  const unsigned whole = prefix / 8;
  for (unsigned i = 0; i < whole; ++i) {
    if (a[i] != b[i]) return false;
  }
  const unsigned rest = prefix % 8;
  // Leaves before a[whole] is read: at prefix 128, whole is 16, one past the end.
  if (rest == 0) return true;
  // Keeps the top `rest` bits: an IPv4 /20 is stored as 116, so 14 whole bytes are compared, then
  // 4 bits under mask 0xf0.
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

// A hop of X-Forwarded-For may carry a port: "192.0.2.7:1234", "[2001:db8::1]:1234".
std::string_view hopAddress(std::string_view hop) {
  hop = trimmed(hop);
  if (hop.starts_with('[')) {
    const auto close = hop.find(']');
    return close == std::string_view::npos ? hop : hop.substr(1, close - 1);
  }
  // Exactly one colon means IPv4 with a port; two or more mean a bare IPv6 address, which is left
  // whole.
  const auto colon = hop.find(':');
  if (colon != std::string_view::npos && hop.find(':', colon + 1) == std::string_view::npos) {
    return hop.substr(0, colon);
  }
  return hop;
}

}  // namespace

Expected<AddressList> AddressList::parse(std::string_view text) {
  AddressList out;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view entry = trimmed(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    // Empty entries, as from a trailing comma, are skipped, so an empty text gives an empty list.
    if (entry.empty()) continue;
    const auto slash = entry.find('/');
    Range range;
    bool v4 = false;
    if (!addressBytes(entry.substr(0, slash), range.bytes, v4)) {
      return Unexpected(fmt::format("[{}] is no IPv4 or IPv6 address or CIDR range", entry));
    }
    range.prefix = 128;
    if (slash != std::string_view::npos) {
      const std::string_view bits = entry.substr(slash + 1);
      unsigned prefix = 0;
      const auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
      // from_chars stops at the first non-digit, so the end check is what refuses "24x".
      if (ec != std::errc() || end != bits.data() + bits.size() || bits.empty() ||
          prefix > (v4 ? 32u : 128u)) {
        return Unexpected(fmt::format("[{}] has no valid prefix length", entry));
      }
      // An IPv4 prefix counts from after the 96 bits of the mapped form: /24 becomes 120.
      range.prefix = v4 ? prefix + 96 : prefix;
    }
    out.ranges_.push_back(range);
  }
  return out;
}

bool AddressList::contains(std::string_view address) const {
  std::array<std::uint8_t, 16> bytes{};
  bool v4 = false;
  if (!addressBytes(trimmed(address), bytes, v4)) return false;
  for (const Range& r : ranges_) {
    if (samePrefix(bytes, r.bytes, r.prefix)) return true;
  }
  return false;
}

SourcePolicy::Verdict SourcePolicy::judgePeer(std::string_view peer) const {
  if (open()) return Verdict::Allowed;
  // Asked before allowFrom_, so a peer on both lists is still judged by the caller it forwards
  // for.
  if (trustedProxies_.contains(peer)) return Verdict::AskForwarded;
  return allowFrom_.contains(peer) ? Verdict::Allowed : Verdict::Refused;
}

std::string SourcePolicy::forwardedCaller(std::string_view peer,
                                          const std::vector<std::string>& forwardedFor) const {
  std::vector<std::string_view> hops;
  for (const std::string& value : forwardedFor) {
    std::string_view rest = value;
    while (true) {
      const auto comma = rest.find(',');
      const std::string_view hop = trimmed(rest.substr(0, comma));
      if (!hop.empty()) hops.push_back(hop);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  std::string_view caller = peer;
  // Proxies append on the right, so the walk starts there and stops at the first hop that is not a
  // trusted proxy; what stands left of it could be made up by the caller. If all hops are trusted,
  // the leftmost is taken; with no hops, the peer itself.
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    caller = hopAddress(*it);
    if (!trustedProxies_.contains(caller)) break;
  }
  return std::string(caller);
}

bool SourcePolicy::allowsForwarded(std::string_view peer,
                                   const std::vector<std::string>& forwardedFor) const {
  // A hop that is no address matches no range, so it is refused.
  return allowFrom_.contains(forwardedCaller(peer, forwardedFor));
}

}  // namespace orvo
