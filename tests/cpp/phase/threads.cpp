// The data-parallel pool and the scoped workers: every chunk exactly once,
// a pool that works again after fork, and failures that end a run without
// leaving any worker stuck at the barrier.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "phase/pool.hpp"
#include "phase/workers.hpp"

TEST(Pool, SizeIsTheAffinityCount) {
  EXPECT_GE(dd::pool_thread_count(), 1u);
  EXPECT_EQ(dd::pool_thread_count(), dd::affinity_cpu_count());
}

TEST(Pool, EveryIndexVisitedOnceInWholeChunks) {
  for (std::size_t n : {1u, 511u, 512u, 513u, 4096u, 100003u}) {
    for (std::size_t chunk : {1u, 7u, 512u, 100000u}) {
      std::vector<std::atomic<int>> hits(n);
      std::atomic<int> bad_chunks{0};
      dd::pool_parallel_for(n, chunk, [&](std::size_t b, std::size_t e) {
        if (b % chunk != 0 || (e - b != chunk && e != n)) bad_chunks.fetch_add(1);
        for (std::size_t i = b; i < e; ++i) hits[i].fetch_add(1);
      });
      EXPECT_EQ(bad_chunks.load(), 0);
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << "n=" << n << " chunk=" << chunk << " i=" << i;
    }
  }
}

TEST(Pool, JobsFromSeveralThreadsDoNotMix) {
  std::vector<std::thread> callers;
  std::atomic<long> total{0};
  for (int t = 0; t < 4; ++t)
    callers.emplace_back([&] {
      for (int rep = 0; rep < 200; ++rep) {
        std::atomic<long> local{0};
        dd::pool_parallel_for(5000, 512, [&](std::size_t b, std::size_t e) { local.fetch_add(static_cast<long>(e - b)); });
        total.fetch_add(local.load() == 5000 ? 1 : 0);
      }
    });
  for (auto& c : callers) c.join();
  EXPECT_EQ(total.load(), 800);
}

TEST(Pool, ForkedChildBuildsItsOwnPool) {
  std::atomic<long> warm{0};
  dd::pool_parallel_for(10000, 100, [&](std::size_t b, std::size_t e) { warm.fetch_add(static_cast<long>(e - b)); });
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The parent's helper threads do not exist here; a job must still finish.
    std::atomic<long> sum{0};
    dd::pool_parallel_for(100000, 100, [&](std::size_t b, std::size_t e) { sum.fetch_add(static_cast<long>(e - b)); });
    _exit(sum.load() == 100000 && dd::pool_thread_count() >= 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ScopedWorkers, BarrierSeparatesSteps) {
  // Each step every worker writes its slot, waits, and reads all slots: a
  // missing wait would show a slot from the wrong step.
  const std::size_t n = 6, steps = 500;
  std::vector<std::atomic<long>> slot(n);
  std::atomic<int> errors{0};
  dd::run_scoped_workers(n, [&](std::size_t j, dd::WorkerSync& sync) {
    for (long t = 0; t < static_cast<long>(steps); ++t) {
      slot[j].store(t);
      if (!sync.wait()) return;
      for (std::size_t r = 0; r < n; ++r)
        if (slot[r].load() != t) errors.fetch_add(1);
      if (!sync.wait()) return;
    }
  });
  EXPECT_EQ(errors.load(), 0);
}

TEST(ScopedWorkers, SpawnFailureAbortsStartedWorkersAndReports) {
  std::atomic<int> bodies_run{0};
  auto failing_third = [](std::size_t j, std::function<void()> fn) -> std::thread {
    if (j == 2) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(fn));
  };
  try {
    dd::run_scoped_workers(
        4,
        [&](std::size_t, dd::WorkerSync& sync) {
          bodies_run.fetch_add(1);
          sync.wait();  // would hang for ever with only two of four workers
        },
        failing_third);
    FAIL() << "expected an internal failure";
  } catch (const dd::InternalError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("failed to spawn thread: ", 0), 0u) << e.what();
    EXPECT_NE(std::string(e.what()).find("os error 11"), std::string::npos) << e.what();
  }
  EXPECT_EQ(bodies_run.load(), 0);
}

TEST(ScopedWorkers, FailingWorkerReleasesTheOthers) {
  for (std::size_t failing : {0u, 3u}) {
    std::atomic<int> finished{0};
    try {
      dd::run_scoped_workers(4, [&](std::size_t j, dd::WorkerSync& sync) {
        for (int t = 0; t < 100; ++t) {
          if (j == failing && t == 37) throw std::runtime_error("boom");
          if (!sync.wait()) return;
          if (!sync.wait()) return;
        }
        finished.fetch_add(1);
      });
      FAIL() << "expected an internal failure";
    } catch (const dd::InternalError& e) {
      EXPECT_EQ(std::string(e.what()), "a scoped worker thread failed: boom");
    }
    EXPECT_EQ(finished.load(), 0);
  }
}
