// The data-parallel pool: every chunk exactly once, a pool that works again
// after fork, chunk phases that close in order on the pool's own threads
// while idle ones take unclaimed chunks, and failures that end a run without
// leaving any thread stuck waiting.
#include <gtest/gtest.h>

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "phase/pool.hpp"

namespace {

// The cross-built tests run under qemu-user, which cannot fork a process that
// has threads (the child aborts inside the emulator); the toolchain says so.
bool forking_unsupported() { return std::getenv("DD_TEST_EMULATOR") != nullptr; }

// Runs body in a forked child; its exit code is the verdict (0: pass).
int in_child(int (*body)()) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::size_t threads_of_this_process() {
  std::size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

long vm_size_kib() {
  long kib = 0;
  std::ifstream status("/proc/self/status");
  for (std::string key; status >> key;)
    if (key == "VmSize:") status >> kib;
  return kib;
}

void busy_for(std::chrono::microseconds t) {
  const auto end = std::chrono::steady_clock::now() + t;
  while (std::chrono::steady_clock::now() < end) {
  }
}

}  // namespace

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
  if (forking_unsupported()) GTEST_SKIP() << "the emulator cannot fork a process with threads";
  std::atomic<long> warm{0};
  dd::pool_parallel_for(10000, 100, [&](std::size_t b, std::size_t e) { warm.fetch_add(static_cast<long>(e - b)); });
  auto sweep = [](std::size_t, std::uint64_t) {};
  auto close = [](std::uint64_t) {};
  dd::run_chunk_phases(dd::pool_thread_count(), 10, sweep, close);
  // The parent's helper threads do not exist in the child; its jobs must still finish.
  EXPECT_EQ(in_child([] {
              std::atomic<long> sum{0};
              dd::pool_parallel_for(100000, 100,
                                    [&](std::size_t b, std::size_t e) { sum.fetch_add(static_cast<long>(e - b)); });
              std::atomic<long> swept{0};
              auto count = [&](std::size_t, std::uint64_t) { swept.fetch_add(1); };
              auto none = [](std::uint64_t) {};
              dd::run_chunk_phases(dd::pool_thread_count(), 50, count, none);
              const long T = static_cast<long>(dd::pool_thread_count());
              return sum.load() == 100000 && swept.load() == 50 * T ? 0 : 1;
            }),
            0);
}

TEST(Pool, RunThatCannotStartItsHelpersFailsAndALaterOneStartsThem) {
  if (forking_unsupported()) GTEST_SKIP() << "the emulator cannot fork a process with threads";
  if (dd::affinity_cpu_count() < 2) GTEST_SKIP() << "needs at least two CPUs";
  // In a child, whose pool is created only now: under an address-space limit
  // that leaves no room for a thread stack, no helper starts. A loop still
  // completes on the caller; a run refuses to begin. With the limit lifted,
  // the next run starts the helper it lacks.
  const int verdict = in_child([] {
    // The C library keeps the stacks of the parent's threads for reuse, and a
    // thread started on one maps no stack. Park threads on them before the
    // limit, until one maps a stack of its own: under the limit every new
    // thread then fails in pthread_create. (Parking them under the limit
    // instead starts threads that AddressSanitizer cannot give the alternate
    // signal stack it maps in each, and it aborts the child.) Each parked
    // thread is running, its start-up mappings made, before the next.
    struct Parked {
      std::atomic<bool> release{false};
      std::atomic<std::size_t> running{0};
      std::vector<std::thread> threads;
      void free() {
        release.store(true);
        release.notify_all();
        for (auto& t : threads)
          if (t.joinable()) t.join();
      }
      ~Parked() { free(); }  // also on an early verdict
    } parked;
    for (long before = vm_size_kib(); parked.threads.size() < 1000;) {
      parked.threads.emplace_back([&parked] {
        parked.running.fetch_add(1);
        parked.running.notify_all();
        parked.release.wait(false);
      });
      for (std::size_t n = parked.running.load(); n != parked.threads.size(); n = parked.running.load())
        parked.running.wait(n);
      const long after = vm_size_kib();
      if (after - before >= 1024) break;  // a stack of its own
      before = after;
    }
    rlimit old{};
    getrlimit(RLIMIT_AS, &old);
    const long vm_kib = vm_size_kib();
    rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(vm_kib + 1024) * 1024;
    if (vm_kib == 0 || setrlimit(RLIMIT_AS, &tight) != 0) return 10;
    try {
      std::thread([] {}).join();
      return 16;  // a thread still starts: the limit proves nothing
    } catch (const std::system_error&) {
    }
    std::atomic<long> sum{0};
    dd::pool_parallel_for(1000, 10, [&](std::size_t b, std::size_t e) { sum.fetch_add(static_cast<long>(e - b)); });
    if (sum.load() != 1000) return 11;
    std::atomic<int> swept{0};
    auto count = [&](std::size_t, std::uint64_t) { swept.fetch_add(1); };
    auto none = [](std::uint64_t) {};
    std::string what;
    try {
      dd::run_chunk_phases(2, 5, count, none);
    } catch (const dd::InternalError& e) {
      what = e.what();
    }
    if (what.rfind("failed to spawn thread: ", 0) != 0 || what.find(" (os error ") == std::string::npos) return 12;
    if (swept.load() != 0) return 13;
    parked.free();
    setrlimit(RLIMIT_AS, &old);
    const std::size_t before = threads_of_this_process();
    dd::run_chunk_phases(2, 5, count, none);
    if (swept.load() != 10) return 14;
    return threads_of_this_process() == before + 1 ? 0 : 15;
  });
  EXPECT_EQ(verdict, 0);
}

TEST(Pool, HelpersBlockEverySignal) {
  const std::size_t T = dd::pool_thread_count();
  if (T < 2) GTEST_SKIP() << "needs at least two CPUs";
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<int> helper_sweeps{0}, unblocked{0};
  auto sweep = [&](std::size_t, std::uint64_t) {
    busy_for(std::chrono::microseconds(100));  // long enough for the helpers to join in
    if (std::this_thread::get_id() == caller) return;
    helper_sweeps.fetch_add(1);
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGCHLD, SIGPIPE, SIGWINCH})
      if (!sigismember(&mask, sig)) unblocked.fetch_add(1);
  };
  auto close = [](std::uint64_t) {};
  dd::run_chunk_phases(T, 20, sweep, close);
  EXPECT_GT(helper_sweeps.load(), 0);
  EXPECT_EQ(unblocked.load(), 0);
  sigset_t mine;
  pthread_sigmask(SIG_BLOCK, nullptr, &mine);
  EXPECT_FALSE(sigismember(&mine, SIGINT)) << "the caller keeps its own mask";
}

TEST(Pool, JobStartedInsideAJobRunsOnThatThread) {
  std::atomic<long> inner{0}, foreign{0};
  auto nested = [&](std::size_t, std::size_t) {
    const std::thread::id me = std::this_thread::get_id();
    dd::pool_parallel_for(100, 7, [&](std::size_t b, std::size_t e) {
      inner.fetch_add(static_cast<long>(e - b));
      if (std::this_thread::get_id() != me) foreign.fetch_add(1);
    });
  };
  dd::pool_parallel_for(4096, 512, nested);
  EXPECT_EQ(inner.load(), 8 * 100);
  std::atomic<long> swept_inside{0}, wrong_size{0};
  auto sweep = [&](std::size_t, std::uint64_t) {
    if (dd::pool_thread_count() != dd::affinity_cpu_count()) wrong_size.fetch_add(1);
    auto count = [&](std::size_t, std::uint64_t) { swept_inside.fetch_add(1); };
    auto none = [](std::uint64_t) {};
    dd::run_chunk_phases(3, 4, count, none);
  };
  auto close = [](std::uint64_t) {};
  dd::run_chunk_phases(2, 2, sweep, close);
  EXPECT_EQ(swept_inside.load(), 2 * 2 * 3 * 4);
  EXPECT_EQ(foreign.load(), 0);
  EXPECT_EQ(wrong_size.load(), 0);
}

TEST(ChunkPhases, RunsOnThePoolsThreadsWithoutStartingNewOnes) {
  const std::size_t T = dd::pool_thread_count();
  if (T < 2) GTEST_SKIP() << "needs at least two CPUs";
  auto warm_sweep = [](std::size_t, std::uint64_t) {};
  auto close = [](std::uint64_t) {};
  dd::run_chunk_phases(T, 1, warm_sweep, close);
  const std::size_t threads = threads_of_this_process();
  std::mutex m;
  std::vector<pid_t> tids;
  auto sweep = [&](std::size_t, std::uint64_t) {
    busy_for(std::chrono::microseconds(20));
    std::lock_guard lk(m);
    tids.push_back(gettid());
  };
  for (int run = 0; run < 30; ++run) dd::run_chunk_phases(T, 10, sweep, close);
  std::sort(tids.begin(), tids.end());
  tids.erase(std::unique(tids.begin(), tids.end()), tids.end());
  EXPECT_GE(tids.size(), 2u) << "the helpers took part";
  EXPECT_LE(tids.size(), T) << "every run's sweeps come from the same T threads";
  EXPECT_EQ(threads_of_this_process(), threads);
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
