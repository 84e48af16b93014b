// The Chang-Hinton diffusivity profile at each vector tier (its own passes
// and the batched logarithms and powers alike), on the profile the transport
// benchmark uses.
#include <benchmark/benchmark.h>

#include <vector>

#include "tiers.hpp"
#include "transport/neoclassical.hpp"

namespace {

void profile(benchmark::State& st) {
  const auto n = static_cast<std::size_t>(st.range(0));
  std::vector<double> rho(n), t(n), ne(n), q(n);
  for (std::size_t i = 0; i < n; ++i) {
    rho[i] = 0.01 + 0.99 * static_cast<double>(i) / static_cast<double>(n - 1);
    const double s = rho[i] * rho[i];
    t[i] = 10.0 * (1.0 - s) + 0.2;
    ne[i] = 8.0 * (1.0 - s) + 0.5;
    q[i] = 1.0 + 2.0 * s;
  }
  for (auto _ : st) {
    auto chi = dd::chang_hinton_chi_profile(rho, t, ne, q);
    benchmark::DoNotOptimize(chi.data());
  }
  st.SetItemsProcessed(st.iterations() * st.range(0));
}

const dd_bench::TierRegistration kProfile("chang_hinton_profile", profile, [](auto* b) { b->Arg(2000); },
                                          dd::CpuTier::avx512);

}  // namespace

BENCHMARK_MAIN();
