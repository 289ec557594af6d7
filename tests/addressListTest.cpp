// Who may call: addresses and CIDR ranges, and the caller a trusted proxy forwards.
#include <gtest/gtest.h>

#include "support/addressList.h"

namespace orvo {
namespace {

TEST(AddressListTest, MatchesAddressesAndRangesOfBothFamilies) {
  const auto list = AddressList::parse(" 127.0.0.1, 10.0.0.0/8 ,2001:db8::/32,::1,,192.0.2.0/31");
  ASSERT_TRUE(list) << list.error();
  struct Case {
    const char* address;
    bool in;
  };
  for (const Case& c :
       {Case{"127.0.0.1", true}, Case{"127.0.0.2", false}, Case{"::ffff:127.0.0.1", true},
        Case{"10.255.1.2", true}, Case{"11.0.0.1", false}, Case{"2001:db8:1::7", true},
        Case{"2001:db9::1", false}, Case{"::1", true}, Case{"192.0.2.1", true},
        Case{"192.0.2.2", false}, Case{"not an address", false}, Case{"", false}}) {
    EXPECT_EQ(list->contains(c.address), c.in) << c.address;
  }
  for (const char* bad :
       {"10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/8x", "example.org", "10.0.0.256"}) {
    EXPECT_FALSE(AddressList::parse(bad)) << bad;
  }
  EXPECT_TRUE(AddressList::parse("")->empty());
}

TEST(AddressListTest, BehindATrustedProxyTheCallerIsTheLastHopNoProxyAdded) {
  const SourcePolicy policy(*AddressList::parse("192.0.2.0/24"),
                            *AddressList::parse("127.0.0.1, 10.0.0.0/8"));
  EXPECT_EQ(policy.judgePeer("192.0.2.5"), SourcePolicy::Verdict::Allowed);
  EXPECT_EQ(policy.judgePeer("198.51.100.1"), SourcePolicy::Verdict::Refused);
  EXPECT_EQ(policy.judgePeer("127.0.0.1"), SourcePolicy::Verdict::AskForwarded);
  struct Case {
    std::vector<std::string> forwardedFor;
    bool allowed;
  };
  for (const Case& c : std::vector<Case>{
           {{"192.0.2.9"}, true},
           {{"198.51.100.7"}, false},
           // A caller cannot slip an allowed address in front of its own.
           {{"192.0.2.9, 198.51.100.7"}, false},
           {{"198.51.100.7, 192.0.2.9, 10.1.1.1"}, true},
           {{"198.51.100.7", "192.0.2.9:4711"}, true},
           {{"10.1.1.1"}, false},  // every hop a proxy: the first of them
           {{}, false},            // no header: the proxy itself
           {{"garbage"}, false},
       }) {
    EXPECT_EQ(policy.allowsForwarded("127.0.0.1", c.forwardedFor), c.allowed)
        << (c.forwardedFor.empty() ? "" : c.forwardedFor.back());
  }
  EXPECT_EQ(SourcePolicy().judgePeer("203.0.113.1"), SourcePolicy::Verdict::Allowed);
}

}  // namespace
}  // namespace orvo
