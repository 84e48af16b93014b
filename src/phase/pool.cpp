// The data-parallel pool: T - 1 persistent helpers and the calling thread.
// A job is offered to the helpers it needs; each takes it or, if the caller
// got through the work first, finds it withdrawn. Waits spin for a while and
// then sleep on an atomic word. A fork resets the pool in the child.
#include "phase/pool.hpp"

#include <pthread.h>
#include <signal.h>
#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/cpu.hpp"
#include "base/error.hpp"
#include "base/numfmt.hpp"

namespace dd {

std::size_t affinity_cpu_count() {
#if defined(__linux__)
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
#else
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
#endif
}

namespace {

// How long a waiter spins before it sleeps. Waking a sleeper costs tens of
// microseconds, more than a whole step of a mid-sized run, so threads that
// arrive close together must find each other spinning. One whose peers are
// much later (descheduled, on a busy machine) gives its CPU back: spinning
// longer there only takes the CPU from whoever it waits for.
constexpr std::uint64_t kSpinNs = 60'000;

std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// A word to sleep on. Whoever makes a waiter's condition true (a seq_cst
// store) calls notify() after it; notify() makes a system call only when
// someone sleeps, so the spinning common case makes none.
struct alignas(64) Signal {
  std::atomic<std::uint32_t> word{0};
  std::atomic<std::uint32_t> sleepers{0};

  void notify() {
    word.fetch_add(1, std::memory_order_seq_cst);
    if (sleepers.load(std::memory_order_seq_cst) != 0) word.notify_all();
  }
};

// Returns once done() is true. done() is called repeatedly, also after
// sleeping, so it may do work of its own while it waits.
template <class Done>
void await(Signal& s, Done&& done) {
  unsigned spins = 0;
  std::uint64_t deadline = 0;
  while (!done()) {
    cpu_relax();
    // The clock is read only every few dozen relaxes (about a microsecond).
    if ((++spins & 31) != 1) continue;
    const std::uint64_t t = now_ns();
    if (spins == 1) deadline = t + kSpinNs;
    if (t < deadline) continue;
    s.sleepers.fetch_add(1, std::memory_order_seq_cst);
    // Registered before this last look, so a notify() after it wakes us.
    const std::uint32_t seen = s.word.load(std::memory_order_seq_cst);
    if (!done()) s.word.wait(seen, std::memory_order_seq_cst);
    s.sleepers.fetch_sub(1, std::memory_order_seq_cst);
  }
}

// A job: run(ctx, w) for worker w, 0 being the caller.
struct Job {
  void (*run)(void* ctx, std::size_t worker);
  void* ctx;
};

// One helper's mailbox. The offer count is odd while a job waits in `job`;
// the helper takes it, or the caller withdraws it, by moving the count on to
// the next even value, and whoever does so decides.
struct alignas(64) Slot {
  Signal offers;
  const Job* job = nullptr;  // written before the offer
};

thread_local bool t_in_job = false;  // a job started here runs on this thread alone

struct Pool {
  std::size_t size = 1;
  std::vector<Slot*> slots;  // one per helper started, in worker order
  Signal done;
  std::atomic<std::uint32_t> finished{0};  // helpers done with the current job
};

void helper_main(Pool* p, Slot* slot, std::size_t worker) {
  t_in_job = true;
  std::uint32_t seen = 0;
  for (;;) {
    await(slot->offers, [&] { return slot->offers.word.load(std::memory_order_seq_cst) != seen; });
    std::uint32_t offer = slot->offers.word.load(std::memory_order_seq_cst);
    // A failed exchange reloads the count: withdrawn (even), or already the next offer.
    while (offer % 2 == 1) {
      if (slot->offers.word.compare_exchange_strong(offer, offer + 1, std::memory_order_seq_cst)) {
        const Job* job = slot->job;
        job->run(job->ctx, worker);
        p->finished.fetch_add(1, std::memory_order_seq_cst);
        p->done.notify();
        ++offer;
      }
    }
    seen = offer;
  }
}

// Starts one more helper, with every signal blocked from its first
// instruction on (signals stay with the interpreter's threads). Returns the
// failure text, empty on success.
std::string start_helper(Pool& p) {
  auto slot = std::make_unique<Slot>();
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  std::string failure;
  try {
    std::thread(helper_main, &p, slot.get(), p.slots.size() + 1).detach();
  } catch (const std::system_error& e) {
    failure = "failed to spawn thread: " + e.code().message() + " (os error " + fmt_num(e.code().value()) + ")";
  } catch (const std::exception& e) {
    failure = std::string("failed to spawn thread: ") + e.what();
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (failure.empty()) p.slots.push_back(slot.release());  // capacity reserved: no throw
  return failure;
}

// Tops the helpers up to `want` (at most size - 1); the first failure's text,
// or empty.
std::string grow(Pool& p, std::size_t want) {
  while (p.slots.size() < want) {
    std::string failure = start_helper(p);
    if (!failure.empty()) return failure;
  }
  return {};
}

// Guards g_pool and serialises jobs. Held across fork so the child never sees
// a pool mid-job; the child then forgets the parent's pool (its threads do not
// exist there) and builds its own on first use.
std::mutex g_mutex;
Pool* g_pool = nullptr;

void atfork_prepare() { g_mutex.lock(); }
void atfork_parent() { g_mutex.unlock(); }
void atfork_child() {
  g_pool = nullptr;  // leaked on purpose: its threads are gone
  g_mutex.unlock();
}

// Called with g_mutex held. Fewer helpers than asked for only means less
// parallelism here; the runs that need them try again (grow).
Pool& pool_locked() {
  if (g_pool) return *g_pool;
  static const int registered = pthread_atfork(atfork_prepare, atfork_parent, atfork_child);
  (void)registered;
  // Never destroyed: helper threads live until the process ends.
  auto* p = new Pool;
  p->size = affinity_cpu_count();
  p->slots.reserve(p->size - 1);
  (void)grow(*p, p->size - 1);
  g_pool = p;
  return *p;
}

// Runs job on the caller as worker 0 and offers it to helpers 1 .. workers-1
// (g_mutex held, that many helpers started); returns when every thread that
// took it is done.
void dispatch(Pool& p, const Job& job, std::size_t workers) {
  const std::size_t offered = workers - 1;
  p.finished.store(0, std::memory_order_seq_cst);
  for (std::size_t i = 0; i < offered; ++i) {
    p.slots[i]->job = &job;
    p.slots[i]->offers.notify();  // even -> odd
  }
  // Offers nobody has taken yet are withdrawn once the caller is through:
  // the work is done. The job must outlive every thread that took it.
  auto finish = [&] {
    t_in_job = false;
    std::uint32_t taken = 0;
    for (std::size_t i = 0; i < offered; ++i) {
      std::atomic<std::uint32_t>& w = p.slots[i]->offers.word;
      std::uint32_t offer = w.load(std::memory_order_seq_cst);
      if (offer % 2 == 0 || !w.compare_exchange_strong(offer, offer + 1, std::memory_order_seq_cst)) ++taken;
    }
    await(p.done, [&] { return p.finished.load(std::memory_order_seq_cst) == taken; });
  };
  t_in_job = true;
  try {
    job.run(job.ctx, 0);
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

// parallel-for: chunks handed out by a shared counter.
struct ForJob {
  void (*fn)(void*, std::size_t, std::size_t);
  void* ctx;
  std::size_t n, chunk, nchunks;
  std::atomic<std::size_t> next{0};

  static void run(void* c, std::size_t) {
    ForJob& j = *static_cast<ForJob*>(c);
    for (;;) {
      const std::size_t i = j.next.fetch_add(1, std::memory_order_relaxed);
      if (i >= j.nchunks) return;
      const std::size_t b = i * j.chunk;
      const std::size_t e = (j.n - b < j.chunk) ? j.n : b + j.chunk;
      j.fn(j.ctx, b, e);
    }
  }
};

// A chunk's claim count, alone on its line.
struct alignas(64) Claim {
  std::atomic<std::uint64_t> phases{0};  // phases of this chunk handed out so far
};

struct PhaseRun {
  const ChunkPhases& f;
  std::size_t nchunks;
  std::uint64_t phases;
  std::unique_ptr<Claim[]> claims;
  // Chunks swept, counted over all phases, and phases closed.
  alignas(64) std::atomic<std::uint64_t> swept{0};
  alignas(64) std::atomic<std::uint64_t> closed{0};
  Signal progress;  // a phase closed, or a failure
  std::atomic<bool> failed{false};
  std::mutex m;
  std::string failure;  // the first one, guarded by m

  PhaseRun(const ChunkPhases& fn, std::size_t n, std::uint64_t p)
      : f(fn), nchunks(n), phases(p), claims(std::make_unique<Claim[]>(n)) {}

  // Sweeps chunk i in phase p unless someone has claimed it already.
  bool try_sweep(std::size_t i, std::uint64_t p) {
    std::atomic<std::uint64_t>& c = claims[i].phases;
    std::uint64_t expected = p;
    if (c.load(std::memory_order_relaxed) != p || !c.compare_exchange_strong(expected, p + 1, std::memory_order_relaxed))
      return false;
    f.sweep(f.ctx, i, p);
    // The sweeper of a phase's last chunk sees what every sweep of it wrote.
    if (swept.fetch_add(1, std::memory_order_acq_rel) + 1 == (p + 1) * nchunks) {
      f.close(f.ctx, p);
      closed.store(p + 1, std::memory_order_seq_cst);
      progress.notify();
    }
    return true;
  }

  void fail(std::string what) {
    {
      std::lock_guard lk(m);
      if (failure.empty()) failure = std::move(what);
    }
    failed.store(true, std::memory_order_seq_cst);  // every wait, now or later, ends
    progress.notify();
  }

  void work(std::size_t j) {
    try {
      std::uint64_t p = 0;
      while (p < phases) {
        try_sweep(j, p);
        bool stop = false;
        await(progress, [&] {
          if (failed.load(std::memory_order_seq_cst)) return stop = true;
          for (std::size_t k = 1; k < nchunks && closed.load(std::memory_order_seq_cst) <= p; ++k)
            if (try_sweep(j + k < nchunks ? j + k : j + k - nchunks, p)) break;
          return closed.load(std::memory_order_seq_cst) > p;
        });
        if (stop) return;
        // Reading the count is what orders this thread after close(p).
        p = closed.load(std::memory_order_seq_cst);
      }
    } catch (const std::exception& e) {
      fail(std::string("a scoped worker thread failed: ") + e.what());
    } catch (...) {
      fail("a scoped worker thread failed: unknown exception");
    }
  }

  static void run(void* c, std::size_t worker) { static_cast<PhaseRun*>(c)->work(worker); }
};

}  // namespace

std::size_t pool_thread_count() {
  // Inside a job the pool exists, and its caller holds the lock.
  if (t_in_job) return g_pool ? g_pool->size : 1;
  std::lock_guard lk(g_mutex);
  return pool_locked().size;
}

void pool_parallel_for(std::size_t n, std::size_t chunk, void (*fn)(void*, std::size_t, std::size_t), void* ctx) {
  if (n == 0) return;
  if (chunk == 0) chunk = 1;
  ForJob j{fn, ctx, n, chunk, n / chunk + (n % chunk != 0)};
  if (t_in_job) return ForJob::run(&j, 0);
  std::lock_guard lk(g_mutex);
  Pool& p = pool_locked();
  const std::size_t want = std::min(j.nchunks, p.size) - 1;
  (void)grow(p, want);
  dispatch(p, Job{ForJob::run, &j}, std::min(want, p.slots.size()) + 1);
}

void run_chunk_phases(std::size_t nchunks, std::uint64_t phases, const ChunkPhases& f) {
  if (nchunks == 0 || phases == 0) return;
  PhaseRun run(f, nchunks, phases);
  if (t_in_job) {
    run.work(0);
  } else {
    std::unique_lock lk(g_mutex);
    Pool& p = pool_locked();
    const std::size_t workers = std::min(nchunks, p.size);
    // The helpers the pool could not start before are started now, or the run
    // does not begin.
    if (std::string failure = grow(p, workers - 1); !failure.empty()) {
      lk.unlock();
      internal_failure(std::move(failure));
    }
    dispatch(p, Job{PhaseRun::run, &run}, workers);
  }
  if (run.failed.load(std::memory_order_seq_cst)) internal_failure(run.failure);
}

}  // namespace dd
