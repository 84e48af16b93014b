// Module initialisation: multi-phase, one execution step that adds __version__,
// the classes and the functions in their fixed order and records them in __all__.
#include <cstring>

#include "python/api.hpp"

namespace dd::py {
namespace {

// The registration order of the module's 54 names, __version__ first (added below).
constexpr const char* kOrder[] = {
    "PyFusionKernel", "PyEquilibriumResult", "PyThermodynamicsResult", "PyNeuralTransport", "PyInverseSolver",
    "PyInverseResult", "PyPlantModel", "PyNativeFlightSim", "PySimulationReport", "PyStepMetrics", "PyFlightState",
    "shafranov_bv", "solve_coil_currents", "measure_magnetics", "multigrid_vcycle", "korvel_dense_activations",
    "korvel_marking_update", "korvel_sample_firing", "simulate_tearing_mode", "rutherford_island_growth",
    "PyParticle", "PyPopulationSummary",
    "py_seed_alpha_particles", "py_advance_boris", "py_get_heating_profile", "py_particle_population_summary",
    "PySnnPool", "PySnnController", "PyHallMHD", "PyFnoController", "PyMpcController", "PyTomography",
    "PyBreedingBlanket", "PyPlasma2D",
    "py_evaluate_design", "py_run_design_scan",
    "PyDriftWave", "PyTransportSolver", "PyFokkerPlanckSolver", "PySpiAblationSolver", "PyReducedMHD",
    "PyNonlinearGKSolver",
    "py_kuramoto_step", "py_kuramoto_run", "py_upde_tick", "py_upde_run", "py_solve_frc_equilibrium",
    "py_rotating_frc_bvp_acceptance_status", "solve_rotating_frc_equilibrium_native",
    "PyRmfConfig", "PyRmfController", "PyPacingMode", "PyRmfAotCertificate",
};

// Appends `name` to __all__ (created on first use), then sets the attribute.
void add_to_module(PyObject* module, PyObject* name, PyObject* value) {
  // Reads __all__ as a new reference. Only an AttributeError counts as "missing"; any other lookup
  // error leaves the Python exception pending and is thrown as ErrorSet.
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw ErrorSet{};
    PyErr_Clear();
    // The first name added creates an empty list and stores it as __all__. The module attribute
    // holds its own reference, so the local reference is still owned here. It is dropped on
    // failure, or handed to all_ref below.
    all = checked(PyList_New(0));
    if (PyObject_SetAttrString(module, "__all__", all) < 0) {
      Py_DECREF(all);
      throw ErrorSet{};
    }
  }
  // all_ref takes the one owned reference from either path, so every exit below releases it once.
  Obj all_ref(all);
  if (!PyList_Check(all)) raise_not_instance(all, "list");
  // Appending before the attribute is set keeps __all__ in registration order. A failed append is
  // treated as an internal failure, not as a Python error.
  if (PyList_Append(all, name) < 0) {
    PyErr_Clear();
    dd::internal_failure("could not append __name__ to __all__");
  }
  if (PyObject_SetAttr(module, name, value) < 0) throw ErrorSet{};
}

// The null return from type_object_or_null already carries a pending RuntimeError, so only
// ErrorSet is thrown. The attribute key is the bare decl.name, not the type's
// "builtins."-qualified name.
void register_class(PyObject* module, ClassDeclaration& decl) {
  PyTypeObject* type = type_object_or_null(decl);
  if (!type) throw ErrorSet{};
  Obj name(checked(PyUnicode_FromString(decl.name)));
  add_to_module(module, name.get(), reinterpret_cast<PyObject*>(type));
}

// The function is bound with the module as self and the module's name as its module. Its attribute
// name is read back from the built function's __name__, so it follows the PyMethodDef's ml_name
// rather than the registration name.
void register_function(PyObject* module, PyMethodDef* def) {
  Obj module_name(PyModule_GetNameObject(module));
  if (!module_name) throw ErrorSet{};
  Obj fn(PyCMethod_New(def, module, module_name.get(), nullptr));
  if (!fn) throw ErrorSet{};
  Obj name(PyObject_GetAttrString(fn.get(), "__name__"));
  if (!name) throw ErrorSet{};
  if (!PyUnicode_Check(name.get())) raise_not_instance(name.get(), "str");
  add_to_module(module, name.get(), fn.get());
}

// Every failure below throws. The catch turns the exception into a pending Python error and
// returns -1, which fails the import.
int exec_module(PyObject* module) noexcept {
  try {
    if (!module) throw_pending();
    if (!PyModule_Check(module)) raise_not_instance(module, "module");
    // Declaration errors include duplicate names dropped by register_entry. The import fails with
    // the first recorded one.
    if (!declaration_errors().empty()) dd::internal_failure("malformed binding table: " + declaration_errors().front());
    // A declared name outside the order would silently never be added.
    for (const Registration& r : registrations()) {
      bool known = false;
      for (const char* name : kOrder) known = known || std::strcmp(name, r.name) == 0;
      if (!known) dd::internal_failure(std::string("malformed binding table: not a name of the module: ") + r.name);
    }
    {
      Obj key(checked(PyUnicode_FromString("__version__")));
      Obj version(checked(PyUnicode_FromString("4.0.0")));
      add_to_module(module, key.get(), version.get());
    }
    // Names are added in kOrder sequence, not in registration order. An ordered name with no
    // registration is skipped.
    for (const char* name : kOrder) {
      const Registration* r = find_registration(name);
      if (!r) continue;
      if (r->cls)
        register_class(module, *r->cls);
      else
        register_function(module, r->function);
    }
    // This runs only after __version__ and all registered names have been added.
    register_runtime_module();
    return 0;
  } catch (...) {
    translate_exception();
    return -1;
  }
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    // Type objects and one-time state are process-wide: one interpreter only.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

// There is no method table here and m_size is 0, so every function reaches the module through
// exec_module.
PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT, "davure_dizize_native", "", 0, nullptr, g_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace dd::py

// Multi-phase init: this returns the initialised definition, not a module. The interpreter then
// creates the module and runs the exec slot.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_davure_dizize_native() {
  return PyModuleDef_Init(&dd::py::g_module_def);
}
