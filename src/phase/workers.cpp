// Scoped worker threads with a start gate, spin-then-sleep waits, and chunk phases.
#include "phase/workers.hpp"

#include <immintrin.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <exception>
#include <memory>
#include <system_error>
#include <vector>

#include "base/error.hpp"
#include "base/numfmt.hpp"
#include "phase/pool.hpp"

namespace dd {

namespace {

long futex(std::atomic<std::uint32_t>* word, int op, std::uint32_t val) {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), op, val, nullptr, nullptr, 0);
}

std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// How long a waiter spins before it sleeps. Waking a sleeper costs tens of
// microseconds, more than a whole step of a mid-sized run, so workers that
// arrive close together must find each other spinning. One whose peers are
// much later (descheduled, on a busy machine) gives its CPU back: spinning
// longer there only takes the CPU from whoever it waits for.
constexpr std::uint64_t kSpinNs = 60'000;

}  // namespace

bool WorkerSync::failed() const { return scope_.failed_.load(std::memory_order_seq_cst); }

bool WorkerSync::spin(unsigned& spins, std::uint64_t& deadline_ns) {
  _mm_pause();
  // The clock is read only every few dozen pauses (about a microsecond).
  if ((++spins & 31) != 1) return true;
  const std::uint64_t t = now_ns();
  if (spins == 1) deadline_ns = t + kSpinNs;
  return t < deadline_ns;
}

std::uint32_t WorkerSync::register_sleeper() {
  scope_.sleepers_.fetch_add(1, std::memory_order_seq_cst);
  return scope_.notified_.load(std::memory_order_seq_cst);
}

void WorkerSync::sleep_on(std::uint32_t seen) { futex(&scope_.notified_, FUTEX_WAIT_PRIVATE, seen); }

void WorkerSync::notify() {
  scope_.notified_.fetch_add(1, std::memory_order_seq_cst);
  if (scope_.sleepers_.load(std::memory_order_seq_cst) != 0)
    futex(&scope_.notified_, FUTEX_WAKE_PRIVATE, INT32_MAX);
}

bool WorkerSync::wait() {
  WorkerScope& s = scope_;
  // The phase is read before arriving, so it cannot move on without us.
  const std::uint32_t phase = s.phase_.load(std::memory_order_seq_cst);
  if (failed()) return false;
  if (s.arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == s.n_) {
    // Last one in: reset for the next phase, then open. Nobody arrives for
    // the next phase before seeing this one open.
    s.arrived_.store(0, std::memory_order_relaxed);
    s.phase_.store(phase + 1, std::memory_order_seq_cst);
    notify();
    return !failed();
  }
  return await([&] { return s.phase_.load(std::memory_order_seq_cst) != phase; });
}

void WorkerScope::fail(std::string what) {
  {
    std::lock_guard lk(m_);
    if (failure_.empty()) failure_ = std::move(what);
  }
  // Every wait, now or later, returns false.
  failed_.store(true, std::memory_order_seq_cst);
  WorkerSync(*this).notify();
}

namespace {

// The gate the workers wait on before touching anything shared.
struct StartGate {
  std::mutex m;
  std::condition_variable cv;
  enum { Closed, Open, Aborted } state = Closed;

  void set(bool open) {
    {
      std::lock_guard lk(m);
      state = open ? Open : Aborted;
    }
    cv.notify_all();
  }
  bool pass() {
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return state != Closed; });
    return state == Open;
  }
};

std::thread default_spawn(std::size_t, std::function<void()> fn) { return std::thread(std::move(fn)); }

}  // namespace

void run_scoped_workers(std::size_t n, const WorkerBody& body) { run_scoped_workers(n, body, default_spawn); }

void run_scoped_workers(std::size_t n, const WorkerBody& body, const ThreadSpawner& spawn) {
  if (n == 0) return;
  WorkerScope scope(n);
  StartGate gate;
  std::vector<std::thread> threads;
  threads.reserve(n);
  std::string spawn_failure;
  for (std::size_t j = 0; j < n; ++j) {
    try {
      threads.push_back(spawn(j, [&scope, &gate, &body, j] {
        block_signals();
        if (!gate.pass()) return;
        WorkerSync sync(scope);
        try {
          body(j, sync);
        } catch (...) {
          std::string what = "unknown exception";
          try {
            throw;
          } catch (const std::exception& e) {
            what = e.what();
          } catch (...) {
          }
          scope.fail("a scoped worker thread failed: " + what);
        }
      }));
    } catch (const std::system_error& e) {
      spawn_failure = "failed to spawn thread: " + e.code().message() + " (os error " + fmt_num(e.code().value()) + ")";
      break;
    } catch (const std::exception& e) {
      spawn_failure = std::string("failed to spawn thread: ") + e.what();
      break;
    }
  }
  // Every spawn has been tried: let the workers run, or send them home.
  gate.set(spawn_failure.empty());
  for (auto& t : threads) t.join();
  if (!spawn_failure.empty()) internal_failure(spawn_failure);
  if (scope.failed_.load(std::memory_order_acquire)) internal_failure(scope.failure_);
}

namespace {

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

  // Sweeps chunk i in phase p unless someone has claimed it already.
  bool try_sweep(std::size_t i, std::uint64_t p, WorkerSync& sync) {
    std::atomic<std::uint64_t>& c = claims[i].phases;
    std::uint64_t expected = p;
    if (c.load(std::memory_order_relaxed) != p || !c.compare_exchange_strong(expected, p + 1, std::memory_order_relaxed))
      return false;
    f.sweep(f.ctx, i, p);
    // The sweeper of a phase's last chunk sees what every sweep of it wrote.
    if (swept.fetch_add(1, std::memory_order_acq_rel) + 1 == (p + 1) * nchunks) {
      f.close(f.ctx, p);
      closed.store(p + 1, std::memory_order_seq_cst);
      sync.notify();
    }
    return true;
  }

  void worker(std::size_t j, WorkerSync& sync) {
    std::uint64_t p = 0;
    while (p < phases) {
      try_sweep(j, p, sync);
      const bool ok = sync.await([&] {
        for (std::size_t k = 1; k < nchunks && closed.load(std::memory_order_seq_cst) <= p; ++k)
          if (try_sweep(j + k < nchunks ? j + k : j + k - nchunks, p, sync)) break;
        return closed.load(std::memory_order_seq_cst) > p;
      });
      if (!ok) return;
      // Reading the count is what orders this worker after close(p).
      p = closed.load(std::memory_order_seq_cst);
    }
  }
};

}  // namespace

void run_chunk_phases(std::size_t nchunks, std::uint64_t phases, const ChunkPhases& f) {
  if (nchunks == 0 || phases == 0) return;
  PhaseRun run{f, nchunks, phases, std::make_unique<Claim[]>(nchunks)};
  run_scoped_workers(nchunks, [&run](std::size_t j, WorkerSync& sync) { run.worker(j, sync); });
}

}  // namespace dd
