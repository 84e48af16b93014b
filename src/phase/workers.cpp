// Scoped worker threads with a start gate and a leavable barrier.
#include "phase/workers.hpp"

#include <immintrin.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <system_error>
#include <vector>

#include "base/error.hpp"
#include "base/numfmt.hpp"
#include "phase/pool.hpp"

namespace dd {

bool WorkerSync::wait() {
  if (dropped_) return false;
  // Spin for up to 100 microseconds while the others arrive: waking a thread
  // that went to sleep in the barrier costs more than a whole step of a
  // mid-sized run. The barrier below still does the synchronisation.
  const std::uint64_t target = ++waits_ * scope_.n_;
  if (scope_.arrivals_.fetch_add(1, std::memory_order_acq_rel) + 1 < target) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
    for (unsigned i = 1; scope_.arrivals_.load(std::memory_order_acquire) < target; ++i) {
      _mm_pause();
      if ((i & 63) == 0 && std::chrono::steady_clock::now() > deadline) break;
    }
  }
  scope_.barrier_.arrive_and_wait();
  if (scope_.failed_.load(std::memory_order_acquire)) {
    // Leave the barrier so the remaining workers can pass it too.
    dropped_ = true;
    scope_.barrier_.arrive_and_drop();
    return false;
  }
  return true;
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
          {
            std::lock_guard lk(scope.m_);
            if (scope.failure_.empty()) scope.failure_ = "a scoped worker thread failed: " + what;
          }
          scope.failed_.store(true, std::memory_order_release);
          if (!sync.dropped_) scope.barrier_.arrive_and_drop();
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

}  // namespace dd
