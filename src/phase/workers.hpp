// Scoped worker threads for the threaded runs: one thread per chunk, a start
// gate opened (or aborted) only after every spawn was tried, and waits (a
// reusable barrier, or a wait for a condition the workers make true) that a
// failing worker ends for everyone, so nobody hangs.
#pragma once
#include <atomic>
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

// A threaded run as phases over fixed chunks, on one scoped worker per chunk
// (run_scoped_workers, with its failures). In every phase each chunk is swept
// exactly once, by sweep(chunk, phase); when all are done, whoever swept the
// last one calls close(phase), and only then does the next phase open. So
// close() sees everything the phase's sweeps wrote, and the next sweeps see
// everything close() wrote.
//
// Worker j sweeps chunk j first. Then, until the phase closes, it sweeps any
// chunk of the phase that nobody has claimed yet: a worker that was
// descheduled or slow to wake does not hold the run up, and one that falls
// behind skips to the open phase. Which thread sweeps a chunk must not matter
// to the results: sweeps read and write only their chunk's data and what the
// last close() left.
struct ChunkPhases {
  void (*sweep)(void* ctx, std::size_t chunk, std::uint64_t phase);
  void (*close)(void* ctx, std::uint64_t phase);
  void* ctx;
};
void run_chunk_phases(std::size_t nchunks, std::uint64_t phases, const ChunkPhases& f);

template <class Sweep, class Close>
void run_chunk_phases(std::size_t nchunks, std::uint64_t phases, Sweep& sweep, Close& close) {
  struct Both {
    Sweep& s;
    Close& c;
  } both{sweep, close};
  run_chunk_phases(nchunks, phases,
                   ChunkPhases{[](void* x, std::size_t i, std::uint64_t p) { static_cast<Both*>(x)->s(i, p); },
                               [](void* x, std::uint64_t p) { static_cast<Both*>(x)->c(p); }, &both});
}

// A worker's handle on the scope's waits. A waiter spins for a while, then
// sleeps until notified.
class WorkerSync {
 public:
  // Barrier: waits for every worker. False when some worker failed: return at once.
  bool wait();

  // Waits until done() returns true; false (at once) when some worker failed.
  // done() is called repeatedly, also after sleeping, so it may do work of
  // its own while it waits. Whoever makes the condition true (seq_cst store)
  // calls notify() after it, or a sleeping waiter may miss it.
  template <class F>
  bool await(F&& done);
  void notify();

 private:
  friend class WorkerScope;
  friend void run_scoped_workers(std::size_t, const WorkerBody&, const ThreadSpawner&);
  explicit WorkerSync(WorkerScope& s) : scope_(s) {}
  bool failed() const;
  // False once this wait has spun long enough and should sleep instead.
  bool spin(unsigned& spins, std::uint64_t& deadline_ns);
  // Sleeps until the next notification, unless done() turns true first.
  template <class F>
  void sleep(F& done);
  std::uint32_t register_sleeper();
  void sleep_on(std::uint32_t seen);
  WorkerScope& scope_;
};

class WorkerScope {
 public:
  explicit WorkerScope(std::size_t n) : n_(static_cast<std::uint32_t>(n)) {}

 private:
  friend class WorkerSync;
  friend void run_scoped_workers(std::size_t, const WorkerBody&, const ThreadSpawner&);
  void fail(std::string what);

  const std::uint32_t n_;
  // The barrier: arrivals of the current phase (the line every worker
  // writes), and the phase count its waiters poll.
  alignas(64) std::atomic<std::uint32_t> arrived_{0};
  alignas(64) std::atomic<std::uint32_t> phase_{0};
  std::atomic<bool> failed_{false};
  // Sleepers wait on the notification count; notify() makes a system call
  // only when someone sleeps, so the spinning common case makes none.
  alignas(64) std::atomic<std::uint32_t> notified_{0};
  std::atomic<std::uint32_t> sleepers_{0};
  alignas(64) std::mutex m_;
  std::string failure_;  // first worker failure, guarded by m_
};

template <class F>
void WorkerSync::sleep(F& done) {
  const std::uint32_t seen = register_sleeper();
  // Registered before this last look, so a notify() after it wakes us.
  if (!failed() && !done()) sleep_on(seen);
  scope_.sleepers_.fetch_sub(1, std::memory_order_seq_cst);
}

template <class F>
bool WorkerSync::await(F&& done) {
  unsigned spins = 0;
  std::uint64_t deadline = 0;
  for (;;) {
    if (failed()) return false;
    if (done()) return true;
    if (!spin(spins, deadline)) sleep(done);
  }
}

}  // namespace dd
