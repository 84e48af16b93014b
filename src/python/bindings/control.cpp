// Spiking-pool, model-predictive and digital-twin controllers.
#include <utility>

#include "base/numfmt.hpp"
#include "control/digital_twin.hpp"
#include "control/mpc.hpp"
#include "control/snn.hpp"
#include "python/api.hpp"

namespace {
using namespace dd::py;
using dd::MpcController;
using dd::Plasma2D;
using dd::SnnController;
using dd::SnnPool;

// The Python argument order (n_neurons, gain, window_size) differs from snn_pool_new's order
// (n_neurons, window_size, gain); this lambda reorders them, so a change on either side must keep
// the mapping.
const Class<SnnPool> snn_pool{
    "PySnnPool", "Python-accessible spiking controller pool (LIF neuron population).",
    ctor("PySnnPool(n_neurons=50, gain=10.0, window_size=20)",
         {{"n_neurons", 50}, {"gain", 10.0}, {"window_size", 20}},
         [](std::uint64_t n_neurons, double gain, std::uint64_t window_size) {
           // exclusive marks methods whose lambda takes the object as mutable; the shared methods
           // below take it as const.
           return dd::snn_pool_new(n_neurons, window_size, gain);
         }),
    method("step", "step($self, error)", "Process error signal through SNN population. Returns control output.",
           exclusive, {"error"}, [](SnnPool& p, double error) { return dd::snn_pool_step(p, error); }),
    attribute("n_neurons", [](const SnnPool& p) { return p.n_neurons; }),
    attribute("gain", [](const SnnPool& p) { return p.gain; }),
    repr([](const SnnPool& p) {
      // n_neurons prints as a plain number and gain with one decimal, so the default pool shows
      // gain=10.0.
      return "PySnnPool(n_neurons=" + dd::fmt_num(p.n_neurons) + ", gain=" + dd::fmt_fixed(p.gain, 1) + ")";
    }),
};

const Class<SnnController> snn_controller{
    "PySnnController", "Python-accessible neuro-cybernetic controller (dual R+Z SNN pools).",
    ctor("PySnnController(target_r, target_z)", {"target_r", "target_z"},
         [](double target_r, double target_z) { return dd::snn_controller_new(target_r, target_z); }),
    method("step", "step($self, measured_r, measured_z)",
           "Process measured (R, Z) position. Returns (ctrl_R, ctrl_Z).", exclusive, {"measured_r", "measured_z"},
           [](SnnController& c, double measured_r, double measured_z) {
             return dd::snn_controller_step(c, measured_r, measured_z);  // a pair becomes a 2-tuple
           }),
    attribute("target_r", [](const SnnController& c) { return c.target_r; }),
    attribute("target_z", [](const SnnController& c) { return c.target_z; }),
    repr([](const SnnController& c) {
      // Both targets print with three decimals; for example, 6.2 shows as 6.200.
      return "PySnnController(target_r=" + dd::fmt_fixed(c.target_r, 3) + ", target_z=" +
             dd::fmt_fixed(c.target_z, 3) + ")";
    }),
};

const Class<MpcController> mpc_controller{
    "PyMpcController", "",
    ctor("PyMpcController(b_matrix, target)", {"b_matrix", "target"},
         [](const ArrayView2& b_matrix, const ArrayView1& target) -> dd::Result<MpcController> {
           // Shapes before copies: an empty matrix of 2^40 rows is refused at once.
           if (auto shapes = dd::check_mpc_shapes(b_matrix.rows(), b_matrix.cols(), target.size()); !shapes)
             return std::move(shapes).error();
           // Both views are copied into row-major vectors only after the shape check passes, and
           // the matrix travels with its rows and cols so the flat copy can be read back in order.
           return dd::make_mpc_controller(b_matrix.to_vector(), b_matrix.rows(), b_matrix.cols(),
                                          target.to_vector());
         }),
    method("plan", "plan($self, state)", "", shared, {"state"},
           [](const MpcController& c, const ArrayView1& state) -> dd::Result<NdArray> {
             // state is copied on each call; an error from mpc_plan is returned unchanged, and
             // otherwise the plan becomes a 1-D float64 array.
             auto u = dd::mpc_plan(c, state.to_vector());
             if (!u) return std::move(u).error();
             return array1(std::move(u).value());
           }),
};

// The constructor takes no arguments; step changes the plasma under exclusive access, while
// measure_core_temp only reads it.
const Class<Plasma2D> plasma_2d{
    "PyPlasma2D", "",
    ctor("PyPlasma2D()", {}, [] { return dd::make_plasma_2d(); }),
    method("step", "step($self, action)", "", exclusive, {"action"},
           [](Plasma2D& p, double action) { return dd::plasma_2d_step(p, action); }),
    method("measure_core_temp", "measure_core_temp($self, noise)", "", shared, {"noise"},
           [](const Plasma2D& p, double noise) { return dd::plasma_2d_measure_core_temp(p, noise); }),
};

}  // namespace
