// A test-only extension built by tests/test_frame_probe.py from the frame's own
// sources: it declares entries of every argument and result kind, so the frame is
// tested without depending on any model's bindings.
#include <cmath>

#include "base/numfmt.hpp"
#include "python/api.hpp"

namespace {
using namespace dd::py;

// The history gains the running value after each add. The count attribute reads the history's
// length, and its setter replaces the history with n zeros.
struct Counter {
  double value = 0.0;
  std::vector<double> history;
};
struct Cert {
  // lo is exposed without a setter, while hi has one.
  double hi = 2.0, lo = 1.0;
};
struct Mode {
  // Sleep is built with d = 0 and Spin with d = 1. repr and int_form both read d.
  unsigned char d;
};

const Class<Counter> counter{
    "ProbeCounter", "A counter.",
    ctor("ProbeCounter(start=0.0)", {{"start", 0.0}},
         [](double start) -> Fallible<Counter> {
           // A NaN start comes back as a config error instead of a Counter.
           if (std::isnan(start)) return dd::FusionError::config("start is NaN");
           return Counter{start, {}};
         }),
    method("add", "add($self, x)", "Add x.", exclusive, {"x"},
           [](Counter& c, double x) {
             c.value += x;
             c.history.push_back(c.value);
             return c.value;
           }),
    method("get", "get($self)", "", shared, {}, [](const Counter& c) { return c.value; }),
    method("peek", "peek($self, other)", "", shared, {"other"},
           [](const Counter&, const Shared<Counter>& other) { return other->value; }),
    method("fail", "fail($self)", "", exclusive, {},
           [](Counter&) -> double { dd::internal_failure("probe precondition violated"); }),
    method("solve", "solve($self)", "", exclusive, {},
           [](Counter&) -> dd::Result<double> { return dd::FusionError::solver_diverged(7, "NaN"); }, Exc::Runtime),
    attribute("value", [](const Counter& c) { return c.value; }, [](Counter& c, double v) { c.value = v; }),
    attribute("history", [](const Counter& c) { return array1(c.history); }),
    attribute("count", [](const Counter& c) { return static_cast<std::uint64_t>(c.history.size()); },
              [](Counter& c, std::uint64_t n) { c.history.assign(n, 0.0); }),
    repr([](const Counter& c) { return "Counter(value=" + dd::fmt_fixed(c.value, 2) + ")"; }),
};

const Class<Cert> cert{
    "ProbeCert", "",
    attribute("hi", [](const Cert& c) { return c.hi; }, [](Cert& c, double v) { c.hi = v; }),
    attribute("lo", [](const Cert& c) { return c.lo; }),
};

const Class<Mode> mode{
    "ProbeMode", "",
    class_attr("Sleep", [] { return Mode{0}; }),
    class_attr("Spin", [] { return Mode{1}; }),
    repr([](const Mode& m) { return std::string(m.d ? "ProbeMode.Spin" : "ProbeMode.Sleep"); }),
    int_form([](const Mode& m) { return std::uint64_t{m.d}; }),
};

// Copies 1-D and 2-D views into new arrays. echo2 passes rows and cols so the shape survives.
const Function echo1{"echo1", "echo1(a)", "", {"a"}, [](const ArrayView1& a) { return array1(a.to_vector()); }};
const Function echo2{"echo2", "echo2(a)", "", {"a"},
                     [](const ArrayView2& a) { return array2(a.to_vector(), a.rows(), a.cols()); }};
// slice1, run1 and slice2 read a view through as_slice or adjacent_run and return a vector copy of
// whatever span they get.
const Function slice1{"slice1", "slice1(a)", "", {"a"}, [](const ArrayView1& a) {
                        auto s = a.as_slice();
                        return std::vector<double>(s.begin(), s.end());
                      }};
const Function run1{"run1", "run1(a)", "", {"a"}, [](const ArrayView1& a) {
                      auto s = a.adjacent_run();
                      return std::vector<double>(s.begin(), s.end());
                    }};
const Function slice2{"slice2", "slice2(a)", "", {"a"}, [](const ArrayView2& a) {
                        auto s = a.as_slice();
                        return std::vector<double>(s.begin(), s.end());
                      }};
// Takes an owned copy, moves its values out, and returns them with rows and cols as a tuple.
const Function copy2{"copy2", "copy2(a)", "", {"a"},
                     [](ArrayCopy2 a) { return std::tuple{a.rows, a.cols, std::move(a.values)}; }};
const Function echo_c{"echo_c", "echo_c(z)", "", {"z"},
                      [](const ComplexArrayView& z) { return ComplexNdArray{z.to_vector(), z.shape()}; }};
// Fills n * step values 0, 1, 2, … and returns shape {n} with the stride given as step. For n = 3,
// step = 2 the buffer holds 0 to 5.
const Function strided{"strided", "strided(n, step)", "", {"n", "step"}, [](std::uint64_t n, std::uint64_t step) {
                         std::vector<double> v(n * step);
                         for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>(i);
                         return NdArray{std::move(v), {n}, {static_cast<Py_ssize_t>(step)}};
                       }};
// A 0-row array with the requested column count and no data.
const Function empty2{"empty2", "empty2(cols)", "", {"cols"},
                      [](std::uint64_t cols) { return array2({}, 0, cols); }};
// Defaults are flag False, name "sor", and seed and extra None. The result echoes every argument
// back as a tuple.
const Function scalars{
    "scalars", "scalars(x, n, flag=False, name=\"sor\", seed=None, extra=None)", "",
    {"x", "n", {"flag", false}, {"name", "sor"}, {"seed", none}, {"extra", none}},
    [](double x, std::uint64_t n, bool flag, std::string name, std::optional<std::uint64_t> seed,
       std::optional<double> extra) { return std::tuple{x, n, flag, name, seed, extra}; }};
const Function triple{"triple", "triple(t)", "", {"t"}, [](std::array<double, 3> t) { return t; }};
const Function offsets{"offsets", "offsets(offsets)", "", {"offsets"},
                       [](std::vector<std::uint64_t> o) { return o; }};
const Function floats{"floats", "floats(values)", "", {"values"}, [](std::vector<double> v) { return v; }};
const Function rows{"rows", "rows(rows)", "", {"rows"},
                    [](std::vector<std::array<double, 2>> r) { return r; }};
// Only hi can be set; lo is always 1.0.
const Function make_cert{"make_cert", "make_cert(hi=2.0)", "", {{"hi", 2.0}}, [](double hi) { return Cert{hi, 1.0}; }};
// The absent default lets an omitted argument be told apart from a passed one. An omitted argument
// yields "default", and a passed one yields its hi formatted with fmt_num.
const Function take_cert{"take_cert", "take_cert(cert=...)", "", {{"cert", absent}}, [](Maybe<Copied<Cert>> c) {
                           if (!c.has_value()) return std::string("default");
                           return dd::fmt_num(c->value.hi);
                         }};
const Function take_certs{"take_certs", "take_certs(certs)", "", {"certs"},
                          [](InstanceList<Cert> certs) { return std::move(certs.items); }};
const Function mode_of{"mode_of", "mode_of(mode)", "", {"mode"},
                       [](const Shared<Mode>& m) { return std::uint64_t{m->d}; }};
// Calls set_separatrix_index twice, with 0 and then 5, and set_non_closing_references in between,
// so the result shows which settings survive repeated calls.
const Function dict_result{"dict_result", "dict_result()", "", {}, [] {
                             Dict d;
                             d.set("b", 1.5).set("a", array1({1.0, 2.0})).set("flag", true).set("text", "x");
                             set_separatrix_index(d, 0);
                             set_non_closing_references(d);
                             set_separatrix_index(d, 5);
                             return d;
                           }};
// The four keys pair in order with the four values passed to from_keys in keyed_rows.
const DictKeys kRowKeys{"x", "label", "positive", "n"};
// Key "a" appears twice, against values 1.0 and 3.0.
const DictKeys kRepeatedKeys{"a", "b", "a"};
// Built once and reused by every row.
const Interned kLabel{"shared-label"};
const Interned kExtraKey{"extra"};
// Row i has x = i - 1, so row 0 has x = -1 and positive false, while row 2 has x = 1 and positive
// true. The extra key is added after from_keys.
const Function keyed_rows{"keyed_rows", "keyed_rows(n)", "", {"n"}, [](std::uint64_t n) {
                            std::vector<Dict> rows;
                            for (std::uint64_t i = 0; i < n; ++i) {
                              const double x = static_cast<double>(i) - 1.0;
                              Dict d = Dict::from_keys(kRowKeys, x, kLabel, x > 0.0, i);
                              d.set(kExtraKey, array1({x}));
                              rows.push_back(std::move(d));
                            }
                            return rows;
                          }};
const Function repeated_keys{"repeated_keys", "repeated_keys()", "", {},
                             [] { return Dict::from_keys(kRepeatedKeys, 1.0, 2.0, 3.0); }};
// Kind 0 gives a config error, 1 a grid-index error, 2 a value error with its own text, and any
// other value a runtime error.
const Function config_error{"config_error", "config_error(kind)", "", {"kind"},
                            [](std::uint64_t kind) -> Fallible<double> {
                              if (kind == 0) return dd::FusionError::config("bad");
                              if (kind == 1) return dd::FusionError::grid_index(3, 12);
                              if (kind == 2) return value_error("own text");
                              return Raise{Exc::Runtime, "runtime text"};
                            }};
const Function check_fails{"check_fails", "check_fails()", "", {},
                           []() -> double { dd::check(false, "probe check failed"); return 0.0; }};
// When reserve succeeds, the result is an empty list.
const Function huge_list{"huge_list", "huge_list(n)", "", {"n"}, [](std::uint64_t n) {
                           std::vector<double> v;
                           v.reserve(n);  // an impossible count becomes MemoryError
                           return v;
                         }};

// Adds each named entry to the module. Classes add their type object; functions become C methods
// bound to the module. Any C++ exception is translated into a Python error and -1 is returned, as
// the exec slot requires.
int exec_probe(PyObject* module) noexcept {
  // Every name must have a registration; a missing one is an internal failure, not a skipped
  // entry.
  static const char* const names[] = {"ProbeCounter", "ProbeCert", "ProbeMode", "echo1", "echo2", "slice1", "run1", "slice2",
                                      "copy2", "echo_c", "rows", "strided", "empty2", "scalars", "triple", "offsets", "floats",
                                      "make_cert", "take_cert", "take_certs", "mode_of", "dict_result", "keyed_rows", "repeated_keys",
                                      "config_error", "check_fails", "huge_list"};
  try {
    for (const char* name : names) {
      const Registration* r = find_registration(name);
      if (!r) dd::internal_failure(std::string("probe entry missing: ") + name);
      PyObject* value;
      if (r->cls) {
        PyTypeObject* t = type_object_or_null(*r->cls);
        // ErrorSet signals that a Python error is already set; translate_exception then reports
        // it.
        if (!t) throw ErrorSet{};
        // Takes a new reference so both branches own value the same way.
        value = Py_NewRef(reinterpret_cast<PyObject*>(t));
      } else {
        value = PyCMethod_New(r->function, module, nullptr, nullptr);
        if (!value) throw ErrorSet{};
      }
      // PyModule_AddObjectRef does not steal the reference, so value is released on failure here
      // and after success below.
      if (PyModule_AddObjectRef(module, name, value) < 0) {
        Py_DECREF(value);
        throw ErrorSet{};
      }
      Py_DECREF(value);
    }
    return 0;
  } catch (...) {
    translate_exception();
    return -1;
  }
}

// Multi-phase initialisation: the exec slot runs exec_probe, and the zero entry ends the slot
// list.
PyModuleDef_Slot slots[] = {{Py_mod_exec, reinterpret_cast<void*>(&exec_probe)}, {0, nullptr}};
// No method table and no per-module state, since every entry is added in the exec slot.
PyModuleDef def = {PyModuleDef_HEAD_INIT, "frame_probe", "", 0, nullptr, slots, nullptr, nullptr, nullptr};

}  // namespace

// Exported with default visibility so the interpreter's loader finds the init symbol, which
// returns the definition rather than a finished module.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_frame_probe() { return PyModuleDef_Init(&def); }
