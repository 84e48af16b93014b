// Chord tomography and synthetic magnetic probes.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "base/numfmt.hpp"
#include "diagnostics/sensors.hpp"
#include "diagnostics/tomography.hpp"
#include "python/api.hpp"

namespace {
// A tuple of exactly two floats: a chord end point or a (min, max) range.
struct FloatPair {
  // Item 0 is the tuple's first element and item 1 its second; the conversion neither reorders nor
  // compares them, so a range given as (max, min) arrives in that order.
  std::array<double, 2> v;
};
// A tuple of exactly two points.
struct ChordArg {
  // Built from the four coordinates of the two points, first point then second.
  dd::Chord chord;
};
// A 2-D float64 array read in place when NumPy's layout allows, otherwise
// copied row-major during conversion (a failed copy is reported like any
// conversion failure, naming the argument).
struct MapArg {
  // Holds the converted argument for as long as the MapArg lives, so a view that points into the
  // caller's memory stays valid through the call.
  std::optional<dd::py::ArrayView2> array;  // keeps the caller's array alive
  // Owns the row-major fallback elements; view.data points into it, and that pointer survives
  // returning the MapArg because moving a std::vector keeps its buffer.
  std::vector<double> copy;
  // Strides here count elements, not bytes.
  dd::View2 view;
};
}  // namespace

namespace dd::py {
namespace {
// Raises and does not return on a non-tuple or a tuple of the wrong size; for example (1.0, 2.0,
// 3.0) reports "expected tuple of length 2, but got tuple of length 3".
void require_tuple_of_two(PyObject* o) {
  if (!PyTuple_Check(o)) raise_not_instance(o, "tuple");
  const Py_ssize_t n = PyTuple_GET_SIZE(o);
  if (n != 2) raise(PyExc_ValueError, dd::fmt("expected tuple of length {}, but got tuple of length {}", 2, n));
}
}  // namespace

template <>
struct Conv<FloatPair> {
  // Checks the outer shape first, then converts each item as a float, so a wrong item type is
  // reported by the float conversion.
  static FloatPair from(PyObject* o) {
    require_tuple_of_two(o);
    return FloatPair{{Conv<double>::from(PyTuple_GET_ITEM(o, 0)), Conv<double>::from(PyTuple_GET_ITEM(o, 1))}};
  }
  // Has no default value; declaring one is reported through bad_default.
  static FloatPair absent(const Default&) { bad_default("tuple"); }
};

template <>
struct Conv<ChordArg> {
  // Expects a tuple of two point tuples, so each point goes through the same two-float check as a
  // range.
  static ChordArg from(PyObject* o) {
    require_tuple_of_two(o);
    const FloatPair a = Conv<FloatPair>::from(PyTuple_GET_ITEM(o, 0));
    const FloatPair b = Conv<FloatPair>::from(PyTuple_GET_ITEM(o, 1));
    return ChordArg{{a.v[0], a.v[1], b.v[0], b.v[1]}};
  }
  static ChordArg absent(const Default&) { bad_default("tuple"); }
};

template <>
struct Conv<MapArg> {
  static MapArg from(PyObject* o) {
    MapArg m;
    // The view is kept inside m before anything else reads it, so the pointers taken below refer
    // to memory that m keeps alive.
    const ArrayView2& a = m.array.emplace(array_arg2(o));
    // Starts from the packed row-major layout, which is already right for the copy branch; for
    // example a 3x4 array gets row stride 4 and column stride 1.
    m.view = {nullptr, a.rows(), a.cols(), static_cast<std::ptrdiff_t>(a.cols()), 1};
    // Empty arrays always take the copy branch, so view.data points at the (empty) copy.
    if (a.size() != 0 && a.contiguous()) {
      constexpr Py_ssize_t elem = sizeof(double);
      m.view.data = a.as_slice().data();
      // Byte strides are divided by the element size; a row-major 3x4 array with byte strides (32,
      // 8) gets element strides (4, 1).
      m.view.row_stride = a.row_byte_stride() / elem;
      m.view.col_stride = a.col_byte_stride() / elem;
    } else {
      m.copy = a.to_vector();
      m.view.data = m.copy.data();
    }
    return m;
  }
  static MapArg absent(const Default&) { bad_default("array"); }
};
}  // namespace dd::py

namespace {
using namespace dd::py;
using dd::Tomography;

// Exposes the tomography object: built once from chords, grid ranges and resolution, then asked to
// reconstruct from signal vectors.
const Class<Tomography> tomography{
    "PyTomography", "",
    ctor("PyTomography(chords, r_range, z_range, res, lambda_reg=0.1)",
         {"chords", "r_range", "z_range", "res", {"lambda_reg", 0.1}},
         [](std::vector<ChordArg> chords, FloatPair r_range, FloatPair z_range, std::uint64_t res, double lambda_reg) {
           std::vector<dd::Chord> c;
           c.reserve(chords.size());
           // Unwraps each converted chord so the factory receives plain dd::Chord values in the
           // caller's order.
           for (const ChordArg& a : chords) c.push_back(a.chord);
           return dd::make_tomography(c, r_range.v, z_range.v, res, lambda_reg);
         }),
    method("reconstruct", "reconstruct($self, signals)", "", shared, {"signals"},
           [](const Tomography& t, std::vector<double> signals) {
             const auto res = static_cast<std::size_t>(t.res);
             // Shapes the flat reconstruction as a res by res array.
             return array2(dd::tomography_reconstruct(t, signals), res, res);
           }),
    attribute("lambda_reg", [](const Tomography& t) { return t.lambda_reg; }),
    attribute("res", [](const Tomography& t) { return t.res; }),
};

const Function measure_magnetics{
    "measure_magnetics",
    "measure_magnetics(psi, nr, nz, r_min, r_max, z_min, z_max)",
    "Create sensor suite and measure magnetics from Psi array.",
    {"psi", "nr", "nz", "r_min", "r_max", "z_min", "z_max"},
    [](MapArg psi, std::uint64_t nr, std::uint64_t nz, double r_min, double r_max, double z_min, double z_max) {
      // nr and nz are passed alongside the array; this binding does not compare them with the
      // array's rows and columns.
      return array1(dd::measure_magnetics(psi.view, nr, nz, r_min, r_max, z_min, z_max));
    }};

}  // namespace
