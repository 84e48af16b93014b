// Class type objects built once from a static description, instance creation
// and the registry that module initialisation walks.
#pragma once
#include "python/frame.hpp"

#include <atomic>
#include <string>
#include <vector>

namespace dd::py {

struct ClassDeclaration {
  const char* name = nullptr;  // bare class name
  std::string doc;             // full documentation text (signature block included)
  bool has_ctor = false;
  Py_ssize_t basicsize = 0;
  newfunc tp_new = nullptr;
  reprfunc tp_repr = nullptr;
  unaryfunc nb_int = nullptr;
  destructor tp_dealloc = nullptr;
  std::vector<PyMethodDef> methods;  // sentinel appended when built
  std::vector<PyGetSetDef> getset;
  struct ClassAttr {
    const char* name;
    PyObject* (*make)();  // new reference, or null with an error set / throws
  };
  std::vector<ClassAttr> class_attrs;

  std::atomic<PyTypeObject*> type{nullptr};
  std::atomic<bool> attrs_filled{false};
  std::atomic<unsigned long> filling_thread{0};
};

// The registration form: null with the Python error on failure.
PyTypeObject* type_object_or_null(ClassDeclaration& decl);
// The form used inside calls: a failure is an internal failure.
PyTypeObject* type_object(ClassDeclaration& decl);

// Allocate an instance of the class (payload not yet constructed).
PyObject* alloc_instance(ClassDeclaration& decl);

// Payload type -> its class (set by Class<T>).
template <class T>
inline ClassDeclaration* class_declaration_of = nullptr;

// Things the module execution step adds by name.
struct Registration {
  const char* name;
  ClassDeclaration* cls;  // a class, or
  PyMethodDef* function;  // a module function
};
void register_entry(Registration r);
const Registration* find_registration(const char* name);
const std::vector<Registration>& registrations();

}  // namespace dd::py
