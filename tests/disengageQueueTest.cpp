#include "sigfox/disengageQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "support/eventually.h"
#include "support/logCapture.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;

// A disengage that blocks until the test lets it go, and remembers whom it disengaged.
class Gate {
 public:
  void operator()(const std::string& deviceId) {
    {
      std::lock_guard lock(mutex_);
      started_.push_back(deviceId);
    }
    opened_.wait();
  }
  void open() { promise_.set_value(); }
  std::vector<std::string> started() {
    std::lock_guard lock(mutex_);
    return started_;
  }

 private:
  std::promise<void> promise_;
  std::shared_future<void> opened_ = promise_.get_future().share();
  std::mutex mutex_;
  std::vector<std::string> started_;
};

TEST(DisengageQueueTest, AnAnswerComesWhenTheDisengageIsDoneOrAtItsTimeWhicheverIsFirst) {
  LogCapture log{"info"};
  std::atomic<int> disengaged{0};
  {
    // Done first: answered as soon as the disengage returns, long before the answer's time.
    DisengageQueue queue({.workers = 1, .capacity = 4, .answerWithin = 1h},
                         [&](const std::string&) { ++disengaged; });
    std::promise<void> answered;
    ASSERT_TRUE(queue.submit("A", [&] { answered.set_value(); }));
    EXPECT_EQ(answered.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(disengaged, 1);
  }
  {
    // A disengage that hangs: answered at the answer's time, once, while it still runs.
    Gate gate;
    std::atomic<int> answers{0};
    DisengageQueue queue({.workers = 1, .capacity = 4, .answerWithin = 50ms},
                         [&](const std::string& id) { gate(id); });
    ASSERT_TRUE(queue.submit("B", [&] { ++answers; }));
    EXPECT_TRUE(eventually([&] { return answers == 1; }));
    EXPECT_EQ(gate.started(), std::vector<std::string>{"B"});
    gate.open();
  }
}

TEST(DisengageQueueTest, AFullQueueRefusesAndALateDisengageIsDropped) {
  LogCapture log{"info"};
  Gate gate;
  std::atomic<int> answers{0};
  {
    // The answer's time (100 ms) comes after the start's (50 ms): once every event has been
    // answered, the two waiting are too late to start.
    DisengageQueue queue({.workers = 1, .capacity = 2, .answerWithin = 100ms, .startWithin = 50ms},
                         [&](const std::string& id) { gate(id); });
    ASSERT_TRUE(queue.submit("A", [&] { ++answers; }));
    ASSERT_TRUE(eventually([&] { return gate.started().size() == 1; }));
    EXPECT_TRUE(queue.submit("B", [&] { ++answers; }));
    EXPECT_TRUE(queue.submit("C", [&] { ++answers; }));
    bool calledWhenRefused = false;
    EXPECT_FALSE(queue.submit("D", [&] { calledWhenRefused = true; }));
    EXPECT_TRUE(eventually([&] { return answers == 3; }));
    gate.open();
    EXPECT_TRUE(
        eventually([&] { return log.contains("Disengage for Sigfox device [C] dropped"); }));
    EXPECT_FALSE(calledWhenRefused);
  }
  EXPECT_EQ(gate.started(), std::vector<std::string>{"A"});
  EXPECT_EQ(answers, 3);
  EXPECT_TRUE(log.contains("Disengage for Sigfox device [B] dropped"));
}

TEST(DisengageQueueTest, AStopAnswersEveryEventAndDropsWhatWaits) {
  LogCapture log{"info"};
  Gate gate;
  std::atomic<int> answers{0};
  // The running disengage ends only once the stop has dropped what waits.
  std::thread opener([&] {
    eventually([&] { return log.contains("Stopping: [1] waiting disengage(s) dropped"); });
    gate.open();
  });
  {
    DisengageQueue queue({.workers = 1, .capacity = 4, .answerWithin = 1h},
                         [&](const std::string& id) { gate(id); });
    EXPECT_TRUE(queue.submit("A", [&] { ++answers; }));
    EXPECT_TRUE(eventually([&] { return gate.started().size() == 1; }));
    EXPECT_TRUE(queue.submit("B", [&] { ++answers; }));
    queue.answerAll();
    EXPECT_EQ(answers, 2);
  }
  opener.join();
  EXPECT_EQ(answers, 2);  // never twice
  EXPECT_EQ(gate.started(), std::vector<std::string>{"A"});
  EXPECT_TRUE(log.contains("Stopping: [1] waiting disengage(s) dropped"));
}

}  // namespace
}  // namespace orvo
