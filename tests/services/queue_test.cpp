#include "services/queue.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace {

using svc::Query;
using svc::QueueHandle;

// The queue only stores and hands back Query pointers, never follows them,
// so the tests use the addresses of plain integers as items.
Query* Item(int& token) { return reinterpret_cast<Query*>(&token); }
int& Token(Query* item) { return *reinterpret_cast<int*>(item); }

// A consumer loop gives up after this long, so a queue that loses an item
// fails the test instead of hanging it.
bool PastDeadline(std::chrono::steady_clock::time_point start) {
  return std::chrono::steady_clock::now() - start > std::chrono::seconds(60);
}

QueueHandle MakeQueue(std::int32_t capacity) {
  return QueueHandle(svc::QueueCreate(capacity));
}

// A queue made inside a death test; kept reachable so the leak checker of
// the sanitizer build does not mistake it for a leak when the process ends.
svc::RequestQueue* g_dyingQueue = nullptr;

// The queue reports a broken caller on standard output; death tests match
// the dying process's standard error, so send one to the other.
void StdoutToStderr() {
  std::fflush(stdout);
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
}

TEST(RequestQueue, CapacityFiveFillsSlotsOneToFourThenZero) {
  QueueHandle q = MakeQueue(5);
  ASSERT_TRUE(q);
  EXPECT_TRUE(svc::QueueIsEmpty(q.get()));
  EXPECT_FALSE(svc::QueueIsFull(q.get()));
  EXPECT_EQ(q->front.load(), 1);
  EXPECT_EQ(q->rear, 0);

  std::array<int, 5> tokens{10, 11, 12, 13, 14};
  const std::array<int, 5> slots{1, 2, 3, 4, 0};
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    EXPECT_FALSE(svc::QueueIsFull(q.get())) << "before item " << i;
    svc::QueuePush(Item(tokens[i]), q.get());
    EXPECT_EQ(q->items[static_cast<std::size_t>(slots[i])], Item(tokens[i])) << "item " << i;
    EXPECT_EQ(q->size.load(), static_cast<std::int32_t>(i + 1));
  }
  EXPECT_TRUE(svc::QueueIsFull(q.get()));
  EXPECT_FALSE(svc::QueueIsEmpty(q.get()));

  for (int expected : tokens) {
    EXPECT_EQ(Token(svc::QueuePop(q.get())), expected);
  }
  EXPECT_TRUE(svc::QueueIsEmpty(q.get()));
}

TEST(RequestQueue, OrderSurvivesManyWrapsAtEveryFillLevel) {
  constexpr std::int32_t kCapacity = 7;
  std::vector<int> tokens(2000);
  for (std::size_t i = 0; i < tokens.size(); ++i) tokens[i] = static_cast<int>(i);

  for (std::int32_t held = 0; held < kCapacity; ++held) {
    QueueHandle q = MakeQueue(kCapacity);
    std::size_t pushed = 0;
    std::size_t popped = 0;
    for (; pushed < static_cast<std::size_t>(held); ++pushed) {
      svc::QueuePush(Item(tokens[pushed]), q.get());
    }
    // Each round adds one and takes one, so both indices pass through 0
    // many times while `held` items stay in between.
    for (; pushed < tokens.size(); ++pushed, ++popped) {
      svc::QueuePush(Item(tokens[pushed]), q.get());
      ASSERT_EQ(Token(svc::QueuePop(q.get())), static_cast<int>(popped)) << "held " << held;
      ASSERT_EQ(q->size.load(), held);
    }
    while (!svc::QueueIsEmpty(q.get())) {
      ASSERT_EQ(Token(svc::QueuePop(q.get())), static_cast<int>(popped++));
    }
    EXPECT_EQ(popped, tokens.size());
  }
}

TEST(RequestQueue, PeekLeavesTheItemAndDropRemovesExactlyIt) {
  QueueHandle q = MakeQueue(5);
  int a = 1;
  int b = 2;
  svc::QueuePush(Item(a), q.get());
  svc::QueuePush(Item(b), q.get());

  EXPECT_EQ(svc::QueuePeek(q.get()), Item(a));
  EXPECT_EQ(svc::QueuePeek(q.get()), Item(a));
  EXPECT_EQ(q->size.load(), 2);

  svc::QueueDrop(q.get());
  EXPECT_EQ(q->size.load(), 1);
  EXPECT_EQ(svc::QueuePeek(q.get()), Item(b));
  EXPECT_EQ(svc::QueuePop(q.get()), Item(b));
  EXPECT_TRUE(svc::QueueIsEmpty(q.get()));
}

TEST(RequestQueue, DisposeLeavesHeldItemsAlone) {
  svc::QueueDispose(nullptr);

  // Heap items: if the queue freed them, the sanitizer build would report a
  // double free when the test frees them itself.
  auto first = std::make_unique<int>(41);
  auto second = std::make_unique<int>(42);
  svc::RequestQueue* q = svc::QueueCreate(5);
  svc::QueuePush(Item(*first), q);
  svc::QueuePush(Item(*second), q);
  svc::QueueDispose(q);
  EXPECT_EQ(*first, 41);
  EXPECT_EQ(*second, 42);
}

TEST(RequestQueue, NullQueueCountsAsEmptyAndFull) {
  EXPECT_TRUE(svc::QueueIsEmpty(nullptr));
  EXPECT_TRUE(svc::QueueIsFull(nullptr));
  int a = 0;
  EXPECT_FALSE(svc::QueueTryPush(Item(a), nullptr));
}

TEST(RequestQueue, TryPushRefusesWhenFullAndChangesNothing) {
  QueueHandle q = MakeQueue(5);
  std::array<int, 6> tokens{};
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(svc::QueueTryPush(Item(tokens[static_cast<std::size_t>(i)]), q.get()));
  }
  EXPECT_FALSE(svc::QueueTryPush(Item(tokens[5]), q.get()));
  EXPECT_EQ(q->size.load(), 5);
  EXPECT_EQ(q->rear, 0);
  EXPECT_EQ(svc::QueuePop(q.get()), Item(tokens[0]));
  EXPECT_TRUE(svc::QueueTryPush(Item(tokens[5]), q.get()));
  EXPECT_EQ(q->items[1], Item(tokens[5]));  // the freed slot 1, not slot 0
}

class RequestQueueDeath : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(RequestQueueDeath, TooSmallCapacityEndsTheProcess) {
  for (const std::int32_t capacity : {4, 0, -1}) {
    EXPECT_EXIT(
        {
          StdoutToStderr();
          svc::QueueCreate(capacity);
        },
        ::testing::ExitedWithCode(1), "^Queue size is too small\n$")
        << "capacity " << capacity;
  }
}

TEST_F(RequestQueueDeath, PushIntoFullQueueEndsTheProcess) {
  EXPECT_EXIT(
      {
        StdoutToStderr();
        g_dyingQueue = svc::QueueCreate(5);
        int tokens[6] = {};
        for (int& t : tokens) svc::QueuePush(Item(t), g_dyingQueue);
      },
      ::testing::ExitedWithCode(1), "^Full queue\n$");
  EXPECT_EXIT(
      {
        StdoutToStderr();
        int a = 0;
        svc::QueuePush(Item(a), nullptr);
      },
      ::testing::ExitedWithCode(1), "^Full queue\n$");
}

TEST_F(RequestQueueDeath, TakingFromEmptyQueueEndsTheProcess) {
  struct Case {
    const char* name;
    void (*take)(svc::RequestQueue*);
  };
  const Case cases[] = {
      {"pop", [](svc::RequestQueue* q) { svc::QueuePop(q); }},
      {"peek", [](svc::RequestQueue* q) { svc::QueuePeek(q); }},
      {"drop", [](svc::RequestQueue* q) { svc::QueueDrop(q); }},
  };
  for (const Case& c : cases) {
    // A fresh queue, and one emptied again after use.
    EXPECT_EXIT(
        {
          StdoutToStderr();
          g_dyingQueue = svc::QueueCreate(5);
          c.take(g_dyingQueue);
        },
        ::testing::ExitedWithCode(1), "^Empty queue\n$")
        << c.name;
    EXPECT_EXIT(
        {
          StdoutToStderr();
          g_dyingQueue = svc::QueueCreate(5);
          int a = 0;
          svc::QueuePush(Item(a), g_dyingQueue);
          svc::QueuePop(g_dyingQueue);
          c.take(g_dyingQueue);
        },
        ::testing::ExitedWithCode(1), "^Empty queue\n$")
        << c.name << " after use";
    EXPECT_EXIT(
        {
          StdoutToStderr();
          c.take(nullptr);
        },
        ::testing::ExitedWithCode(1), "^Empty queue\n$")
        << c.name << " on no queue";
  }
}

// One producer thread and one consumer thread, the way an application thread
// and a port's link master thread use a queue: the consumer peeks, then drops
// or pops, and must see every item, in order, with its contents.
TEST(RequestQueueThreads, ProducerAndConsumerKeepOrder) {
  constexpr int kItems = 20000;
  QueueHandle q = MakeQueue(5);
  std::vector<int> tokens(kItems);

  const auto start = std::chrono::steady_clock::now();
  std::thread producer([&] {
    for (int i = 0; i < kItems; ++i) {
      tokens[static_cast<std::size_t>(i)] = i;  // written before the push publishes it
      while (svc::QueueIsFull(q.get())) {
        if (PastDeadline(start)) return;
        std::this_thread::yield();
      }
      svc::QueuePush(Item(tokens[static_cast<std::size_t>(i)]), q.get());
    }
  });

  int received = 0;
  bool inOrder = true;
  while (received < kItems && !PastDeadline(start)) {
    if (svc::QueueIsEmpty(q.get())) {
      std::this_thread::yield();
      continue;
    }
    Query* front = svc::QueuePeek(q.get());
    if (Token(front) != received) inOrder = false;
    if (received % 2 == 0) {
      svc::QueueDrop(q.get());
    } else if (svc::QueuePop(q.get()) != front) {
      inOrder = false;
    }
    ++received;
  }
  producer.join();
  EXPECT_EQ(received, kItems);
  EXPECT_TRUE(inOrder);
  EXPECT_TRUE(svc::QueueIsEmpty(q.get()));
}

// Several producers racing for the last free slots: the fullness test and
// the update happen together, so the queue never holds more than its
// capacity and no pushed item is overwritten.
TEST(RequestQueueThreads, CompetingProducersNeverOverfill) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 5000;
  QueueHandle q = MakeQueue(5);
  std::vector<int> tokens(kProducers * kPerProducer);
  std::atomic<int> producersDone{0};
  std::atomic<std::int32_t> maxSeen{0};

  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        int& t = tokens[static_cast<std::size_t>(p * kPerProducer + i)];
        t = p * kPerProducer + i;
        while (!svc::QueueTryPush(Item(t), q.get())) {
          if (PastDeadline(start)) return;
          std::this_thread::yield();
        }
      }
      producersDone.fetch_add(1);
    });
  }

  std::vector<int> lastFrom(kProducers, -1);
  int received = 0;
  bool ordered = true;
  while (received < kProducers * kPerProducer && !PastDeadline(start)) {
    const std::int32_t size = q->size.load();
    if (size > maxSeen.load()) maxSeen.store(size);
    if (svc::QueueIsEmpty(q.get())) {
      std::this_thread::yield();
      continue;
    }
    const int value = Token(svc::QueuePop(q.get()));
    const int p = value / kPerProducer;
    // Each producer's own items come out in the order it pushed them.
    if (value <= lastFrom[static_cast<std::size_t>(p)]) ordered = false;
    lastFrom[static_cast<std::size_t>(p)] = value;
    ++received;
  }
  for (std::thread& t : producers) t.join();
  EXPECT_EQ(received, kProducers * kPerProducer);
  EXPECT_EQ(producersDone.load(), kProducers);
  EXPECT_TRUE(ordered);
  EXPECT_LE(maxSeen.load(), 5);
  for (int p = 0; p < kProducers; ++p) {
    EXPECT_EQ(lastFrom[static_cast<std::size_t>(p)], (p + 1) * kPerProducer - 1);
  }
}

}  // namespace
