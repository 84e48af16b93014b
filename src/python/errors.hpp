// Python exceptions of the module: the C++ carrier of a set Python error, the
// exception class per entry, InternalFailure and the argument-name note.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <string>
#include <utility>

#include "base/error.hpp"

namespace dd::py {

// Thrown by frame code once a Python exception is set; the entry frame returns
// the error indication to the interpreter.
struct ErrorSet {};

// The Python class a FusionError (or an own message) of an entry becomes.
enum class Exc { Value, Runtime, OS };
PyObject* exc_class(Exc exc);

// An own error text of a model that is no FusionError (raised without prefix).
struct Raise {
  Exc exc;
  std::string text;
};
inline Raise value_error(std::string text) { return {Exc::Value, std::move(text)}; }

// Set `cls(msg)` and throw ErrorSet.
[[noreturn]] void raise(PyObject* cls, const std::string& msg);
// A FusionError of an entry whose class is `exc`. On a file-loading entry an
// error the operating system reported becomes the OSError subclass CPython
// picks for its number, with errno, strerror and filename set; str() and args
// stay the message alone.
[[noreturn]] void raise_fusion_error(Exc exc, const dd::FusionError& err);
// At import: the module davure_dizize_native_runtime in sys.modules, holding
// the OSError subclasses above under their builtin names, so that pickle finds
// them (their copies and pickles keep the message, errno, strerror and
// filename). Throws ErrorSet on failure.
void register_runtime_module();
// Throw ErrorSet for the exception already set (internal failure if none is).
[[noreturn]] void throw_pending();
// "'{}' object is not an instance of '{}'" / "'None' is not an instance of '{}'".
[[noreturn]] void raise_not_instance(PyObject* obj, const char* expected);
// Qualified name of an object's type ("<failed to extract type name>" if unreadable).
std::string type_qualname(PyObject* obj);
// str(obj) as UTF-8, or none when it cannot be made; no error is left set.
std::optional<std::string> str_of(PyObject* obj);

// An interpreter call that cannot fail in practice returned null: the pending
// exception goes to the unraisable hook and the call stops as an internal failure.
[[noreturn]] void null_object();
inline PyObject* checked(PyObject* obj) {
  if (!obj) null_object();
  return obj;
}

// Add "while processing '{name}'" to the pending exception, or resume a nested
// InternalFailure as one of this call.
void add_arg_note(const char* name);
// If the pending exception is an InternalFailure raised by a nested call into
// the module, print it and continue it as an internal failure of this call.
void resume_if_internal_failure();

// Drop a pending exception that the caller may ignore (a failed length hint);
// a nested InternalFailure is resumed instead of dropped.
void discard_pending();
// An internal failure where no error can be returned (a deallocation): write the
// report, pass InternalFailure(text) to the unraisable hook, and leave any
// exception that was pending before as it was.
void report_unraisable_internal(const std::string& text) noexcept;

// The InternalFailure class, created on first need (null with an error set on failure).
PyObject* internal_failure_class();
// Set InternalFailure(text) as the current exception.
void set_internal_failure(const std::string& text);

// Translate the exception in flight (called from a catch (...) block): returns
// normally with a Python exception set.
void translate_exception() noexcept;

}  // namespace dd::py
