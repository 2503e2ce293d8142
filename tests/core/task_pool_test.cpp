#include <gtest/gtest.h>

#include <latch>
#include <stdexcept>
#include <thread>

#include "core/task_pool.hpp"

using namespace std::chrono_literals;

namespace {

TEST(TaskPool, EveryWaitingTaskGetsAWorkerOfItsOwn) {
  nimbrel::TaskPool pool(1, 50ms);
  constexpr int kTasks = 12;
  std::latch all_running(kTasks);
  std::vector<std::future<int>> results;
  for (int i = 0; i < kTasks; ++i)
    results.push_back(pool.run([&all_running, i] {
      all_running.arrive_and_wait();  // finishes only if all twelve run at once
      return i;
    }));
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_EQ(results[i].wait_for(120s), std::future_status::ready);
    EXPECT_EQ(results[i].get(), i);
  }
}

TEST(TaskPool, IdleWorkersEndDownToTheKeptOnes) {
  nimbrel::TaskPool pool(1, 20ms);
  std::latch all_running(4);
  for (int i = 0; i < 4; ++i) pool.spawn([&] { all_running.arrive_and_wait(); });
  all_running.wait();
  for (int i = 0; i < 6000 && pool.workers() > 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool.workers(), 1u);
  // The kept worker takes the next task.
  EXPECT_EQ(pool.run([] { return 7; }).get(), 7);
}

TEST(TaskPool, ExceptionsReachTheFutureAndSpareThePool) {
  nimbrel::TaskPool pool;
  auto f = pool.run([]() -> int { throw std::runtime_error("boom"); });
  EXPECT_THROW(f.get(), std::runtime_error);
  pool.spawn([] { throw std::runtime_error("dropped"); });
  EXPECT_EQ(pool.run([] { return 1; }).get(), 1);
}

TEST(TaskPool, DestructionRunsQueuedTasks) {
  std::atomic<int> ran{0};
  {
    nimbrel::TaskPool pool;
    for (int i = 0; i < 20; ++i) pool.spawn([&] { ran++; });
  }
  EXPECT_EQ(ran.load(), 20);
}

}  // namespace
