// The fixed worker pool: every item runs once, callers share the workers, and a pool without
// workers runs everything on the caller.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/worker_pool.hpp"

using nimbrel::WorkerPool;

TEST(WorkerPool, EveryItemRunsOnceForEveryCaller) {
  for (std::size_t workers : {0, 1, 3}) {
    WorkerPool pool(workers);
    EXPECT_EQ(pool.workers(), workers);
    constexpr std::size_t kItems = 500;
    std::vector<std::thread> callers;
    std::vector<std::vector<std::atomic<int>>> hits(4);
    for (auto& h : hits) h = std::vector<std::atomic<int>>(kItems);
    for (std::size_t c = 0; c < hits.size(); ++c)
      callers.emplace_back([&, c] {
        for (int round = 0; round < 20; ++round)
          pool.for_each(kItems, [&](std::size_t i) { hits[c][i].fetch_add(1); });
      });
    for (auto& t : callers) t.join();
    for (auto& h : hits)
      for (auto& n : h) ASSERT_EQ(n.load(), 20) << workers << " workers";
    pool.for_each(0, [](std::size_t) { FAIL() << "no items"; });
  }
}

TEST(WorkerPool, WithoutWorkersItemsRunOnTheCaller) {
  WorkerPool pool(0);
  const auto caller = std::this_thread::get_id();
  pool.for_each(10, [&](std::size_t) { EXPECT_EQ(std::this_thread::get_id(), caller); });
}
