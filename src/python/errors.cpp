// Exception classes, InternalFailure and the conversion of C++ failures.
#include "python/errors.hpp"

#include "python/frame.hpp"

#include <atomic>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

namespace dd::py {

PyObject* exc_class(Exc exc) {
  switch (exc) {
    case Exc::Value: return PyExc_ValueError;
    case Exc::Runtime: return PyExc_RuntimeError;
    case Exc::OS: return PyExc_OSError;
  }
  return PyExc_ValueError;
}

void raise(PyObject* cls, const std::string& msg) {
  PyObject* text = PyUnicode_FromStringAndSize(msg.data(), static_cast<Py_ssize_t>(msg.size()));
  if (!text) throw ErrorSet{};
  PyErr_SetObject(cls, text);
  Py_DECREF(text);
  throw ErrorSet{};
}

void throw_pending() {
  if (!PyErr_Occurred()) dd::internal_failure("a Python call failed without setting an exception");
  throw ErrorSet{};
}

// ---- OSError subclasses ---------------------------------------------------

namespace {

constexpr const char* kRuntimeModule = "davure_dizize_native_runtime";
constexpr const char* kRuntimeDoc = "File-error classes of davure_dizize_native, importable so that they can be pickled.";

// OSError's own str() rewrites an error that has a filename as
// "[Errno N] strerror: 'filename'"; our messages are fixed texts, so each
// builtin class we raise gets a subclass whose str() is the message alone.
PyObject* message_str(PyObject*, PyObject* self) {
  PyObject* args = PyException_GetArgs(self);
  if (!args) return nullptr;
  PyObject* out = PyTuple_Check(args) && PyTuple_GET_SIZE(args) == 1
                      ? PyObject_Str(PyTuple_GET_ITEM(args, 0))
                      : reinterpret_cast<PyTypeObject*>(PyExc_OSError)->tp_str(self);
  Py_DECREF(args);
  return out;
}

// OSError's own reduction rebuilds the instance from (errno, strerror,
// filename), which loses the message; ours rebuilds it from its arguments and
// sets the three attributes (and anything in __dict__, notes included) as state.
PyObject* reduce_error(PyObject*, PyObject* self) {
  Obj args(PyException_GetArgs(self));
  Obj dict(args ? PyObject_GetAttrString(self, "__dict__") : nullptr);
  Obj state(dict ? PyDict_Copy(dict.get()) : nullptr);
  if (!state) return nullptr;
  for (const char* name : {"errno", "strerror", "filename", "filename2"}) {
    Obj value(PyObject_GetAttrString(self, name));
    if (!value || PyDict_SetItemString(state.get(), name, value.get()) < 0) return nullptr;
  }
  return PyTuple_Pack(3, reinterpret_cast<PyObject*>(Py_TYPE(self)), args.get(), state.get());
}

PyMethodDef g_message_str_def = {"__str__", message_str, METH_O, nullptr};
PyMethodDef g_reduce_def = {"__reduce__", reduce_error, METH_O, nullptr};

struct OsClass {
  PyObject* base;  // the builtin class, e.g. FileNotFoundError
  PyObject* cls;   // its subclass of ours
};
// Read and extended with the interpreter lock held; kept for the process.
std::vector<OsClass> g_os_classes;
// The module the classes claim, so that pickle finds them by name.
PyObject* g_runtime_module = nullptr;

PyObject* find_os_class(PyObject* base) {
  for (const OsClass& c : g_os_classes)
    if (c.base == base) return c.cls;
  return nullptr;
}

// `cls` under its name in the runtime module (-1 with an error set on failure).
int publish(PyObject* cls) {
  if (!g_runtime_module) return 0;
  Obj name(PyObject_GetAttrString(cls, "__name__"));
  return name ? PyObject_SetAttr(g_runtime_module, name.get(), cls) : -1;
}

// One method of the class dict: an instance method over a plain C function.
bool add_method(PyObject* dict, PyMethodDef* def) {
  Obj func(PyCFunction_New(def, nullptr));
  Obj method(func ? PyInstanceMethod_New(func.get()) : nullptr);
  return method && PyDict_SetItemString(dict, def->ml_name, method.get()) == 0;
}

// The subclass for `base`, made on first need (null with an error set on failure).
PyObject* os_class(PyObject* base) {
  if (PyObject* cls = find_os_class(base)) return cls;
  Obj dict(PyDict_New());
  if (!dict || !add_method(dict.get(), &g_message_str_def) || !add_method(dict.get(), &g_reduce_def)) return nullptr;
  const std::string name = std::string(kRuntimeModule) + "." + reinterpret_cast<PyTypeObject*>(base)->tp_name;
  PyObject* made = PyErr_NewExceptionWithDoc(name.c_str(), "A file error of the native module; str() is its message.",
                                             base, dict.get());
  if (!made) return nullptr;
  // Building a class may run other Python code: the first class stored wins.
  if (PyObject* cls = find_os_class(base)) {
    Py_DECREF(made);
    return cls;
  }
  Py_INCREF(base);
  g_os_classes.push_back({base, made});
  return publish(made) < 0 ? nullptr : made;
}

}  // namespace

void register_runtime_module() {
  // While davure_dizize_native_runtime.py imports the extension, its own
  // module is already in sys.modules: the classes go there. Otherwise a module
  // of that name is made here, and the file is never run.
  PyObject* modules = PyImport_GetModuleDict();
  PyObject* found = PyDict_GetItemString(modules, kRuntimeModule);  // borrowed
  Obj module(found ? Py_NewRef(found) : PyModule_New(kRuntimeModule));
  if (!module) throw ErrorSet{};
  if (!found && (PyModule_SetDocString(module.get(), kRuntimeDoc) < 0 ||
                 PyDict_SetItemString(modules, kRuntimeModule, module.get()) < 0))
    throw ErrorSet{};
  Py_XSETREF(g_runtime_module, module.release());
  // The builtin classes an errno can select (the bases of OSError(errno, text)).
  PyObject* const bases[] = {
      PyExc_OSError,           PyExc_BlockingIOError,        PyExc_ChildProcessError,
      PyExc_BrokenPipeError,   PyExc_ConnectionAbortedError, PyExc_ConnectionRefusedError,
      PyExc_ConnectionResetError, PyExc_FileExistsError,     PyExc_FileNotFoundError,
      PyExc_InterruptedError,  PyExc_IsADirectoryError,      PyExc_NotADirectoryError,
      PyExc_PermissionError,   PyExc_ProcessLookupError,     PyExc_TimeoutError,
  };
  for (PyObject* base : bases)
    if (!os_class(base)) throw ErrorSet{};
  // Every class, also those made before a second run of the extension's import.
  for (const OsClass& c : g_os_classes)
    if (publish(c.cls) < 0) throw ErrorSet{};
}

void raise_fusion_error(Exc exc, const dd::FusionError& err) {
  if (exc != Exc::OS || err.os_errno == 0) raise(exc_class(exc), err.message());
  // The class CPython's OSError(errno, strerror) picks for the number.
  PyObject* probe = PyObject_CallFunction(PyExc_OSError, "is", err.os_errno, "");
  if (!probe) throw ErrorSet{};
  PyObject* cls = os_class(reinterpret_cast<PyObject*>(Py_TYPE(probe)));
  Py_DECREF(probe);
  if (!cls) throw ErrorSet{};

  const std::string msg = err.message();
  const std::string desc = dd::os_error_description(err.os_errno);
  PyObject* text = PyUnicode_FromStringAndSize(msg.data(), static_cast<Py_ssize_t>(msg.size()));
  PyObject* obj = text ? PyObject_CallOneArg(cls, text) : nullptr;
  Py_XDECREF(text);
  if (!obj) throw ErrorSet{};
  PyObject* number = PyLong_FromLong(err.os_errno);
  PyObject* description = PyUnicode_FromString(desc.c_str());
  PyObject* filename = PyUnicode_DecodeUTF8(err.path.data(), static_cast<Py_ssize_t>(err.path.size()), "replace");
  const bool ok = number && description && filename && PyObject_SetAttrString(obj, "errno", number) == 0 &&
                  PyObject_SetAttrString(obj, "strerror", description) == 0 &&
                  PyObject_SetAttrString(obj, "filename", filename) == 0;
  Py_XDECREF(number);
  Py_XDECREF(description);
  Py_XDECREF(filename);
  if (!ok) {
    Py_DECREF(obj);
    throw ErrorSet{};
  }
  PyErr_SetObject(cls, obj);
  Py_DECREF(obj);
  throw ErrorSet{};
}

std::string type_qualname(PyObject* obj) {
  PyObject* name = PyType_GetQualName(Py_TYPE(obj));
  if (!name) {
    PyErr_Clear();
    return "<failed to extract type name>";
  }
  const char* s = PyUnicode_AsUTF8(name);
  std::string out = s ? s : "<failed to extract type name>";
  if (!s) PyErr_Clear();
  Py_DECREF(name);
  return out;
}

std::optional<std::string> str_of(PyObject* obj) {
  std::optional<std::string> out;
  if (PyObject* s = PyObject_Str(obj)) {
    if (const char* u = PyUnicode_AsUTF8(s)) out = u;
    Py_DECREF(s);
  }
  PyErr_Clear();
  return out;
}

void raise_not_instance(PyObject* obj, const char* expected) {
  if (obj == Py_None) raise(PyExc_TypeError, std::string("'None' is not an instance of '") + expected + "'");
  raise(PyExc_TypeError, "'" + type_qualname(obj) + "' object is not an instance of '" + expected + "'");
}

void null_object() {
  if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
  dd::internal_failure("PyObject pointer is null");
}

// ---- InternalFailure ------------------------------------------------------

namespace {

std::atomic<PyObject*> g_internal_failure{nullptr};

constexpr const char* kInternalFailureDoc =
    "Raised when the native code fails internally (a violated internal precondition).\n\n"
    "Like SystemExit it derives from BaseException rather than Exception, so it\n"
    "usually propagates to the top of the stack and ends the interpreter.";

}  // namespace

PyObject* internal_failure_class() {
  PyObject* cls = g_internal_failure.load(std::memory_order_acquire);
  if (cls) return cls;
  // Built with the interpreter lock held; a concurrent duplicate is dropped (first stored wins).
  PyObject* made = PyErr_NewExceptionWithDoc("davure_dizize_native_runtime.InternalFailure", kInternalFailureDoc,
                                             PyExc_BaseException, nullptr);
  if (!made) return nullptr;
  PyObject* expected = nullptr;
  if (!g_internal_failure.compare_exchange_strong(expected, made)) {
    Py_DECREF(made);
    return expected;
  }
  return made;
}

void set_internal_failure(const std::string& text_in) {
  PyObject* cls = internal_failure_class();
  if (!cls) return;  // the class could not be made: its error stays set
  const std::string& text = text_in.empty() ? std::string("the native code failed") : text_in;
  PyObject* msg = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (!msg) return;
  PyErr_SetObject(cls, msg);
  Py_DECREF(msg);
}

void resume_if_internal_failure() {
  PyObject* cls = g_internal_failure.load(std::memory_order_acquire);
  if (!cls || !PyErr_ExceptionMatches(cls)) return;
  PyObject* exc = PyErr_GetRaisedException();
  const std::string text = str_of(exc).value_or("internal failure resumed from Python code");
  dd::write_stderr("--- InternalFailure from a nested call into the native module is being resumed ---\n");
  dd::write_stderr("--- the Python stack trace follows ---\n");
  PyErr_SetRaisedException(exc);
  PyErr_Print();
  throw dd::InternalError(text);
}

void discard_pending() {
  resume_if_internal_failure();
  PyErr_Clear();
}

namespace {
// Write the failure report, then set InternalFailure(text).
void report_and_set(const std::string& text) noexcept {
  try {
    dd::internal_failure(text);
  } catch (const dd::InternalError& e) {
    set_internal_failure(e.text());
  } catch (...) {
    set_internal_failure(text);
  }
}
}  // namespace

void report_unraisable_internal(const std::string& text) noexcept {
  PyObject* saved = PyErr_GetRaisedException();
  report_and_set(text);
  // No object is named: the instance being freed must not be revived by the hook.
  if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
  PyErr_SetRaisedException(saved);
}

void add_arg_note(const char* name) {
  if (!PyErr_Occurred()) return;
  resume_if_internal_failure();
  PyObject* exc = PyErr_GetRaisedException();
  PyObject* note = PyUnicode_FromFormat("while processing '%s'", name);
  if (note) {
    PyObject* r = PyObject_CallMethod(exc, "add_note", "O", note);
    Py_DECREF(note);
    if (r) Py_DECREF(r);
  }
  PyErr_Clear();  // a failed note is dropped; the conversion error stands
  PyErr_SetRaisedException(exc);
}

void translate_exception() noexcept {
  try {
    throw;
  } catch (const ErrorSet&) {
    if (!PyErr_Occurred()) set_internal_failure("a Python error was reported but none is set");
  } catch (const dd::InternalError& e) {
    set_internal_failure(e.text());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::length_error&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    // Not an internal failure of ours: the same report is written first.
    report_and_set(e.what());
  } catch (...) {
    report_and_set("the native code failed");
  }
}

}  // namespace dd::py
