// The bounded channel: drops when full without blocking or allocating, delivers every value
// of several producers exactly once and in each producer's order, and ends a waiting receiver
// on close, stop and time-out.
#include "core/channel.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace nimbrel;
using namespace std::chrono_literals;

// Counts the allocations of the current thread while `counting` is set.
namespace {
thread_local bool counting = false;
thread_local std::size_t allocations = 0;
}  // namespace

// glibc's malloc serves both; GCC cannot see that these replace the pair. The plain, sized,
// nothrow and array forms are all replaced, so every new meets its delete (the address
// sanitizer checks that they do; GoogleTest allocates with the nothrow form).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (counting) ++allocations;
  return std::malloc(size ? size : 1);
}
void* operator new(std::size_t size) {
  if (void* p = operator new(size, std::nothrow)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return operator new(size, std::nothrow); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

TEST(Channel, DropsWhenFullAndKeepsTheValueWithTheCaller) {
  auto [tx, rx] = make_channel<std::vector<float>>(3);
  for (int i = 0; i < 3; ++i) {
    std::vector<float> v(4, static_cast<float>(i));
    EXPECT_EQ(tx.try_send(std::move(v)), SendStatus::sent);
  }
  std::vector<float> extra(4, 9.0f);
  EXPECT_EQ(tx.try_send(std::move(extra)), SendStatus::full);
  EXPECT_EQ(extra.size(), 4u) << "a refused value stays with the caller";

  // Taking one frees exactly one slot.
  ASSERT_TRUE(rx.try_recv());
  EXPECT_EQ(tx.try_send(std::move(extra)), SendStatus::sent);
  EXPECT_EQ(tx.try_send(std::vector<float>(1)), SendStatus::full);
  std::vector<float> firsts;
  while (auto v = rx.try_recv()) firsts.push_back(v->front());
  EXPECT_EQ(firsts, (std::vector<float>{1, 2, 9}));
}

TEST(Channel, TrySendNeitherBlocksNorAllocates) {
  auto [tx, rx] = make_channel<std::vector<float>>(256);
  std::vector<std::vector<float>> blocks(300, std::vector<float>(160, 0.5f));
  int sent = 0, full = 0;
  counting = true;
  auto start = std::chrono::steady_clock::now();
  for (auto& b : blocks) {
    SendStatus s = tx.try_send(std::move(b));
    sent += s == SendStatus::sent;
    full += s == SendStatus::full;
  }
  auto took = std::chrono::steady_clock::now() - start;
  counting = false;
  EXPECT_EQ(allocations, 0u);
  EXPECT_EQ(sent, 256);
  EXPECT_EQ(full, 44);
  // Nothing waits on the idle receiver: 300 offers take microseconds, not a scheduling slice.
  // A send that waited for room would never return here (nothing receives): the limit only
  // catches a slow path, far above what a loaded machine takes for 300 sends.
  EXPECT_LT(took, 10s);
}

TEST(Channel, EveryValueOfSeveralProducersArrivesOnceInOrder) {
  constexpr int producers = 4;
  constexpr int per_producer = 100000;
  auto [tx, rx] = make_channel<std::pair<int, int>>(8);
  std::vector<std::jthread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([p, tx = tx] mutable {
      for (int i = 0; i < per_producer; ++i) {
        std::pair<int, int> v{p, i};
        while (tx.try_send(std::move(v)) == SendStatus::full) std::this_thread::yield();
      }
    });
  }
  tx.reset();
  std::vector<int> next(producers, 0);
  long received = 0;
  for (;;) {
    auto v = rx.recv();
    if (!v) {
      EXPECT_EQ(v.error(), RecvError::closed);
      break;
    }
    ASSERT_EQ(v->second, next[v->first]) << "producer " << v->first;
    ++next[v->first];
    ++received;
  }
  EXPECT_EQ(received, long{producers} * per_producer);
}

TEST(Channel, AWaitingReceiverWakesForEverySend) {
  // Ping-pong over two channels: a lost wake-up would hang here.
  auto [to_echo, echo_in] = make_channel<int>(1);
  auto [echo_out, back] = make_channel<int>(1);
  std::jthread echo([rx = std::move(echo_in), tx = std::move(echo_out)](std::stop_token stop) mutable {
    while (auto v = rx.recv(stop)) EXPECT_EQ(tx.try_send(std::move(*v)), SendStatus::sent);
  });
  for (int i = 0; i < 20000; ++i) {
    ASSERT_EQ(to_echo.try_send(int{i}), SendStatus::sent);
    auto v = back.recv_for(5s);
    ASSERT_TRUE(v) << "round " << i;
    ASSERT_EQ(*v, i);
  }
  to_echo.reset();
  echo.join();  // the echo thread ends when its channel closes
}

TEST(Channel, TheLastSenderClosesAfterItsValuesAreTaken) {
  auto [tx, rx] = make_channel<int>(4);
  Sender<int> copy = tx;
  EXPECT_EQ(tx.try_send(1), SendStatus::sent);
  tx.reset();
  EXPECT_EQ(copy.try_send(2), SendStatus::sent);
  std::jthread closer([copy = std::move(copy)] mutable {
    std::this_thread::sleep_for(20ms);
    copy.reset();
  });
  EXPECT_EQ(rx.recv().value(), 1);
  EXPECT_EQ(rx.recv().value(), 2);
  auto end = rx.recv();  // wakes when the last copy goes
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), RecvError::closed);
  EXPECT_EQ(rx.try_recv().error(), RecvError::closed);
}

TEST(Channel, SendersSeeAClosedOrDroppedReceiver) {
  auto [tx, rx] = make_channel<int>(4);
  rx.close();
  EXPECT_EQ(tx.try_send(1), SendStatus::closed);
  auto [tx2, rx2] = make_channel<int>(4);
  { auto gone = std::move(rx2); }
  EXPECT_EQ(tx2.try_send(1), SendStatus::closed);
  EXPECT_EQ(Sender<int>().try_send(1), SendStatus::closed);
}

TEST(Channel, AStopTokenOrATimeOutEndsAWait) {
  auto [tx, rx] = make_channel<int>(4);
  std::stop_source stop;
  std::jthread stopper([&stop] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  auto stopped = rx.recv(stop.get_token());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), RecvError::stopped);

  auto start = std::chrono::steady_clock::now();
  auto timed_out = rx.recv_for(30ms);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), RecvError::empty);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  EXPECT_EQ(rx.try_recv().error(), RecvError::empty);

  // A value waiting is taken even when the token is already triggered.
  EXPECT_EQ(tx.try_send(7), SendStatus::sent);
  EXPECT_EQ(rx.recv(stop.get_token()).value(), 7);
}

TEST(Channel, RemainingValuesAreDestroyedWithTheChannel) {
  auto counter = std::make_shared<int>(0);
  {
    auto [tx, rx] = make_channel<std::shared_ptr<int>>(4);
    EXPECT_EQ(tx.try_send(std::shared_ptr<int>(counter)), SendStatus::sent);
    EXPECT_EQ(tx.try_send(std::shared_ptr<int>(counter)), SendStatus::sent);
    EXPECT_EQ(counter.use_count(), 3);
  }
  EXPECT_EQ(counter.use_count(), 1);
}

}  // namespace
