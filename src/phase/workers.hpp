// Scoped worker threads for the threaded runs: one thread per chunk, a start
// gate opened (or aborted) only after every spawn was tried, and a reusable
// barrier that a failing worker leaves so the others never hang.
#pragma once
#include <atomic>
#include <barrier>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace dd {

class WorkerScope;
class WorkerSync;

using WorkerBody = std::function<void(std::size_t worker, WorkerSync& sync)>;
// Starts a thread running the given function; throws std::system_error when
// it cannot. Replaceable for tests.
using ThreadSpawner = std::function<std::thread(std::size_t worker, std::function<void()> fn)>;

// Runs body(j, sync) on n new threads, started in order j = 0 .. n-1, and
// waits for all of them. A thread that cannot be started, or a worker that
// throws, ends the call with dd::internal_failure ("failed to spawn thread:
// ..." or "a scoped worker thread failed: ...") after every started thread
// has ended.
void run_scoped_workers(std::size_t n, const WorkerBody& body);
void run_scoped_workers(std::size_t n, const WorkerBody& body, const ThreadSpawner& spawn);

// A worker's handle on the shared barrier.
class WorkerSync {
 public:
  // Waits for every worker. False when some worker failed: return at once.
  bool wait();

 private:
  friend void run_scoped_workers(std::size_t, const WorkerBody&, const ThreadSpawner&);
  explicit WorkerSync(WorkerScope& s) : scope_(s) {}
  WorkerScope& scope_;
  bool dropped_ = false;
  std::uint64_t waits_ = 0;
};

class WorkerScope {
 public:
  explicit WorkerScope(std::size_t n) : n_(n), barrier_(static_cast<std::ptrdiff_t>(n)) {}

 private:
  friend class WorkerSync;
  friend void run_scoped_workers(std::size_t, const WorkerBody&, const ThreadSpawner&);
  std::size_t n_;
  std::barrier<> barrier_;
  // Arrivals counted over all waits, only to spin briefly before the barrier
  // so that workers arriving close together need no sleep and wake-up.
  alignas(64) std::atomic<std::uint64_t> arrivals_{0};
  alignas(64) std::atomic<bool> failed_{false};
  std::mutex m_;
  std::string failure_;  // first worker failure, guarded by m_
};

}  // namespace dd
