// Radial-profile numerics of the FRC diagnostics: non-uniform gradient,
// interpolation, separatrix truncation, cylindrical integrals and reductions.
// Every formula keeps a fixed operand order: several diagnostics are compared
// bit for bit against each other. These are numerics, not physics: they sit
// beside the FRC model because its diagnostics are their only user today.
#pragma once
#include <cstdint>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace dd::frc {

using Profile = std::vector<double>;
using ProfileView = std::span<const double>;

inline constexpr double kPi = 3.141592653589793;
inline constexpr double kElementaryCharge = 1.602176634e-19;  // C, also J per eV
inline constexpr double kMu0 = 1.2566370614359173e-6;         // H/m
inline constexpr double kTwoMu0 = 2.5132741228718346e-6;
inline constexpr double kDeuteronMass = 3.344325680132399e-27;  // kg
inline constexpr double kTwoDeuteronMass = 6.688651360264799e-27;
inline constexpr double kHalfDeuteronMass = 1.6721628400661996e-27;
inline constexpr double kLn2 = 0.6931471805599453;

// The FRC model's one failure kind: a fixed message, shown to Python unchanged.
struct FrcError {
  const char* message;
};

template <class T>
class [[nodiscard]] FrcResult {
 public:
  FrcResult(T v) : v_(std::in_place_index<0>, std::move(v)) {}
  FrcResult(FrcError e) : v_(std::in_place_index<1>, e) {}
  bool ok() const { return v_.index() == 0; }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const T& value() const& { return std::get<0>(v_); }
  const FrcError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, FrcError> v_;
};

// A zeroed profile of n points.
Profile new_profile(std::size_t n);

// dy/dx, second order everywhere: central inside, one-sided three-point at
// both ends (NumPy's gradient with edge_order=2). Needs len(x) >= 3 and
// len(y) >= len(x); equal grid points give inf/NaN, unguarded.
Profile gradient_nonuniform(ProfileView x, ProfileView y);

// gradient_nonuniform of several profiles on one grid in a single pass, so
// they share the stencil weights. Each result equals gradient_nonuniform(x, y_k).
std::vector<Profile> gradients_nonuniform(ProfileView x, std::span<const ProfileView> ys);

// y at x0 by linear interpolation; clamped to y_0 on or left of x_0 and to
// y_{n-1} beyond the grid (or for NaN x0).
double interpolate_linear(ProfileView x, ProfileView y, double x0);

// The profile inside the separatrix, closed at `cut` by an interpolated point
// when `cut` is not itself a kept grid point.
struct TruncatedProfile {
  Profile x, y;
};
FrcResult<TruncatedProfile> truncate_profile_at_radius(ProfileView x, ProfileView y, double cut);

namespace detail {

// interpolate_linear over values given by index, y(i) for i < ny.
template <class Y>
double interpolate(ProfileView x, std::size_t ny, const Y& y, double x0) {
  const std::size_t n = x.size();
  check(n >= 1, "interpolate_linear needs at least one grid point");
  if (x[0] >= x0) {
    check_index(0, ny);
    return y(0);
  }
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (x[i + 1] >= x0) {
      check_index(i + 1, ny);
      const double w = x[i + 1] - x[i];
      // A repeated grid point has no interval to interpolate over.
      const double t = (w == 0.0) ? 0.0 : (x0 - x[i]) / w;
      const double y0 = y(i);
      return t * (y(i + 1) - y0) + y0;
    }
  }
  check_index(n - 1, ny);
  return y(n - 1);
}

// Where truncate_profile_at_radius cuts: the first `kept` points, then the
// point (cut, interpolated value) when `close`.
struct Cut {
  std::size_t kept = 0;
  bool close = false;
};
FrcResult<Cut> find_cut(ProfileView x, std::size_t ny, double cut);

// trapezoid_integral over the truncated profile of integrand g(r, y),
// without building it: same terms, same order.
template <class Y, class G>
double cut_trapezoid(ProfileView x, std::size_t ny, const Y& y, Cut c, double cut, const G& g) {
  double sum = 0.0;
  double prev = g(x[0], y(0));
  for (std::size_t i = 1; i < c.kept; ++i) {
    const double cur = g(x[i], y(i));
    sum = sum + (x[i] - x[i - 1]) * ((cur + prev) * 0.5);
    prev = cur;
  }
  if (c.close) {
    const double cur = g(cut, interpolate(x, ny, y, cut));
    sum = sum + (cut - x[c.kept - 1]) * ((cur + prev) * 0.5);
  }
  return sum;
}

}  // namespace detail

Profile multiply_elementwise(ProfileView a, ProfileView b);
Profile subtract_elementwise(ProfileView a, ProfileView b);

// 2*pi*r*v, written ((v + v) * pi) * r; integrate with trapezoid_integral.
Profile weight_two_pi_r(ProfileView v, ProfileView r);

// Trapezoid rule over x, summed in index order from +0.0.
double trapezoid_integral(ProfileView x, ProfileView y);

// 2*pi*r times (rigid-rotation kinetic + magnetic + 3/2 p) energy density.
Profile energy_density_integrand(ProfileView p, ProfileView b, ProfileView r, ProfileView rho_m,
                                 double omega);

// s = (1/R_s) * integral_0^R_s r / rho_i(r) dr, rho_i the deuteron gyroradius
// at T_i [eV] in the local |B_z|.
FrcResult<double> compute_s_parameter(ProfileView rho, ProfileView b_z, double r_s, double t_i_ev);

// rho_m * omega^2 * r [Pa/m].
Profile centrifugal_source(ProfileView rho_m, ProfileView r, double omega);

// Largest |a_i|, NaN entries skipped; 0.0 for an empty profile.
double max_abs(ProfileView a);

// Sum of (a_i/s)^2 in index order from -0.0.
double scaled_sum_of_squares(ProfileView a, double s);

// First index of the largest entry; NaN never wins; 0 when nothing wins.
std::uint64_t argmax_first(ProfileView a);

}  // namespace dd::frc
