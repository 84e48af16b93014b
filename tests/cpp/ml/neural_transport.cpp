// The perceptron against the forward pass written out unit by unit, bit for
// bit, at every vector tier: any number of rows (every partial group), rows
// with NaN and infinite features, non-finite second-layer weights on units
// the first ReLU switches off, and first layers all on or all off.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "base/cpu.hpp"
#include "ml/neural_transport.hpp"
#include "lane_paths.hpp"

namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

double relu(double v) { return v > 0.0 ? v : 0.0; }

// Every sum from +0.0 over its inputs in order, then its bias.
std::array<double, 3> forward(const dd::TransportWeights& w, const double* x) {
  double z[10], h1[64], h2[32];
  for (std::size_t i = 0; i < 10; ++i) z[i] = (x[i] - w.input_mean[i]) / std::fmax(std::fabs(w.input_std[i]), 1e-8);
  for (std::size_t j = 0; j < 64; ++j) {
    double s = 0.0;
    for (std::size_t i = 0; i < 10; ++i) s += w.w1[i * 64 + j] * z[i];
    h1[j] = relu(s + w.b1[j]);
  }
  for (std::size_t k = 0; k < 32; ++k) {
    double s = 0.0;
    for (std::size_t j = 0; j < 64; ++j) s += w.w2[j * 32 + k] * h1[j];
    h2[k] = relu(s + w.b2[k]);
  }
  std::array<double, 3> out;
  for (std::size_t o = 0; o < 3; ++o) {
    double s = 0.0;
    for (std::size_t k = 0; k < 32; ++k) s += w.w3[k * 3 + o] * h2[k];
    out[o] = dd::softplus(s + w.b3[o]) * w.output_scale[o];
  }
  return out;
}

dd::TransportWeights random_weights(std::uint64_t seed) {
  std::mt19937_64 g(seed);
  std::normal_distribution<double> d(0.0, 0.5);
  auto draw = [&](std::size_t n) {
    std::vector<double> v(n);
    for (double& x : v) x = d(g);
    return v;
  };
  return {draw(640), draw(64), draw(2048), draw(32), draw(96), draw(3), draw(10), draw(10), {1.0, 2.0, 0.5}};
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(NeuralTransportRows, EqualTheForwardPassUnitByUnitAtEveryTier) {
  struct Case {
    const char* name;
    void (*edit)(dd::TransportWeights&);
  };
  const Case cases[] = {
      {"random", [](dd::TransportWeights&) {}},
      // A unit the first ReLU mostly switches off, with a non-finite weight
      // into a second-layer unit that is otherwise on: 0 * inf is NaN and
      // counts (the ReLU then gives 0).
      {"inf weight on an idle unit",
       [](dd::TransportWeights& w) { w.b1[3] = -4.0, w.w2[3 * 32 + 5] = kInf, w.b2[5] = 5.0, w.w3[5 * 3] = 1.0; }},
      {"nan weight on an idle unit",
       [](dd::TransportWeights& w) { w.b1[60] = -4.0, w.w2[60 * 32 + 31] = kNan, w.b2[31] = 5.0, w.w3[31 * 3 + 2] = 1.0; }},
      {"zero scale, large outputs", [](dd::TransportWeights& w) { w.input_std[2] = 0.0, w.b3 = {25.0, -25.0, 20.0}; }},
      // Every first-layer unit on (the longest unit lists), or every one off.
      {"every unit on", [](dd::TransportWeights& w) { w.b1.assign(64, 50.0); }},
      {"every unit off", [](dd::TransportWeights& w) { w.b1.assign(64, -50.0); }},
  };
  for (const Case& c : cases) {
    dd::TransportWeights w = random_weights(9);
    c.edit(w);
    const dd::NeuralTransportModel model{w};
    std::mt19937_64 g(10);
    std::normal_distribution<double> d(0.0, 2.0);
    std::vector<double> x(19 * 10);
    for (double& v : x) v = d(g);
    x[2 * 10 + 4] = kNan;
    x[5 * 10 + 0] = kInf;
    x[7 * 10 + 9] = -kInf;
    for (const LanePath& tier : lane_paths()) {
      const UseLanePath use(tier);
      for (std::size_t n = 0; n <= 19; ++n) {
        std::vector<double> out(n * 3, -1.0);
        dd::neural_transport_forward_rows(model, x.data(), n, 10, out.data());
        for (std::size_t r = 0; r < n; ++r) {
          const std::array<double, 3> want = forward(w, x.data() + r * 10);
          const std::array<double, 3> one = dd::neural_transport_forward(model, {x.data() + r * 10, 10});
          for (std::size_t o = 0; o < 3; ++o) {
            EXPECT_TRUE(same_bits(out[r * 3 + o], want[o]) && same_bits(one[o], want[o]))
                << c.name << " " << tier.name() << " n=" << n << " row " << r << " output " << o << ": "
                << out[r * 3 + o] << ", " << one[o] << " vs " << want[o];
          }
        }
      }
    }
  }
}

}  // namespace
