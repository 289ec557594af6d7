#include "sigfox/processSigfoxData.h"

#include <gtest/gtest.h>

#include "platform/frameUpload.h"
#include "support/logCapture.h"
#include "support/scopedConfig.h"
#include "support/standIn.h"

namespace orvo {
namespace {

class FrameUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config->OrvoURL = platform.url();
    platform.answer("POST", "/orvoservice/iot/update", Answer::json(200, "{}"));
  }
  std::vector<std::string> posted() const {
    std::vector<std::string> out;
    for (const auto& r : platform.requestsTo("/orvoservice/iot/update")) out.push_back(r.body);
    return out;
  }
  static SigfoxMessageStruct message(std::string data, std::string snr = "", std::int64_t seq = 0,
                                     std::int64_t time = 0) {
    SigfoxMessageStruct m;
    m.Device.ID = "1A2B";
    m.Data = std::move(data);
    m.Snr = std::move(snr);
    m.SeqNumber = seq;
    m.Time = time;
    return m;
  }
  ScopedConfig config;
  LogCapture log{"info"};
  StandIn platform;
};

TEST_F(FrameUploadTest, MetaInformationOfEachFrame) {
  struct Case {
    std::string snr;
    std::int64_t seq;
    std::string meta;
  };
  for (const Case& c : std::vector<Case>{
           {"-7.50", 5, R"("sequence_no":5,"received":"0","snr":-7.5,)"},
           {"", 0, R"("received":"0",)"},
           {"+7.5", 0, R"("received":"0","snr":7.5,)"},
           {"1e-3", 0, R"("received":"0","snr":0.001,)"},
           {"abc", 0, R"("received":"0",)"},
           {"+-1", 0, R"("received":"0",)"},
           {"NaN", 0, R"("received":"0",)"},
           {"1e50", 0, R"("received":"0",)"},
           {"0", 0, R"("received":"0",)"},
       }) {
    platform.clearRequests();
    EXPECT_TRUE(processSigfoxData(message("0201", c.snr, c.seq)));
    ASSERT_EQ(posted().size(), 1u);
    EXPECT_EQ(posted()[0], R"({"update":{"battery_level":1},"meta_info":{"serial":"1A2B",)"
                           R"("device_type":"Sigfox","message_type":"Trend Frame",)" +
                               c.meta + R"("revision":0}})")
        << c.snr;
  }
}

TEST_F(FrameUploadTest, PayloadTextsThatGiveNothingToPost) {
  EXPECT_TRUE(processSigfoxData(message("02ab")));
  EXPECT_TRUE(processSigfoxData(message("02AB")));
  ASSERT_EQ(posted().size(), 2u);
  EXPECT_EQ(posted()[0], posted()[1]);
  platform.clearRequests();
  log.clear();
  for (const char* data : {"", "0A1", "zz", "08"}) EXPECT_TRUE(processSigfoxData(message(data)));
  EXPECT_TRUE(posted().empty());
  const auto errors = log.messages("error");
  EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                          [](const std::string& m) {
                            return m.starts_with("Could not process Sigfox frame. [");
                          }),
            2);
}

TEST_F(FrameUploadTest, EveryFrameIsTriedAndUnansweredOnesAreReported) {
  platform.answer("POST", "/orvoservice/iot/update", Answer::close());
  // A combined frame gives two documents: both are tried, both fail.
  EXPECT_FALSE(processSigfoxData(message("0300001E1E1E")));
  EXPECT_EQ(platform.requestsTo("/orvoservice/iot/update").size(), 2u);
  const auto errors = log.messages("error");
  EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                          [](const std::string& m) {
                            return m.starts_with("Could not send update to Orvo. ") &&
                                   m.ends_with("\n");
                          }),
            2);

  // Any status counts as an answer.
  platform.answer("POST", "/orvoservice/iot/update", Answer::json(500, "{}"));
  log.clear();
  EXPECT_TRUE(processSigfoxData(message("0300001E1E1E")));
  EXPECT_TRUE(log.lines().empty());

  // An address from which no request can be built is a failed request, not a crash.
  ConfigFile.OrvoURL = "http://[broken";
  EXPECT_FALSE(sendOrvoFrame("{}"));
}

}  // namespace
}  // namespace orvo
