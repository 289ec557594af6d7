// Who may call a listener: a list of IPv4 and IPv6 addresses and CIDR ranges, and the policy
// that judges a caller by its address at accept, or, behind a trusted load balancer, by the
// last hop of X-Forwarded-For that no trusted proxy added.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/expected.h"

namespace orvo {

class AddressList {
 public:
  // Comma-separated "192.0.2.7", "10.0.0.0/8", "2001:db8::/32", "::1"; blanks around entries
  // are ignored. An IPv4 entry also matches the IPv4-mapped IPv6 form a dual-stack listener sees.
  static Expected<AddressList> parse(std::string_view text);

  bool empty() const { return ranges_.empty(); }
  // Whether an address in text form ("192.0.2.7", "::ffff:192.0.2.7", "2001:db8::1") lies in a
  // range; false for text that is no address.
  bool contains(std::string_view address) const;

 private:
  struct Range {
    std::array<std::uint8_t, 16> bytes{};  // IPv4 as an IPv4-mapped IPv6 address
    unsigned prefix = 128;                 // over the 128 bits
  };
  std::vector<Range> ranges_;
};

class SourcePolicy {
 public:
  enum class Verdict {
    Allowed,
    Refused,
    // A trusted proxy: the caller it forwards is judged from the request's X-Forwarded-For.
    AskForwarded,
  };

  SourcePolicy() = default;
  SourcePolicy(AddressList allowFrom, AddressList trustedProxies)
      : allowFrom_(std::move(allowFrom)), trustedProxies_(std::move(trustedProxies)) {}

  // An empty allow-list lets everyone in.
  bool open() const { return allowFrom_.empty(); }
  Verdict judgePeer(std::string_view peer) const;
  // For a peer that is a trusted proxy: whether the caller behind it may call. `forwardedFor`
  // holds the X-Forwarded-For values in arrival order; the caller is the last hop that is no
  // trusted proxy (the leftmost hop when all are, the peer without the header).
  bool allowsForwarded(std::string_view peer, const std::vector<std::string>& forwardedFor) const;
  // Whether the peer is a trusted proxy, whatever the allow-list says.
  bool trustsProxy(std::string_view peer) const { return trustedProxies_.contains(peer); }
  // The caller behind a trusted proxy, as allowsForwarded() finds it.
  std::string forwardedCaller(std::string_view peer,
                              const std::vector<std::string>& forwardedFor) const;

 private:
  AddressList allowFrom_;
  AddressList trustedProxies_;
};

}  // namespace orvo
