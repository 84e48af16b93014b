// The process-wide data-parallel pool: persistent helper threads that share
// chunked loops with the calling thread. Sized by the CPUs this process may
// run on; rebuilt lazily in a forked child.
#pragma once
#include <cstddef>

namespace dd {

// T: the CPUs in this process's affinity mask (at least 1), read when the pool
// is created. The first call creates the pool.
std::size_t pool_thread_count();

// Runs fn(ctx, begin, end) for the chunks [i*chunk, min((i+1)*chunk, n)),
// spread over the pool's threads; each chunk is handled by one thread.
// Returns when every chunk is done. fn must not throw.
void pool_parallel_for(std::size_t n, std::size_t chunk, void (*fn)(void*, std::size_t, std::size_t), void* ctx);

template <class F>
void pool_parallel_for(std::size_t n, std::size_t chunk, F&& f) {
  pool_parallel_for(
      n, chunk, [](void* c, std::size_t b, std::size_t e) { (*static_cast<F*>(c))(b, e); },
      static_cast<void*>(&f));
}

// CPUs in the affinity mask of the calling process (at least 1).
std::size_t affinity_cpu_count();

// Blocks every signal in the calling (worker) thread.
void block_signals();

}  // namespace dd
