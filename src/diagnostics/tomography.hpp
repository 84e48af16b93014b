// Chord tomography: a dense geometry matrix from sampled straight chords and a
// non-negative Tikhonov reconstruction by accelerated projected gradient.
#pragma once
#include <array>
#include <cstdint>
#include <vector>

#include "base/array2.hpp"

namespace dd {

struct Chord {
  double r0, z0, r1, z1;
};

struct Tomography {
  Array2 geometry;  // n_chords x res^2; column i + res*j is (R-cell i, Z-cell j)
  std::vector<double> r_nodes, z_nodes;
  std::uint64_t res = 0;
  double lambda_reg = 0.1;
};

// res < 2 is an internal failure (index out of range) before anything is built.
Tomography make_tomography(const std::vector<Chord>& chords, std::array<double, 2> r_range,
                           std::array<double, 2> z_range, std::uint64_t res, double lambda_reg);

// res x res image, row j = Z-cell j; a signal count other than the chord
// count is an internal failure.
std::vector<double> tomography_reconstruct(const Tomography& t, const std::vector<double>& signals);

}  // namespace dd
