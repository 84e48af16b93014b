// Chord tomography and synthetic magnetic probes.
#include <array>
#include <string>
#include <vector>

#include "core/numfmt.hpp"
#include "diagnostics/sensors.hpp"
#include "diagnostics/tomography.hpp"
#include "python/api.hpp"

namespace {
// A tuple of exactly two floats: a chord end point or a (min, max) range.
struct FloatPair {
  std::array<double, 2> v;
};
// A tuple of exactly two points.
struct ChordArg {
  dd::Chord chord;
};
}  // namespace

namespace dd::py {
namespace {
void require_tuple_of_two(PyObject* o) {
  if (!PyTuple_Check(o)) raise_not_instance(o, "tuple");
  const Py_ssize_t n = PyTuple_GET_SIZE(o);
  if (n != 2) raise(PyExc_ValueError, dd::fmt("expected tuple of length {}, but got tuple of length {}", 2, n));
}
}  // namespace

template <>
struct Conv<FloatPair> {
  static FloatPair from(PyObject* o) {
    require_tuple_of_two(o);
    return FloatPair{{Conv<double>::from(PyTuple_GET_ITEM(o, 0)), Conv<double>::from(PyTuple_GET_ITEM(o, 1))}};
  }
  static FloatPair absent(const Default&) { bad_default("tuple"); }
};

template <>
struct Conv<ChordArg> {
  static ChordArg from(PyObject* o) {
    require_tuple_of_two(o);
    const FloatPair a = Conv<FloatPair>::from(PyTuple_GET_ITEM(o, 0));
    const FloatPair b = Conv<FloatPair>::from(PyTuple_GET_ITEM(o, 1));
    return ChordArg{{a.v[0], a.v[1], b.v[0], b.v[1]}};
  }
  static ChordArg absent(const Default&) { bad_default("tuple"); }
};
}  // namespace dd::py

namespace {
using namespace dd::py;
using dd::Tomography;

const Class<Tomography> tomography{
    "PyTomography", "",
    ctor("PyTomography(chords, r_range, z_range, res, lambda_reg=0.1)",
         {"chords", "r_range", "z_range", "res", {"lambda_reg", 0.1}},
         [](std::vector<ChordArg> chords, FloatPair r_range, FloatPair z_range, std::uint64_t res, double lambda_reg) {
           std::vector<dd::Chord> c;
           c.reserve(chords.size());
           for (const ChordArg& a : chords) c.push_back(a.chord);
           return dd::make_tomography(c, r_range.v, z_range.v, res, lambda_reg);
         }),
    method("reconstruct", "reconstruct($self, signals)", "", shared, {"signals"},
           [](const Tomography& t, std::vector<double> signals) {
             const auto res = static_cast<std::size_t>(t.res);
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
    [](const ArrayView2& psi, std::uint64_t nr, std::uint64_t nz, double r_min, double r_max, double z_min,
       double z_max) {
      // Twenty probes read a few nodes: the map is read in place when its
      // layout allows, and copied only otherwise.
      std::vector<double> copy;
      dd::View2 view{nullptr, psi.rows(), psi.cols(), static_cast<std::ptrdiff_t>(psi.cols()), 1};
      if (psi.size() != 0 && psi.contiguous()) {
        constexpr Py_ssize_t elem = sizeof(double);
        view.data = psi.as_slice().data();
        view.row_stride = psi.row_byte_stride() / elem;
        view.col_stride = psi.col_byte_stride() / elem;
      } else {
        copy = psi.to_vector();
        view.data = copy.data();
      }
      return array1(dd::measure_magnetics(view, nr, nz, r_min, r_max, z_min, z_max));
    }};

}  // namespace
