// Model-predictive controller for a linear plant x(t+1) = x(t) + B u(t):
// projected-gradient planning of ten future commands from zero each call.
#pragma once
#include <cstdint>
#include <vector>

#include "base/error.hpp"

namespace dd {

struct MpcController {
  std::vector<double> b_matrix;  // n_state x n_coils, row-major
  std::size_t n_state = 0, n_coils = 0;
  std::vector<double> target;  // n_state
  std::uint64_t horizon = 10;
};

// The shape rules of make_mpc_controller alone, for a caller that checks them
// before it copies the arrays.
Status check_mpc_shapes(std::size_t n_state, std::size_t n_coils, std::size_t n_target);

// `b_matrix` row-major with the given dimensions.
Result<MpcController> make_mpc_controller(std::vector<double> b_matrix, std::size_t n_state, std::size_t n_coils,
                                          std::vector<double> target);

// The first planned command (n_coils values).
Result<std::vector<double>> mpc_plan(const MpcController& c, const std::vector<double>& state);

}  // namespace dd
