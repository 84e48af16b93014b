// Default plasma current source, linear in normalised flux psi_n inside the
// plasma (0 <= psi_n < 1):
//   j_phi = 0.5 (1 - psi_n) R + 0.5 (1 - psi_n) / (R mu0),
// renormalised so that sum(j_phi) dR dZ equals the target current.
#pragma once
#include "base/array2.hpp"
#include "base/error.hpp"
#include "base/grid.hpp"

namespace dd {

// Input checks of update_source, in order; Config errors.
Status validate_source_inputs(const Array2& psi, const Grid& grid, double psi_axis, double psi_boundary,
                              double mu0, double i_target);

// New [nz, nr] source; all zeros when the plasma integral vanishes (|I| <= 1e-9).
Result<Array2> update_source(const Array2& psi, const Grid& grid, double psi_axis, double psi_boundary, double mu0,
                             double i_target);

// update_source into out (any contents, resized to [nz, nr]). inputs_finite
// says whether psi and grid.rr are free of NaN and infinity, which a caller
// that has just written psi knows without a scan; every check runs in the
// same order with the same texts. When rhs is given (same shape) it also
// receives R (-mu0) j_phi, the Picard right-hand side. On failure out and rhs
// hold no useful values.
Status update_source_into(Array2& out, Array2* rhs, const Array2& psi, bool inputs_finite, const Grid& grid,
                          double psi_axis, double psi_boundary, double mu0, double i_target);

}  // namespace dd
