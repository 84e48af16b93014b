// Cosine and sine of a whole slice of phases: a pi/2 reduction and two short
// minimax polynomials, without the math library. Nothing in it is specific to
// the phase models, their only users. The scalar form and the vector tiers
// give the same bits; the tier is chosen at run time.
#pragma once
#include <cstddef>
#include <span>

#include "base/cpu.hpp"

namespace dd {

// cos_out[i] = cos(x[i]), sin_out[i] = sin(x[i]) for i below the shortest of
// the three lengths; later elements are left alone.
void batch_sincos(std::span<const double> x, std::span<double> cos_out, std::span<double> sin_out);

// batch_sincos over n elements that also adds each cosine and sine, in index
// order, to an accumulator pair (acc[0] += cos, acc[1] += sin). Same results
// as a separate pass of additions.
void batch_sincos_sum(const double* x, double* cos_out, double* sin_out, std::size_t n, double acc[2]);

// The same with two accumulator pairs (acc[0] += cos, acc[1] += sin, acc[2] +=
// cos, acc[3] += sin): two running sums of the same terms, e.g. a layer's and
// the whole population's. Same results as a separate pass of additions.
void batch_sincos_sum2(const double* x, double* cos_out, double* sin_out, std::size_t n, double acc[4]);

// The one-lane form at every tier, the reference for tests and benchmarks.
void batch_sincos_scalar(const double* x, double* cos_out, double* sin_out, std::size_t n);

}  // namespace dd
