#include "sigfox/processSigfoxData.h"

#include <gtest/gtest.h>

#include "core/systemClock.h"
#include "peers/peers.h"
#include "support/logCapture.h"
#include "support/scopedProcessState.h"
#include "support/standIn.h"

namespace orvo {
namespace {

using Kind = UploadOutcome::Kind;

class FrameUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    configuration.OrvoURL = platform.url();
    platform.answer("POST", "/orvoservice/iot/update", Answer::json(200, "{}"));
  }
  Peers& peers() {
    if (!peers_) peers_ = std::make_unique<Peers>(configuration, systemClock());
    return *peers_;
  }
  UploadOutcome process(const SigfoxMessage& m) {
    return processSigfoxData(
        m, [this](const std::string& document) { return peers().platform.uploadFrame(document); },
        decoding);
  }
  std::vector<std::string> posted() const {
    std::vector<std::string> out;
    for (const auto& r : platform.requestsTo("/orvoservice/iot/update")) out.push_back(r.body);
    return out;
  }
  // With the defaults, an empty snr and a sequence number of 0 do not appear in the meta
  // information, while a time of 0 is sent as the text 0.
  static SigfoxMessage message(std::string data, std::string snr = "", std::int64_t seq = 0,
                               std::int64_t time = 0) {
    SigfoxMessage m;
    m.Device.ID = "1A2B";
    m.Data = std::move(data);
    m.Snr = std::move(snr);
    m.SeqNumber = seq;
    m.Time = messageTimeFromMilliseconds(time);
    return m;
  }
  ScopedProcessState processState;
  Configuration configuration;
  LogCapture log{"info"};
  StandIn platform;
  std::unique_ptr<Peers> peers_;
  const DecodingSettings decoding;
};

TEST_F(FrameUploadTest, MetaInformationOfEachFrame) {
  // The payload is the same in each row, so the expected bodies differ just in meta. For snr,
  // -7.50 becomes -7.5 and +7.5 loses its sign; text that is no number, 1e50, which exceeds a
  // float, and 0 itself leave the field out.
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
    EXPECT_EQ(process(message("0201", c.snr, c.seq)).kind, Kind::Delivered);
    ASSERT_EQ(posted().size(), 1u);
    EXPECT_EQ(posted()[0], R"({"update":{"battery_level":1},"meta_info":{"serial":"1A2B",)"
                           R"("device_type":"Sigfox","message_type":"Trend Frame",)" +
                               c.meta + R"("revision":0}})")
        << c.snr;
  }
}

TEST_F(FrameUploadTest, PayloadTextsThatGiveNothingToPost) {
  // Upper and lower case digits must give the same document.
  EXPECT_EQ(process(message("02ab")).kind, Kind::Delivered);
  EXPECT_EQ(process(message("02AB")).kind, Kind::Delivered);
  ASSERT_EQ(posted().size(), 2u);
  EXPECT_EQ(posted()[0], posted()[1]);
  platform.clearRequests();
  log.clear();
  // Nothing to post is delivered; text that is not hexadecimal never can be.
  for (const auto& [data, kind] : {std::pair{"", Kind::Delivered},
                                   {"0A1", Kind::Undeliverable},
                                   {"zz", Kind::Undeliverable},
                                   {"08", Kind::Delivered}}) {
    EXPECT_EQ(process(message(data)).kind, kind) << data;
  }
  EXPECT_TRUE(posted().empty());
  const auto errors = log.messages("error");
  // One error for each undeliverable text: 0A1 has an odd number of digits and zz no hexadecimal
  // ones. The empty text and 08 add none.
  EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                          [](const std::string& m) {
                            return m.starts_with("Could not process Sigfox frame. [");
                          }),
            2);
}

// A frame not taken ends the message there: the poll fetches it again, whole, next time.
TEST_F(FrameUploadTest, TheFirstFrameNotTakenEndsTheMessage) {
  platform.answer("POST", "/orvoservice/iot/update", Answer::close());
  // A combined frame gives two documents: the first fails, the second is not tried.
  EXPECT_EQ(process(message("0300001E1E1E")).kind, Kind::NotTaken);
  EXPECT_EQ(platform.requestsTo("/orvoservice/iot/update").size(), 1u);
  const auto errors = log.messages("error");
  EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                          [](const std::string& m) {
                            return m.starts_with("Could not send update to Orvo. ") &&
                                   m.ends_with("\n");
                          }),
            1);

  // A failing status is reported no higher than debug, and not taken either.
  platform.answer("POST", "/orvoservice/iot/update", Answer::json(500, "{}"));
  log.clear();
  platform.clearRequests();
  EXPECT_EQ(process(message("0300001E1E1E")).kind, Kind::NotTaken);
  EXPECT_EQ(posted().size(), 1u);
  // The capture is set to info, so an empty log means that nothing was reported at that level or
  // above.
  EXPECT_TRUE(log.lines().empty());

  // An address from which no request can be built is a failed request, not a crash.
  configuration.OrvoURL = "http://[broken";
  // A new Peers is built here because the one kept by the fixture was made with the working
  // address.
  EXPECT_EQ(Peers(configuration, systemClock()).platform.uploadFrame("{}").verdict,
            PlatformAnswer::Verdict::NotNow);
}

TEST_F(FrameUploadTest, EachAnswerToAFrameHasItsOutcome) {
  // posts tells how many of the message's two documents are sent: 2 when the answer lets the next
  // one go, 1 when it ends the message. detail is the status, followed by the body text in the 422
  // row, and a Retry-After of 7 comes back as 7 seconds.
  struct Case {
    Answer answer;
    Kind kind;
    std::size_t posts;
    std::string detail;
    std::optional<std::chrono::seconds> retryAfter = std::nullopt;
  };
  const Case cases[] = {
      {Answer::json(200, "{}"), Kind::Delivered, 2, ""},
      // Refused: the other document is posted too.
      {Answer::of(400), Kind::Refused, 2, "400 Bad Request"},
      {Answer::of(422, "no such field"), Kind::Refused, 2,
       "422 Unprocessable Entity: no such field"},
      {Answer::of(503, "", {{"Retry-After", "7"}}), Kind::NotTaken, 1, "503 Service Unavailable",
       std::chrono::seconds(7)},
      {Answer::of(429), Kind::NotTaken, 1, "429 Too Many Requests"},
      // Pointed or logged in wrongly: no redirect is followed.
      {Answer::of(302, "", {{"Location", platform.url() + "/elsewhere"}}), Kind::Misdirected, 1,
       "302 Found, Location [" + platform.url() + "/elsewhere]"},
      {Answer::of(401), Kind::Misdirected, 1, "401 Unauthorized"},
      // The platform's word on the device, in its envelope.
      {Answer::json(403, R"({"rc":3,"rm":"not this tenant's"})"), Kind::Held, 1, "403 Forbidden"},
      // Answered, though the body broke off: taken, with a warning.
      {Answer::raw("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"rc\""), Kind::Delivered, 2, ""},
  };
  // The redirect target would answer 200, so following it could pass for success; the check that
  // it received no request rules that out.
  platform.answer(StandIn::kAnyMethod, "/elsewhere", Answer::of(200));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.status);
    platform.clearRequests();
    log.clear();
    platform.answer("POST", "/orvoservice/iot/update", c.answer);
    const UploadOutcome outcome = process(message("0300001E1E1E"));
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_EQ(outcome.detail, c.detail);
    EXPECT_EQ(outcome.answer.retryAfter, c.retryAfter);
    EXPECT_EQ(posted().size(), c.posts);
    EXPECT_TRUE(platform.requestsTo("/elsewhere").empty());
  }
  // Each case clears the log first, so these warnings come from the last row, whose answer
  // announces 50 bytes and breaks off after 5. A row added behind it would change what is counted
  // here.
  const auto warnings = log.messages("warn");
  ASSERT_EQ(warnings.size(), 2u);  // one per document of the last case
  EXPECT_TRUE(warnings[0].starts_with("Could not read response from Orvo. [")) << warnings[0];

  // No answer at all: the first document only.
  platform.clearRequests();
  platform.answer("POST", "/orvoservice/iot/update", Answer::close());
  const UploadOutcome closed = process(message("0300001E1E1E"));
  EXPECT_EQ(closed.kind, Kind::NotTaken);
  EXPECT_TRUE(closed.detail.starts_with("POST \"")) << closed.detail;
  EXPECT_EQ(posted().size(), 1u);
}

}  // namespace
}  // namespace orvo
