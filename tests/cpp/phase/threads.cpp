// The data-parallel pool and the scoped workers: every chunk exactly once,
// a pool that works again after fork, chunk phases that close in order while
// idle workers take unclaimed chunks, and failures that end a run without
// leaving any worker stuck waiting.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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

TEST(ChunkPhases, EveryChunkOncePerPhaseAndEachPhaseClosedBeforeTheNext) {
  const std::size_t n = 6;
  const std::uint64_t phases = 600;
  std::vector<std::atomic<std::uint64_t>> swept(n);  // phases of each chunk done
  std::atomic<std::uint64_t> closed{0};
  std::atomic<int> errors{0};
  std::vector<long> value(n, 0);  // plain data: ordered by the phases alone
  std::vector<long> totals;
  auto sweep = [&](std::size_t i, std::uint64_t p) {
    if (swept[i].load() != p || closed.load() != p) errors.fetch_add(1);
    value[i] += static_cast<long>(i + 1);
    // Now and then a slow chunk, long enough for the others to fall asleep
    // and come back late, so that chunks change hands.
    if (p % 40 == 0 && i == (p / 40) % n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    swept[i].store(p + 1);
  };
  auto close = [&](std::uint64_t p) {
    for (std::size_t i = 0; i < n; ++i)
      if (swept[i].load() != p + 1) errors.fetch_add(1);
    if (closed.load() != p) errors.fetch_add(1);
    long total = 0;
    for (long v : value) total += v;
    totals.push_back(total);
    closed.store(p + 1);
  };
  dd::run_chunk_phases(n, phases, sweep, close);
  EXPECT_EQ(errors.load(), 0);
  ASSERT_EQ(totals.size(), phases);
  for (std::uint64_t p = 0; p < phases; ++p) ASSERT_EQ(totals[p], static_cast<long>((p + 1) * n * (n + 1) / 2)) << p;
}

TEST(ChunkPhases, WaitingWorkerSweepsChunksNobodyHasClaimed) {
  if (dd::affinity_cpu_count() < 2) GTEST_SKIP() << "needs at least two CPUs";
  // Phase 0 has one slow chunk: the other workers fall asleep. The worker that
  // closes it finds phase 1's other chunks unclaimed while they wake up.
  const std::size_t n = 4;
  bool taken = false;
  for (int attempt = 0; attempt < 20 && !taken; ++attempt) {
    std::vector<std::thread::id> who(2 * n);
    auto sweep = [&](std::size_t i, std::uint64_t p) {
      if (p == 0 && i == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      who[p * n + i] = std::this_thread::get_id();
    };
    auto close = [](std::uint64_t) {};
    dd::run_chunk_phases(n, 2, sweep, close);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t k = i + 1; k < n; ++k) taken = taken || who[n + i] == who[n + k];
  }
  EXPECT_TRUE(taken);
}

TEST(ChunkPhases, FailingSweepEndsTheRunForEveryWorker) {
  for (std::size_t failing : {0u, 3u}) {
    std::atomic<std::uint64_t> last_phase{0};
    auto sweep = [&](std::size_t i, std::uint64_t p) {
      if (i == failing && p == 37) throw std::runtime_error("boom");
      last_phase.store(p);
    };
    auto close = [](std::uint64_t) {};
    try {
      dd::run_chunk_phases(4, 100, sweep, close);
      FAIL() << "expected an internal failure";
    } catch (const dd::InternalError& e) {
      EXPECT_EQ(std::string(e.what()), "a scoped worker thread failed: boom");
    }
    EXPECT_LE(last_phase.load(), 37u);
  }
}
