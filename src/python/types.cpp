// Type objects from class descriptions, built on first use and kept for the process.
#include "python/types.hpp"

#include <pythread.h>

#include <cstring>

namespace dd::py {

namespace {

// A function-local static is built on first call. Registrations made from static initialisers in
// other files therefore do not depend on initialisation order.
std::vector<Registration>& registry() {
  static std::vector<Registration> entries;
  return entries;
}

// With the "builtins." prefix, PyType_FromSpec sets __module__ to "builtins" and __name__ to the
// bare name.
PyTypeObject* build_type_object(ClassDeclaration& decl) {
  std::string qualified = std::string("builtins.") + decl.name;
  // The null sentinel is appended only if absent, so a retry after a failed build adds no second
  // one. The type points into methods.data() and getset.data(), so these vectors must not grow
  // once a type is built.
  if (decl.methods.empty() || decl.methods.back().ml_name != nullptr) decl.methods.push_back({nullptr, nullptr, 0, nullptr});
  if (decl.getset.empty() || decl.getset.back().name != nullptr)
    decl.getset.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});

  std::vector<PyType_Slot> slots;
  if (decl.tp_new) slots.push_back({Py_tp_new, reinterpret_cast<void*>(decl.tp_new)});
  if (decl.tp_repr) slots.push_back({Py_tp_repr, reinterpret_cast<void*>(decl.tp_repr)});
  if (decl.nb_int) slots.push_back({Py_nb_int, reinterpret_cast<void*>(decl.nb_int)});
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(decl.tp_dealloc)});
  // A size above 1 means at least one real entry besides the sentinel.
  if (decl.methods.size() > 1) slots.push_back({Py_tp_methods, decl.methods.data()});
  if (decl.getset.size() > 1) slots.push_back({Py_tp_getset, decl.getset.data()});
  if (!decl.doc.empty()) slots.push_back({Py_tp_doc, const_cast<char*>(decl.doc.c_str())});
  slots.push_back({0, nullptr});

  unsigned int flags = Py_TPFLAGS_DEFAULT;
  // Without a constructor, calling the class from Python raises TypeError.
  if (!decl.has_ctor) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;

  PyType_Spec ts{};
  ts.name = qualified.c_str();  // copied by the interpreter
  ts.basicsize = static_cast<int>(decl.basicsize);
  ts.itemsize = 0;
  ts.flags = flags;
  ts.slots = slots.data();
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&ts));
}

// Replace the pending exception by RuntimeError(text) caused by it.
void wrap_pending(const std::string& text) {
  // If nothing is pending, cause is null and a plain RuntimeError(text) is left pending.
  PyObject* cause = PyErr_GetRaisedException();
  PyErr_SetString(PyExc_RuntimeError, text.c_str());
  PyObject* outer = PyErr_GetRaisedException();
  if (cause) PyException_SetCause(outer, cause);  // steals cause
  PyErr_SetRaisedException(outer);
}

// Compute and set the class attributes; false with the Python error on failure.
bool fill_class_attrs(ClassDeclaration& decl, PyTypeObject* type) {
  // Every value is computed before any is set. A failing make() therefore leaves the type with no
  // partial attributes.
  std::vector<Obj> values;
  for (const auto& attr : decl.class_attrs) {
    PyObject* v = nullptr;
    try {
      v = attr.make();
    } catch (...) {
      // A C++ exception from make() becomes the pending Python error, so wrap_pending can chain it
      // as the cause.
      translate_exception();
      v = nullptr;
    }
    if (!v) {
      wrap_pending(std::string("An error occurred while initializing `") + decl.name + "." + attr.name + "`");
      return false;
    }
    values.emplace_back(v);
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), decl.class_attrs[i].name, values[i].get()) < 0) {
      wrap_pending(std::string("An error occurred while initializing `") + decl.name + ".__dict__`");
      return false;
    }
  }
  // Signals the runtime that the type's attributes changed, so cached lookups see the new
  // attributes.
  PyType_Modified(type);
  return true;
}

}  // namespace

PyTypeObject* type_object_or_null(ClassDeclaration& decl) {
  PyTypeObject* type = decl.type.load(std::memory_order_acquire);
  if (!type) {
    PyTypeObject* made = build_type_object(decl);
    if (!made) {
      wrap_pending(std::string("An error occurred while initializing class ") + decl.name);
      return nullptr;
    }
    PyTypeObject* expected = nullptr;
    // The losing thread drops its own object and uses the stored one, so all callers share one
    // type object.
    if (decl.type.compare_exchange_strong(expected, made)) {
      type = made;
    } else {
      Py_DECREF(made);  // another thread stored first
      type = expected;
    }
  }
  // attrs_filled is set only after success, so a failed fill is tried again on the next call.
  if (decl.class_attrs.empty() || decl.attrs_filled.load(std::memory_order_acquire)) return type;
  const unsigned long me = PyThread_get_thread_ident();
  if (decl.filling_thread.load() == me) return type;  // re-entrant: an attribute needs its own type
  unsigned long idle = 0;
  decl.filling_thread.compare_exchange_strong(idle, me);
  const bool ok = fill_class_attrs(decl, type);
  // Cleared whatever the outcome, so a later retry is not mistaken for re-entry.
  decl.filling_thread.store(0);
  if (!ok) {
    wrap_pending(std::string("An error occurred while initializing class ") + decl.name);
    return nullptr;
  }
  decl.attrs_filled.store(true, std::memory_order_release);
  return type;
}

// The fast path returns only a type whose attributes are already filled; anything else goes
// through the full build.
PyTypeObject* type_object(ClassDeclaration& decl) {
  if (PyTypeObject* t = decl.type.load(std::memory_order_acquire); t && (decl.class_attrs.empty() || decl.attrs_filled))
    return t;
  PyTypeObject* t = type_object_or_null(decl);
  if (!t) {
    // The Python error is printed as unraisable before the process-level failure, since callers
    // here cannot return it.
    PyErr_WriteUnraisable(nullptr);
    dd::internal_failure(std::string("failed to create type object for `") + decl.name + "`");
  }
  return t;
}

PyObject* alloc_instance(ClassDeclaration& decl) {
  PyTypeObject* t = type_object(decl);
  PyObject* obj = t->tp_alloc(t, 0);  // zeroed: borrow flag free, payload not live
  if (!obj) throw_pending();
  return obj;
}

// A duplicate name is recorded as a declaration error and the second entry is dropped, so
// exec_module fails the import.
void register_entry(Registration r) {
  for (const auto& e : registry())
    if (std::strcmp(e.name, r.name) == 0) {
      declaration_error(std::string("name registered twice: ") + r.name);
      return;
    }
  registry().push_back(r);
}

const std::vector<Registration>& registrations() { return registry(); }

// Linear scan; at most one match exists because register_entry refuses duplicates.
const Registration* find_registration(const char* name) {
  for (const auto& e : registry())
    if (std::strcmp(e.name, name) == 0) return &e;
  return nullptr;
}

}  // namespace dd::py
