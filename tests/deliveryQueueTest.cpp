#include "delivery/deliveryQueue.h"

#include <gtest/gtest.h>

#include <random>

namespace orvo {
namespace {

using std::chrono::seconds;

FileKey key(const std::string& name) { return FileKey::of(name); }

std::vector<std::string> names(const std::vector<FileKey>& keys) {
  std::vector<std::string> out;
  for (const FileKey& k : keys) out.push_back(k.name());
  return out;
}

// The writer's names are kept as numbers, any other as itself; both give their name back and
// order as their names do.
TEST(FileKeyTest, NamesRoundTripAndOrderByteByByte) {
  const std::vector<std::string> sorted = {"0000000000000000001.json", "1000000000000000000.json",
                                           "1765856400000000001.json", "9.json",
                                           "9999999999999999999.json", "x.json"};
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    EXPECT_EQ(key(sorted[i]).name(), sorted[i]);
    for (std::size_t j = 0; j < sorted.size(); ++j) {
      EXPECT_EQ(key(sorted[i]) < key(sorted[j]), i < j) << sorted[i] << " " << sorted[j];
    }
  }
  EXPECT_TRUE(key("1765856400000000001.json").odd.empty());
  for (const char* odd : {"176585640000000000a.json", "1765856400000000001.JSON", "1.json",
                          "17658564000000000011.json"}) {
    EXPECT_FALSE(key(odd).odd.empty()) << odd;
  }
}

// Each device's files go in name order, whatever order they came in; devices go in the order they
// became ready; the files not dealt with in a turn go back; a device with nothing left is
// forgotten, and its slot serves the next.
TEST(DeliveryQueueTest, FilesInNameOrderDevicesInTheOrderTheyBecameReady) {
  DeliveryQueue queue;
  const Clock::Steady t0{};
  EXPECT_TRUE(queue.add(key("1000000000000000003.json"), "A", t0));
  EXPECT_TRUE(queue.add(key("1000000000000000001.json"), "A", t0));
  EXPECT_TRUE(queue.add(key("hand.json"), "A", t0));
  EXPECT_TRUE(queue.add(key("1000000000000000002.json"), "B", t0 + seconds(1)));
  EXPECT_FALSE(queue.add(key("1000000000000000001.json"), "B", t0));
  EXPECT_EQ(queue.fileCount(), 4u);
  EXPECT_EQ(queue.deviceCount(), 2u);
  EXPECT_EQ(queue.oldestWait(t0 + seconds(5)), seconds(5));

  EXPECT_EQ(queue.nextReady(), "A");
  const auto turn = queue.beginTurn("A");
  EXPECT_EQ(names(turn), (std::vector<std::string>{"1000000000000000001.json",
                                                   "1000000000000000003.json", "hand.json"}));
  EXPECT_EQ(queue.nextReady(), "B");
  EXPECT_FALSE(queue.isReady("A"));
  // A file of A's comes during its turn; the first is dealt with, the others go back.
  queue.add(key("1000000000000000004.json"), "A", t0);
  EXPECT_FALSE(queue.forget(key("1000000000000000001.json")));
  queue.endTurn("A", {turn[1], turn[2]}, t0);
  EXPECT_EQ(names(queue.beginTurn("A")),
            (std::vector<std::string>{"1000000000000000003.json", "1000000000000000004.json",
                                      "hand.json"}));
  for (const char* name : {"1000000000000000003.json", "1000000000000000004.json"}) {
    EXPECT_FALSE(queue.forget(key(name)));
  }
  // In its turn still: the device is kept until the turn ends.
  EXPECT_FALSE(queue.forget(key("hand.json")));
  queue.endTurn("A", {}, t0);
  EXPECT_FALSE(queue.hasDevice("A"));
  EXPECT_EQ(queue.forget(key("1000000000000000002.json")), "B");
  EXPECT_EQ(queue.fileCount(), 0u);
  EXPECT_EQ(queue.deviceCount(), 0u);
  EXPECT_FALSE(queue.anyReady());
  EXPECT_EQ(queue.oldestWait(t0 + seconds(9)), seconds(0));
  // Slots serve again.
  EXPECT_TRUE(queue.add(key("1000000000000000009.json"), "C", t0 + seconds(9)));
  EXPECT_EQ(queue.nextReady(), "C");
  EXPECT_EQ(queue.oldestWait(t0 + seconds(10)), seconds(1));
}

// A device that waits is not ready until its time; the others are, newest first for a probe.
TEST(DeliveryQueueTest, AWaitingDeviceIsReadyAgainAtItsTime) {
  DeliveryQueue queue;
  const Clock::Steady t0{};
  queue.add(key("1000000000000000001.json"), "A", t0);
  queue.add(key("1000000000000000002.json"), "B", t0);
  queue.add(key("1000000000000000003.json"), "C", t0);
  queue.pause("B", t0 + seconds(5));
  std::vector<std::string> newestFirst;
  queue.visitReadyNewestFirst([&](const std::string& d) {
    newestFirst.push_back(d);
    return true;
  });
  EXPECT_EQ(newestFirst, (std::vector<std::string>{"C", "A"}));
  EXPECT_EQ(queue.pausedCount(), 1u);
  EXPECT_EQ(queue.resumeDue(t0 + seconds(4)), t0 + seconds(5));
  EXPECT_FALSE(queue.isReady("B"));
  EXPECT_EQ(queue.resumeDue(t0 + seconds(5)), std::nullopt);
  EXPECT_TRUE(queue.isReady("B"));
}

// A handed record reads back as given, and the bytes the records take are kept as they come and
// go. The oldest wait stays the oldest file's while it stays and a hundred thousand others come
// and go (the list by age sweeps what they left behind).
TEST(DeliveryQueueTest, RecordsAndTheListByAgeStayBounded) {
  DeliveryQueue queue;
  const Clock::Steady t0{};
  queue.add(key("1000000000000000000.json"), "STUCK", t0);
  queue.add(key("1000000000000000001.json"), "A", t0,
            HandedRecord("0102030405060708090a0b0c", "-7.50", 1765856400000));
  const HandedRecord* record = queue.record(key("1000000000000000001.json"));
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->data(), "0102030405060708090a0b0c");
  EXPECT_EQ(record->snr(), "-7.50");
  EXPECT_EQ(record->time(), 1765856400000);
  EXPECT_GT(queue.recordBytes(), 0u);
  EXPECT_EQ(queue.record(key("1000000000000000000.json")), nullptr);
  queue.forget(key("1000000000000000001.json"));
  EXPECT_EQ(queue.recordBytes(), 0u);
  for (std::uint64_t n = 2; n < 100'000; ++n) {
    const FileKey k{1000000000000000000 + n, {}};
    queue.add(k, "D" + std::to_string(n % 7), t0 + seconds(n), HandedRecord("01", "", 0));
    queue.forget(k);
    EXPECT_EQ(queue.oldestWait(t0 + seconds(n)), seconds(n));
  }
  EXPECT_EQ(queue.fileCount(), 1u);
  EXPECT_EQ(queue.recordBytes(), 0u);
}

}  // namespace
}  // namespace orvo
