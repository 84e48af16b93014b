// Petri-net controller kernels.
#include <optional>

#include "base/numfmt.hpp"
#include "control/korvel.hpp"
#include "python/api.hpp"

namespace {
using namespace dd::py;

// Raised as TypeError when w_in and w_out are not both matrices and not both vectors.
constexpr const char* kMarkingModeError = "korvel_marking_update expects matrix or vector pre/post arguments";
constexpr const char* kDenseModeError = "korvel_dense_activations expects (matrix, vector) or (vector, matrix)";

// Element size in bytes, used to turn byte strides into element strides and to test for unit
// steps.
constexpr Py_ssize_t kElem = static_cast<Py_ssize_t>(sizeof(double));

// A kernel view of an array argument: its own memory when that is one
// aligned contiguous block, otherwise a row-major copy. The unit-stride flags
// always describe the caller's layout, which decides the summation order.
struct MatrixArg {
  // Holds the row-major copy only when the caller's memory cannot be read in place; view.data then
  // points here.
  std::vector<double> owned;
  dd::KorvelMatrix view;
};
struct VectorArg {
  // Same ownership rule as MatrixArg, for one dimension.
  std::vector<double> owned;
  dd::KorvelVector view;
};

// The argument's own elements, when they can be read in place.
template <class View>
const double* direct_data(const View& a) {
  // Empty arrays return null, so they always take the copy path.
  return a.size() != 0 && a.contiguous() ? a.as_slice().data() : nullptr;
}

MatrixArg matrix_arg(const ArrayView2& a) {
  // Byte strides of the caller's array: index 0 steps between rows, index 1 between columns.
  const Py_ssize_t s[2] = {a.row_byte_stride(), a.col_byte_stride()};
  MatrixArg out;
  dd::KorvelMatrix& v = out.view;
  v.rows = a.rows();
  v.cols = a.cols();
  // A row-major 3x4 array with byte strides (32, 8) sets rows_unit true and cols_unit false.
  v.rows_unit = s[1] == kElem;
  v.cols_unit = s[0] == kElem;
  if (const double* d = direct_data(a)) {
    v.data = d;
    // Element strides taken from the caller's layout, since the data is read in place.
    v.row_stride = s[0] / kElem;
    v.col_stride = s[1] / kElem;
  } else {
    out.owned = a.to_vector();
    v.data = out.owned.data();
    // The copy is packed row-major, so its strides are cols and 1 whatever the caller's layout
    // was.
    v.row_stride = static_cast<std::ptrdiff_t>(a.cols());
    v.col_stride = 1;
  }
  return out;
}

VectorArg vector_arg(const ArrayView1& a) {
  const Py_ssize_t s = a.byte_stride();
  VectorArg out;
  dd::KorvelVector& v = out.view;
  v.size = a.size();
  // Tests the caller's stride, so a copied vector keeps the flag of its original layout.
  v.unit = s == kElem;
  if (const double* d = direct_data(a)) {
    v.data = d;
  } else {
    out.owned = a.to_vector();
    v.data = out.owned.data();
  }
  return out;
}

// Converts `obj` into `out` when it is an array of that rank; otherwise leaves
// `out` empty and drops the conversion's error.
template <class View, class Convert>
bool try_array(std::optional<View>& out, PyObject* obj, Convert convert) {
  // On failure the pending Python error is cleared, so a later conversion attempt starts with no
  // error set.
  try {
    out.emplace(convert(obj));
    return true;
  } catch (const ErrorSet&) {
    PyErr_Clear();
    return false;
  }
}

const Function korvel_sample_firing{
    "korvel_sample_firing", "korvel_sample_firing(p_fire, n_passes, seed, antithetic)",
    "Stochastic firing estimator for KORVEL transitions.\n\nReturns mean Bernoulli activation over `n_passes` samples "
    "with optional\nantithetic pairing.",
    {"p_fire", "n_passes", "seed", "antithetic"},
    [](const ArrayView1& p_fire, std::uint64_t n_passes, std::uint64_t seed, bool antithetic) {
      // The probabilities are copied into a vector before sampling; the result is a new 1-D array.
      return array1(dd::korvel_sample_firing(p_fire.to_vector(), n_passes, seed, antithetic));
    }};

const Function korvel_marking_update{
    "korvel_marking_update", "korvel_marking_update(marking, w_in, w_out, firing)",
    "Dense marking update kernel: clip(m - W_in^T f + W_out f, 0, 1).",
    {"marking", "w_in", "w_out", "firing"},
    [](const ArrayView1& marking, Obj w_in, Obj w_out, const ArrayView1& firing) -> Fallible<NdArray> {
      std::optional<ArrayView2> in2, out2;
      // w_out is tried as a matrix only when w_in converted as one; a mixed pair falls through to
      // vector mode and then fails there.
      if (try_array(in2, w_in.get(), array_arg2)) try_array(out2, w_out.get(), array_arg2);
      if (in2 && out2) {
        // Matrix mode needs w_in to be t by p and w_out p by t; for example, marking length 5 and
        // firing length 3 need w_in 3x5 and w_out 5x3.
        const std::size_t p = marking.size(), t = firing.size();
        if (in2->rows() != t)
          return value_error(dd::fmt("shape mismatch: w_in rows {} != firing length {}", in2->rows(), t));
        if (out2->cols() != t)
          return value_error(dd::fmt("shape mismatch: w_out cols {} != firing length {}", out2->cols(), t));
        if (in2->cols() != p || out2->rows() != p)
          return value_error(dd::fmt("shape mismatch: marking length {} expects w_in cols {} and w_out rows {}", p,
                                     in2->cols(), out2->rows()));
        const MatrixArg a = matrix_arg(*in2), b = matrix_arg(*out2);
        const VectorArg m = vector_arg(marking), f = vector_arg(firing);
        return array1(dd::korvel_marking_update_matrix(m.view, a.view, b.view, f.view));
      }
      // Releases any matrix view left from a partial first attempt before vectors are tried.
      in2.reset();
      out2.reset();
      std::optional<ArrayView1> pre, post;
      if (try_array(pre, w_in.get(), array_arg1)) try_array(post, w_out.get(), array_arg1);
      // A wrong argument kind raises TypeError here, while length and shape mismatches return
      // ValueError.
      if (!pre || !post) raise(PyExc_TypeError, kMarkingModeError);
      const std::size_t n = marking.size();
      // In vector mode all four lengths must be equal.
      if (pre->size() != n || post->size() != n || firing.size() != n)
        return value_error(dd::fmt("vector mode length mismatch: marking={}, pre={}, post={}, firing={}", n,
                                   pre->size(), post->size(), firing.size()));
      const VectorArg m = vector_arg(marking), a = vector_arg(*pre), b = vector_arg(*post), f = vector_arg(firing);
      return array1(dd::korvel_marking_update_vector(m.view, a.view, b.view, f.view));
    }};

const Function korvel_dense_activations{
    "korvel_dense_activations", "korvel_dense_activations(arg1, arg2)",
    "Dense activation kernel for KORVEL controller path.",
    {"arg1", "arg2"},
    [](Obj arg1, Obj arg2) -> Fallible<NdArray> {
      std::optional<ArrayView2> m;
      std::optional<ArrayView1> v;
      // (matrix, vector) is tried first and (vector, matrix) second; both orders end in the same
      // matvec with the matrix first.
      if (try_array(m, arg1.get(), array_arg2)) try_array(v, arg2.get(), array_arg1);
      if (!m || !v) {
        m.reset();
        v.reset();
        if (try_array(v, arg1.get(), array_arg1)) try_array(m, arg2.get(), array_arg2);
      }
      if (!m || !v) raise(PyExc_TypeError, kDenseModeError);
      // The matrix's column count must equal the vector's length, whichever argument came first.
      if (m->cols() != v->size())
        return value_error(
            dd::fmt("shape mismatch: w_in has {} columns, marking has length {}", m->cols(), v->size()));
      const MatrixArg a = matrix_arg(*m);
      const VectorArg b = vector_arg(*v);
      return array1(dd::korvel_matvec(a.view, b.view));
    }};

}  // namespace
