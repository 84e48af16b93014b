// The process-wide data-parallel pool: persistent helper threads that share
// work with the calling thread, either as chunked loops or as runs of chunk
// phases. A general tool; it sits here because the phase-oscillator models
// are its only users. Sized by the CPUs this process may run on; rebuilt
// lazily in a forked child. Jobs are serialised: one runs at a time, and a
// job started from inside a job runs on its caller alone.
#pragma once
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace dd {

// T: the CPUs in this process's affinity mask (at least 1), read when the pool
// is created. The first call creates the pool and starts its T - 1 helpers
// (as many as the system lets it).
std::size_t pool_thread_count();

// Runs fn(ctx, begin, end) for the chunks [i*chunk, min((i+1)*chunk, n)),
// spread over the caller and the pool's helpers; each chunk is handled by one
// thread. Returns when every chunk is done. fn must not throw.
void pool_parallel_for(std::size_t n, std::size_t chunk, void (*fn)(void*, std::size_t, std::size_t), void* ctx);

template <class F>
void pool_parallel_for(std::size_t n, std::size_t chunk, F&& f) {
  using Fn = std::remove_reference_t<F>;
  pool_parallel_for(
      n, chunk, [](void* c, std::size_t b, std::size_t e) { (*static_cast<Fn*>(c))(b, e); },
      const_cast<void*>(static_cast<const void*>(&f)));
}

// A run of phases over fixed chunks, on the caller and min(nchunks, T) - 1 of
// the pool's helpers. In every phase each chunk is swept exactly once, by
// sweep(chunk, phase); when all are done, whoever swept the last one calls
// close(phase), and only then does the next phase open. So close() sees
// everything the phase's sweeps wrote, and the next sweeps see everything
// close() wrote.
//
// Worker j sweeps chunk j first. Then, until the phase closes, it sweeps any
// chunk of the phase that nobody has claimed yet: a thread that was
// descheduled or slow to wake does not hold the run up, and one that falls
// behind skips to the open phase. Which thread sweeps a chunk must not matter
// to the results: sweeps read and write only their chunk's data and what the
// last close() left.
//
// Failures end the call with dd::internal_failure once every helper of the
// run is idle again: "failed to spawn thread: <reason> (os error N)" when the
// pool lacks helpers and cannot start them (nothing has run then; a later run
// tries again), "a scoped worker thread failed: <what>" when a sweep or close
// throws (the others stop at their next wait).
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

// CPUs in the affinity mask of the calling process (at least 1).
std::size_t affinity_cpu_count();

}  // namespace dd
