// Type objects from class descriptions, built on first use and kept for the process.
#include "python/types.hpp"

#include <pythread.h>

#include <cstring>

namespace dd::py {

namespace {

std::vector<Registration>& registry() {
  static std::vector<Registration> entries;
  return entries;
}

PyTypeObject* build_type_object(ClassSpec& spec) {
  std::string qualified = std::string("builtins.") + spec.name;
  if (spec.methods.empty() || spec.methods.back().ml_name != nullptr) spec.methods.push_back({nullptr, nullptr, 0, nullptr});
  if (spec.getset.empty() || spec.getset.back().name != nullptr)
    spec.getset.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});

  std::vector<PyType_Slot> slots;
  if (spec.tp_new) slots.push_back({Py_tp_new, reinterpret_cast<void*>(spec.tp_new)});
  if (spec.tp_repr) slots.push_back({Py_tp_repr, reinterpret_cast<void*>(spec.tp_repr)});
  if (spec.nb_int) slots.push_back({Py_nb_int, reinterpret_cast<void*>(spec.nb_int)});
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(spec.tp_dealloc)});
  if (spec.methods.size() > 1) slots.push_back({Py_tp_methods, spec.methods.data()});
  if (spec.getset.size() > 1) slots.push_back({Py_tp_getset, spec.getset.data()});
  if (!spec.doc.empty()) slots.push_back({Py_tp_doc, const_cast<char*>(spec.doc.c_str())});
  slots.push_back({0, nullptr});

  unsigned int flags = Py_TPFLAGS_DEFAULT;
  if (!spec.has_ctor) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;

  PyType_Spec ts{};
  ts.name = qualified.c_str();  // copied by the interpreter
  ts.basicsize = static_cast<int>(spec.basicsize);
  ts.itemsize = 0;
  ts.flags = flags;
  ts.slots = slots.data();
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&ts));
}

// Replace the pending exception by RuntimeError(text) caused by it.
void wrap_pending(const std::string& text) {
  PyObject* cause = PyErr_GetRaisedException();
  PyErr_SetString(PyExc_RuntimeError, text.c_str());
  PyObject* outer = PyErr_GetRaisedException();
  if (cause) PyException_SetCause(outer, cause);  // steals cause
  PyErr_SetRaisedException(outer);
}

// Compute and set the class attributes; false with the Python error on failure.
bool fill_class_attrs(ClassSpec& spec, PyTypeObject* type) {
  std::vector<Obj> values;
  for (const auto& attr : spec.class_attrs) {
    PyObject* v = nullptr;
    try {
      v = attr.make();
    } catch (...) {
      translate_exception();
      v = nullptr;
    }
    if (!v) {
      wrap_pending(std::string("An error occurred while initializing `") + spec.name + "." + attr.name + "`");
      return false;
    }
    values.emplace_back(v);
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), spec.class_attrs[i].name, values[i].get()) < 0) {
      wrap_pending(std::string("An error occurred while initializing `") + spec.name + ".__dict__`");
      return false;
    }
  }
  PyType_Modified(type);
  return true;
}

}  // namespace

PyTypeObject* type_object_or_null(ClassSpec& spec) {
  PyTypeObject* type = spec.type.load(std::memory_order_acquire);
  if (!type) {
    PyTypeObject* made = build_type_object(spec);
    if (!made) {
      wrap_pending(std::string("An error occurred while initializing class ") + spec.name);
      return nullptr;
    }
    PyTypeObject* expected = nullptr;
    if (spec.type.compare_exchange_strong(expected, made)) {
      type = made;
    } else {
      Py_DECREF(made);  // another thread stored first
      type = expected;
    }
  }
  if (spec.class_attrs.empty() || spec.attrs_filled.load(std::memory_order_acquire)) return type;
  const unsigned long me = PyThread_get_thread_ident();
  if (spec.filling_thread.load() == me) return type;  // re-entrant: an attribute needs its own type
  unsigned long idle = 0;
  spec.filling_thread.compare_exchange_strong(idle, me);
  const bool ok = fill_class_attrs(spec, type);
  spec.filling_thread.store(0);
  if (!ok) {
    wrap_pending(std::string("An error occurred while initializing class ") + spec.name);
    return nullptr;
  }
  spec.attrs_filled.store(true, std::memory_order_release);
  return type;
}

PyTypeObject* type_object(ClassSpec& spec) {
  if (PyTypeObject* t = spec.type.load(std::memory_order_acquire); t && (spec.class_attrs.empty() || spec.attrs_filled))
    return t;
  PyTypeObject* t = type_object_or_null(spec);
  if (!t) {
    PyErr_WriteUnraisable(nullptr);
    dd::internal_failure(std::string("failed to create type object for `") + spec.name + "`");
  }
  return t;
}

PyObject* alloc_instance(ClassSpec& spec) {
  PyTypeObject* t = type_object(spec);
  PyObject* obj = t->tp_alloc(t, 0);  // zeroed: borrow flag free, payload not live
  if (!obj) throw_pending();
  return obj;
}

void register_entry(Registration r) {
  for (const auto& e : registry())
    if (std::strcmp(e.name, r.name) == 0) {
      declaration_error(std::string("name registered twice: ") + r.name);
      return;
    }
  registry().push_back(r);
}

const std::vector<Registration>& registrations() { return registry(); }

const Registration* find_registration(const char* name) {
  for (const auto& e : registry())
    if (std::strcmp(e.name, name) == 0) return &e;
  return nullptr;
}

}  // namespace dd::py
