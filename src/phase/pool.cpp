// Data-parallel pool: T - 1 helper threads plus the caller work a shared chunk
// counter. Jobs are serialised; a fork resets the pool in the child.
#include "phase/pool.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace dd {

std::size_t affinity_cpu_count() {
  for (std::size_t ncpu = 1024; ncpu <= (std::size_t{1} << 20); ncpu *= 4) {
    cpu_set_t* set = CPU_ALLOC(ncpu);
    if (!set) return 1;
    const std::size_t size = CPU_ALLOC_SIZE(ncpu);
    CPU_ZERO_S(size, set);
    if (sched_getaffinity(0, size, set) == 0) {
      const int count = CPU_COUNT_S(size, set);
      CPU_FREE(set);
      return count > 0 ? static_cast<std::size_t>(count) : 1;
    }
    CPU_FREE(set);
    if (errno != EINVAL) break;  // EINVAL: the kernel's mask is larger, retry
  }
  return 1;
}

// Signals stay with the interpreter's threads.
void block_signals() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

namespace {

struct Job {
  void (*fn)(void*, std::size_t, std::size_t);
  void* ctx;
  std::size_t n, chunk, nchunks;
  std::atomic<std::size_t> next{0};
  std::size_t users = 0;  // helpers inside the job; guarded by Pool::m
};

void run_chunks(Job& j) {
  for (;;) {
    const std::size_t i = j.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= j.nchunks) return;
    const std::size_t b = i * j.chunk;
    const std::size_t e = (j.n - b < j.chunk) ? j.n : b + j.chunk;
    j.fn(j.ctx, b, e);
  }
}

struct Pool {
  std::size_t size = 1;
  std::mutex m;
  std::condition_variable work_cv, done_cv;
  std::uint64_t generation = 0;
  Job* job = nullptr;
  std::vector<std::thread> helpers;

  void helper_loop() {
    block_signals();
    std::uint64_t seen = 0;
    std::unique_lock lk(m);
    for (;;) {
      work_cv.wait(lk, [&] { return generation != seen; });
      seen = generation;
      Job* j = job;
      if (!j) continue;
      ++j->users;
      lk.unlock();
      run_chunks(*j);
      lk.lock();
      if (--j->users == 0) done_cv.notify_all();
    }
  }
};

// Guards g_pool and serialises jobs. Held across fork so the child never sees
// a pool mid-job; the child then forgets the parent's pool (its threads do not
// exist there) and builds its own on first use.
std::mutex g_mutex;
Pool* g_pool = nullptr;

void atfork_prepare() { g_mutex.lock(); }
void atfork_parent() { g_mutex.unlock(); }
void atfork_child() {
  g_pool = nullptr;  // leaked on purpose: its threads are gone, its locks unusable
  g_mutex.unlock();
}

// Called with g_mutex held.
Pool& pool_locked() {
  if (g_pool) return *g_pool;
  static const int registered = pthread_atfork(atfork_prepare, atfork_parent, atfork_child);
  (void)registered;
  // Never destroyed: helper threads live until the process ends.
  Pool* p = new Pool;
  p->size = affinity_cpu_count();
  try {
    p->helpers.reserve(p->size - 1);
    for (std::size_t i = 1; i < p->size; ++i) p->helpers.emplace_back([p] { p->helper_loop(); });
  } catch (const std::system_error&) {
    // Fewer helpers only means less parallelism: the caller works every chunk
    // that no helper takes, and results do not depend on who computes a chunk.
  }
  for (auto& t : p->helpers) t.detach();
  g_pool = p;
  return *p;
}

}  // namespace

std::size_t pool_thread_count() {
  std::lock_guard lk(g_mutex);
  return pool_locked().size;
}

void pool_parallel_for(std::size_t n, std::size_t chunk, void (*fn)(void*, std::size_t, std::size_t), void* ctx) {
  if (n == 0) return;
  if (chunk == 0) chunk = 1;
  std::lock_guard submit(g_mutex);
  Pool& p = pool_locked();
  Job j;
  j.fn = fn;
  j.ctx = ctx;
  j.n = n;
  j.chunk = chunk;
  j.nchunks = n / chunk + (n % chunk != 0);
  if (j.nchunks > 1 && !p.helpers.empty()) {
    {
      std::lock_guard lk(p.m);
      p.job = &j;
      ++p.generation;
    }
    p.work_cv.notify_all();
  }
  run_chunks(j);
  std::unique_lock lk(p.m);
  p.job = nullptr;
  p.done_cv.wait(lk, [&] { return j.users == 0; });
}

}  // namespace dd
