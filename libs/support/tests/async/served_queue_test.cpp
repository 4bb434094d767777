#include "support/async/served_queue.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace support::async {
namespace {

TEST(ServedQueueTest, TheServerEndsOnAnEmptyQueueAndTheNextPushStartsAnother) {
  ServedQueue<int> queue;
  EXPECT_EQ(queue.push(1), Pushed::start);
  EXPECT_EQ(queue.push(2), Pushed::queued);  // the server started for 1 takes it
  EXPECT_EQ(queue.next(), 1);
  EXPECT_EQ(queue.next(), 2);
  EXPECT_EQ(queue.next(), std::nullopt);    // the server ends here...
  EXPECT_EQ(queue.push(3), Pushed::start);  // ...so this push must start the next one
  EXPECT_EQ(queue.next(), 3);
}

TEST(ServedQueueTest, AStartUpServesWhatIsPushedMeanwhile) {
  ServedQueue<int> queue(true);
  EXPECT_EQ(queue.push(1), Pushed::queued);
  EXPECT_EQ(queue.next(), 1);
  EXPECT_EQ(queue.next(), std::nullopt);
  EXPECT_EQ(queue.push(2), Pushed::start);
}

TEST(ServedQueueTest, ClosingDropsWhatWaitsAndRefusesTheRest) {
  ServedQueue<std::shared_ptr<int>> queue;
  auto waiting = std::make_shared<int>(1);
  std::weak_ptr<int> watched = waiting;
  EXPECT_EQ(queue.push(std::move(waiting)), Pushed::start);
  queue.close();
  EXPECT_TRUE(watched.expired());
  EXPECT_EQ(queue.next(), std::nullopt);
  EXPECT_EQ(queue.push(std::make_shared<int>(2)), Pushed::refused);
}

// Pushers race servers that end whenever they find the queue empty: each pusher waits for its
// item before pushing the next, so the queue runs dry all the time and pushes keep meeting a
// server that is deciding to end. Every item is served exactly once (a lost one fails its wait),
// and no two servers ever serve at once.
TEST(ServedQueueTest, ItemsPushedWhileTheServerEndsAreNeverLostNorServedTwice) {
  constexpr int kPushers = 4;
  constexpr int kEach = 2000;
  ServedQueue<int> queue;
  std::vector<std::atomic<int>> served(kPushers * kEach);
  std::atomic<bool> in_item{false};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> lost{false};
  std::atomic<int> servers{0};
  support::Mutex started_mutex;
  std::vector<std::thread> started;

  auto serve = [&] {
    while (auto item = queue.next()) {
      if (in_item.exchange(true)) overlapped = true;
      served[static_cast<std::size_t>(*item)].fetch_add(1);
      in_item = false;
    }
  };
  std::vector<std::thread> pushers;
  for (int p = 0; p < kPushers; ++p) {
    pushers.emplace_back([&, p] {
      for (int i = 0; i < kEach && !lost; ++i) {
        const int item = p * kEach + i;
        if (queue.push(item) == Pushed::start) {
          servers.fetch_add(1);
          support::MutexLock lock(started_mutex);
          started.emplace_back(serve);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (served[static_cast<std::size_t>(item)].load() == 0) {
          if (std::chrono::steady_clock::now() > deadline) {
            lost = true;
            break;
          }
          std::this_thread::yield();
        }
      }
    });
  }
  for (auto& pusher : pushers) pusher.join();
  {
    support::MutexLock lock(started_mutex);
    for (auto& server : started) server.join();
  }
  EXPECT_FALSE(lost);
  EXPECT_FALSE(overlapped);
  EXPECT_GT(servers.load(), 1);  // servers did end and start again under the race
  for (std::size_t i = 0; i < served.size(); ++i) ASSERT_EQ(served[i].load(), 1) << i;
  EXPECT_EQ(queue.next(), std::nullopt);
}

}  // namespace
}  // namespace support::async
