// The pieces of the status page that need no service: the counts per minute over the last hour,
// and the escaping of outside text for HTML.
#include <gtest/gtest.h>

#include "core/minuteHistory.h"
#include "service/statusPage.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;

TEST(MinuteHistoryTest, CountsTheLastHourByMinuteAndForgetsOlderOnes) {
  MinuteHistory history;
  const Clock::Steady start{std::chrono::hours(1000)};
  history.add(start, 2);
  history.add(start + 30s);
  history.add(start + 1min, 5);
  history.add(start + 59min + 10s, 7);

  const auto counts = history.counts(start + 59min + 20s);
  ASSERT_EQ(counts.size(), 60u);
  EXPECT_EQ(counts[0], 3u);  // oldest first
  EXPECT_EQ(counts[1], 5u);
  EXPECT_EQ(counts[59], 7u);  // the minute in progress

  // An hour on, the first minutes dropped out, and their buckets hold the new minute's count.
  history.add(start + 60min, 1);
  const auto later = history.counts(start + 60min);
  EXPECT_EQ(later[0], 5u);
  EXPECT_EQ(later[58], 7u);
  EXPECT_EQ(later[59], 1u);
  // Nothing for two hours: all zero.
  const auto idle = history.counts(start + 3h);
  EXPECT_EQ(std::count(idle.begin(), idle.end(), 0u), 60);
}

TEST(EscapeHtmlTest, OutsideTextCannotMakeMarkup) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"1A2B3C", "1A2B3C"},
      {"<script>alert('x')</script>", "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"},
      {"a & \"b\"", "a &amp; &quot;b&quot;"},
      {"line\nfeed\x1b[31m",
       "line\xEF\xBF\xBD"
       "feed\xEF\xBF\xBD[31m"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},  // UTF-8 stays
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeHtml(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace orvo
