/*
 * Advances a magnetic island width w by Euler steps of dt 0.01 using growth_rate plus Gaussian
 * noise of scale 0.02, recording every w in the shot's signal. One generator draw decides whether
 * a destabilising event occurs; when it does, a second picks its onset step.
 */
#include "physics/tearing.hpp"

#include <cmath>

#include "math/random.hpp"
#include "math/ziggurat.hpp"

namespace dd {

namespace {

// (1 - w/12)(delta_prime + beta_p w/(w^2 + w_c^2)) in the shared evaluation order.
inline double growth_rate(double w, double delta_prime, double beta_p, double w_crit_sq) {
  const double d = w * w + w_crit_sq;
  const double q = w / d;
  const double drive = beta_p * q + delta_prime;
  const double factor = (w / -12.0) + 1.0;
  return factor * drive;
}

// Uniform integer in [0, 600) by widening multiplication with rejection.
std::int64_t draw_onset_offset(ChaCha12Rng& rng) {
  // Equals 600·2^54; a draw is kept when the low 64 bits of v·600 fall below it, about 59% of
  // draws, and the high 64 bits are the result.
  constexpr std::uint64_t zone = 75ull << 57;
  for (;;) {
    const std::uint64_t v = rng.next_u64();
    const unsigned __int128 prod = static_cast<unsigned __int128>(v) * 600u;
    if (static_cast<std::uint64_t>(prod) < zone) return static_cast<std::int64_t>(prod >> 64);
  }
}

}  // namespace

double rutherford_island_growth(double w, double delta_prime, double beta_p, double w_crit, double dt) {
  return growth_rate(w, delta_prime, beta_p, w_crit * w_crit) * dt;
}

TearingShot simulate_tearing_mode(std::uint64_t steps, std::optional<std::uint64_t> seed, double beta_p,
                                  double w_crit) {
  const double w_crit_sq = w_crit * w_crit;
  ChaCha12Rng rng = seed ? ChaCha12Rng::from_seed_u64(*seed) : ChaCha12Rng::from_os_entropy();

  // With no event, onset stays 9999, so runs shorter than 10000 steps never destabilise; otherwise
  // onset lies in [200, 799].
  std::int64_t onset = 9999;
  if (unit_from_high53(rng.next_u64()) > 0.5) onset = 200 + draw_onset_offset(rng);

  double w = 0.01;
  double delta_prime = -0.5;
  TearingShot shot;
  shot.signal.reserve(static_cast<std::size_t>(steps));
  for (std::uint64_t i = 0; i < steps; ++i) {
    const auto step = static_cast<std::int64_t>(i);
    if (step > onset) {
      delta_prime = -0.1;
      // Checked on every step after onset, so w is reset to 0.15 whenever it drops below 0.1.
      if (w < 0.1) w = 0.15;
    }
    const double noise = (standard_normal(rng) * 0.02) + 0.0;
    const double next = ((growth_rate(w, delta_prime, beta_p, w_crit_sq) * 0.01 + w) + noise);
    w = std::fmax(next, 0.001);
    shot.signal.push_back(w);
    if (w > 8.0) {
      shot.label = 1;
      // For example, onset 300 and w passing 8 at step 450 give 150.
      shot.time_to_disruption = step - onset;
      return shot;
    }
  }
  return shot;
}

}  // namespace dd
