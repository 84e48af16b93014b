// Radial-profile numerics of the FRC diagnostics.
#include "physics/frc_profile_numerics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/error.hpp"

namespace dd::frc {

namespace {

// Smaller of two lengths. The element-wise helpers use it to stop at the end of the shorter input
// and ignore any extra values.
std::size_t shorter(std::size_t a, std::size_t b) { return a < b ? a : b; }

}  // namespace

Profile new_profile(std::size_t n) { return Profile(n); }

// Second-order three-point derivatives on a non-uniform grid: a one-sided stencil at each end and
// a central stencil inside. The coefficients of each point are computed once and shared by all
// profiles. Each profile needs at least n values; extra values are ignored.
std::vector<Profile> gradients_nonuniform(ProfileView x, std::span<const ProfileView> ys) {
  const std::size_t n = x.size();
  check(n >= 3, "gradient_nonuniform needs at least three grid points");
  for (const ProfileView& y : ys) check(y.size() >= n, "gradient_nonuniform: values shorter than the grid");
  const std::size_t m = ys.size();
  std::vector<Profile> out;
  out.reserve(m);
  for (std::size_t k = 0; k < m; ++k) out.push_back(new_profile(n));
  std::vector<double*> g(m);
  std::vector<const double*> yp(m);
  for (std::size_t k = 0; k < m; ++k) {
    g[k] = out[k].data();
    yp[k] = ys[k].data();
  }

  {
    const double h1 = x[1] - x[0];
    const double h2 = x[2] - x[1];
    const double s = h1 + h2;
    // Forward one-sided stencil. On a uniform step h the coefficients reduce to (-3 y0 + 4 y1 -
    // y2) / (2h); for y = x^2 on {0, 1, 2} that is (0 + 4 - 4) / 2 = 0, exact.
    const double c0 = (-((h1 + h1) + h2)) / (s * h1);
    const double c1 = s / (h2 * h1);
    const double c2 = h1 / (s * h2);
    for (std::size_t k = 0; k < m; ++k) {
      const double* y = yp[k];
      g[k][0] = (c1 * y[1] + c0 * y[0]) - c2 * y[2];
    }
  }
  // Both branches use the same coefficients in the same operation order, so one profile gives the
  // same result through either branch.
  if (m == 1) {
    // The common single-profile case as a plain loop the compiler can vectorise.
    const double* y = yp[0];
    double* gg = g[0];
    for (std::size_t i = 1; i + 1 < n; ++i) {
      const double h1 = x[i] - x[i - 1];
      const double h2 = x[i + 1] - x[i];
      const double s = h1 + h2;
      // On a uniform step b is 0 and a = c = 1/(2h), giving the usual (y[i+1] - y[i-1]) / (2h).
      const double a = h1 / (h2 * s);
      const double b = (h2 - h1) / (h1 * h2);
      const double c = h2 / (h1 * s);
      gg[i] = a * y[i + 1] + (b * y[i] - c * y[i - 1]);
    }
  } else {
    for (std::size_t i = 1; i + 1 < n; ++i) {
      const double h1 = x[i] - x[i - 1];
      const double h2 = x[i + 1] - x[i];
      const double s = h1 + h2;
      const double a = h1 / (h2 * s);
      const double b = (h2 - h1) / (h1 * h2);
      const double c = h2 / (h1 * s);
      for (std::size_t k = 0; k < m; ++k) {
        const double* y = yp[k];
        g[k][i] = a * y[i + 1] + (b * y[i] - c * y[i - 1]);
      }
    }
  }
  {
    const double d1 = x[n - 2] - x[n - 3];
    const double d2 = x[n - 1] - x[n - 2];
    const double s = d2 + d1;
    // Backward one-sided stencil. On a uniform step it reduces to (y[n-3] - 4 y[n-2] + 3 y[n-1]) /
    // (2h).
    const double u = d2 / (s * d1);
    const double v = s / (d2 * d1);
    const double w = ((d2 + d2) + d1) / (d2 * s);
    for (std::size_t k = 0; k < m; ++k) {
      const double* y = yp[k];
      g[k][n - 1] = (u * y[n - 3] - v * y[n - 2]) + w * y[n - 1];
    }
  }
  return out;
}

Profile gradient_nonuniform(ProfileView x, ProfileView y) {
  const ProfileView one[1] = {y};
  // Moves the single result out of the temporary vector instead of copying it.
  return std::move(gradients_nonuniform(x, one)[0]);
}

double interpolate_linear(ProfileView x, ProfileView y, double x0) {
  return detail::interpolate(x, y.size(), [&](std::size_t i) { return y[i]; }, x0);
}

namespace detail {

FrcResult<Cut> find_cut(ProfileView x, std::size_t ny, double cut) {
  // Checked first, so the loop and x[c.kept - 1] below never index an empty grid.
  if (x.empty() || x.size() != ny) {
    return FrcError{"rho and value profiles must have matching non-empty lengths"};
  }
  Cut c;
  // Stops at the first point beyond the cut (or not comparable with it).
  while (c.kept < x.size() && cut >= x[c.kept]) ++c.kept;
  // A NaN cut compares false against every point and leaves kept at 0, so it also ends here.
  if (c.kept == 0) return FrcError{"rho_grid must contain points below R_s"};
  // close is true when the cut lies strictly past the last kept point. For x {0, 0.1, 0.2}: cut
  // 0.15 gives kept 2 and close true; cut 0.2 gives kept 3 and close false.
  c.close = cut > x[c.kept - 1];
  return c;
}

}  // namespace detail

FrcResult<TruncatedProfile> truncate_profile_at_radius(ProfileView x, ProfileView y, double cut) {
  auto found = detail::find_cut(x, y.size(), cut);
  if (!found.ok()) return found.error();
  const detail::Cut c = found.value();
  const auto kept = static_cast<std::ptrdiff_t>(c.kept);
  TruncatedProfile t;
  t.x.reserve(c.kept + (c.close ? 1 : 0));
  t.y.reserve(c.kept + (c.close ? 1 : 0));
  t.x.assign(x.begin(), x.begin() + kept);
  t.y.assign(y.begin(), y.begin() + kept);
  // When the cut falls between grid points, the pair (cut, linearly interpolated y) closes the
  // truncated profile at the cut radius.
  if (c.close) {
    t.x.push_back(cut);
    t.y.push_back(interpolate_linear(x, y, cut));
  }
  return t;
}

Profile multiply_elementwise(ProfileView a, ProfileView b) {
  const std::size_t n = shorter(a.size(), b.size());
  Profile out = new_profile(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = a[i] * b[i];
  return out;
}

Profile subtract_elementwise(ProfileView a, ProfileView b) {
  const std::size_t n = shorter(a.size(), b.size());
  Profile out = new_profile(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = a[i] - b[i];
  return out;
}

Profile weight_two_pi_r(ProfileView v, ProfileView r) {
  const std::size_t n = shorter(v.size(), r.size());
  Profile out = new_profile(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = ((v[i] + v[i]) * kPi) * r[i];
  return out;
}

double trapezoid_integral(ProfileView x, ProfileView y) {
  const std::size_t n = x.size();
  // Fewer than two points give 0 before the length check runs.
  if (n < 2) return 0.0;
  check(y.size() >= n, "trapezoid_integral: values shorter than the grid");
  double sum = 0.0;
  for (std::size_t i = 1; i < n; ++i) sum = sum + (x[i] - x[i - 1]) * ((y[i] + y[i - 1]) * 0.5);
  return sum;
}

Profile energy_density_integrand(ProfileView p, ProfileView b, ProfileView r, ProfileView rho_m,
                                 double omega) {
  const std::size_t n = shorter(shorter(p.size(), b.size()), shorter(r.size(), rho_m.size()));
  Profile out = new_profile(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double wr = omega * r[i];
    // The same operations in the same order as the energy integrand in compute_frc_diagnostics, so
    // both give matching values.
    const double s = (wr * wr) * (rho_m[i] * 0.5) + ((b[i] * b[i]) / kTwoMu0 + p[i] * 1.5);
    out[i] = r[i] * ((s + s) * kPi);
  }
  return out;
}

FrcResult<double> compute_s_parameter(ProfileView rho, ProfileView b_z, double r_s, double t_i_ev) {
  if (!(std::isfinite(r_s) && r_s > 0.0)) return FrcError{"R_s must be positive"};
  if (!(std::isfinite(t_i_ev) && t_i_ev > 0.0)) return FrcError{"T_i_eV must be positive"};
  // The s parameter is (1/R_s) times the integral over [0, R_s] of r e|B_z| / sqrt(2 m_D e T_i),
  // so only the ion temperature enters.
  if (rho.size() != b_z.size()) return FrcError{"rho and B_z profiles must have matching lengths"};
  auto found = detail::find_cut(rho, b_z.size(), r_s);
  if (!found.ok()) return found.error();
  const double thermal_momentum = std::sqrt((t_i_ev * kTwoDeuteronMass) * kElementaryCharge);
  const auto field = [&](std::size_t i) { return b_z[i]; };
  const auto integrand = [&](double r, double b) {
    return ((r * kElementaryCharge) * std::fabs(b)) / thermal_momentum;
  };
  return detail::cut_trapezoid(rho, b_z.size(), field, found.value(), r_s, integrand) / r_s;
}

Profile centrifugal_source(ProfileView rho_m, ProfileView r, double omega) {
  const std::size_t n = shorter(rho_m.size(), r.size());
  Profile out = new_profile(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = ((rho_m[i] * omega) * omega) * r[i];
  return out;
}

double max_abs(ProfileView a) {
  // Four independent lanes; the maximum does not depend on the visiting order.
  double m[4] = {0.0, 0.0, 0.0, 0.0};
  const std::size_t n = a.size();
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    for (std::size_t k = 0; k < 4; ++k) {
      const double v = std::fabs(a[i + k]);
      m[k] = v > m[k] ? v : m[k];  // false for NaN: skipped
    }
  }
  for (; i < n; ++i) {
    const double v = std::fabs(a[i]);
    m[0] = v > m[0] ? v : m[0];
  }
  double r = m[0];
  for (std::size_t k = 1; k < 4; ++k) r = m[k] > r ? m[k] : r;
  return r;
}

double scaled_sum_of_squares(ProfileView a, double s) {
  // The squares are formed in blocks (vectorisable); the sum stays in index order.
  constexpr std::size_t kBlock = 256;
  double sq[kBlock];
  // -0.0 is the exact additive identity, so the first addition returns the first square unchanged.
  // An empty profile returns -0.0.
  double acc = -0.0;
  const std::size_t n = a.size();
  for (std::size_t start = 0; start < n; start += kBlock) {
    const std::size_t len = n - start < kBlock ? n - start : kBlock;
    const double* src = a.data() + start;
    for (std::size_t j = 0; j < len; ++j) {
      // Dividing by s before squaring keeps x^2 from overflowing when x is large but x/s is
      // moderate.
      const double q = src[j] / s;
      sq[j] = q * q;
    }
    for (std::size_t j = 0; j < len; ++j) acc = acc + sq[j];
  }
  return acc;
}

std::uint64_t argmax_first(ProfileView a) {
  double best = -std::numeric_limits<double>::infinity();
  std::uint64_t index = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Strict > returns the first index of the maximum. A NaN never wins, and an empty or all-NaN
    // profile returns 0.
    if (a[i] > best) {
      best = a[i];
      index = i;
    }
  }
  return index;
}

}  // namespace dd::frc
