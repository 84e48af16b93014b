// ChaCha12 throughput at every vector tier: the keystream in the 64-block
// batches the Petri-net sampler draws, and 64-bit draws from a generator,
// which refills four blocks at a time.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "math/random.hpp"
#include "tiers.hpp"

namespace {

const dd_bench::TierRegistration keystream("chacha12_keystream", [](benchmark::State& state) {
  const auto blocks = static_cast<std::size_t>(state.range(0));
  const auto key = dd::expand_seed_u64(42);
  std::vector<std::uint32_t> out(16 * blocks);
  std::uint64_t counter = 0;
  for (auto _ : state) {
    dd::chacha12_keystream(key, counter, 0, out.data(), blocks);
    counter += blocks;
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(64 * blocks));
}, [](benchmark::internal::Benchmark* b) { b->Arg(64)->Arg(1024); }, dd::CpuTier::avx512);

const dd_bench::TierRegistration draws("chacha12_rng_draws", [](benchmark::State& state) {
  auto rng = dd::ChaCha12Rng::from_seed_u64(42);
  std::uint64_t sum = 0;
  for (auto _ : state) {
    for (int i = 0; i < 4096; ++i) sum += rng.next_u64();
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * 4096 * 8);
}, {}, dd::CpuTier::avx512);

}  // namespace

BENCHMARK_MAIN();
