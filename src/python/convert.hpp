// Argument kinds of the binding tables and their converters from Python
// objects: Conv<T>::from(obj) and Conv<T>::absent(default).
#pragma once
#include "python/arrays.hpp"
#include "python/errors.hpp"
#include "python/frame.hpp"
#include "python/types.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace dd::py {

// ============================================================================
// Argument kinds beyond the plain C++ types
// ============================================================================

// A defaulted parameter whose default the body computes ({"name", absent}):
// empty only when the caller gave nothing; None is converted like any object.
template <class T>
struct Maybe {
  std::optional<T> value;
  bool has_value() const { return value.has_value(); }
  const T& operator*() const { return *value; }
  T& operator*() { return *value; }
  const T* operator->() const { return &*value; }
};

// An instance of the module class of payload T, borrowed shared for the call.
template <class T>
class Shared {
 public:
  explicit Shared(PyObject* obj) : obj_(obj) {
    Py_INCREF(obj_);
    try {
      require_live(obj_);
      borrow_shared(header_of(obj_));
    } catch (...) {
      Py_DECREF(obj_);
      throw;
    }
  }
  Shared(Shared&& o) noexcept : obj_(o.obj_) { o.obj_ = nullptr; }
  Shared(const Shared&) = delete;
  ~Shared() {
    if (obj_) {
      release_shared(header_of(obj_));
      Py_DECREF(obj_);
    }
  }
  const T& get() const { return static_cast<Instance<T>*>(header_of(obj_))->payload(); }
  const T* operator->() const { return &get(); }
  PyObject* object() const { return obj_; }

 private:
  PyObject* obj_;
};

// A copy of the payload of an instance of the module class of payload T,
// taken under a shared borrow at conversion.
template <class T>
struct Copied {
  T value;
};

// A sequence of instances of the module class of payload T, each copied under
// a shared borrow (a str, a non-sequence, or a wrong item is refused).
template <class T>
struct InstanceList {
  std::vector<T> items;
};

// ============================================================================
// Converters: Conv<T>::from(obj) and Conv<T>::absent(default)
// ============================================================================

[[noreturn]] void bad_default(const char* what);

double to_double(PyObject* obj);
std::uint64_t to_u64(PyObject* obj);
std::int64_t to_i64(PyObject* obj);
bool to_bool(PyObject* obj);
std::string to_string(PyObject* obj);
void to_float_array(PyObject* obj, double* out, std::size_t n);  // sequence of exactly n numbers

// Sequence check shared by the list conversions: refuses str and non-sequences,
// returns the reported length (0 when unknown) for reserving. Where the length
// is exact (list, tuple, NumPy array) a copy of `item_size`-byte items that
// could never fit in memory is std::bad_alloc before any item is read.
std::size_t sequence_hint(PyObject* obj, std::size_t item_size);
// Iterate a sequence, calling f(item) for each (borrowed item).
template <class F>
void for_each_item(PyObject* obj, F&& f) {
  Obj it(PyObject_GetIter(obj));
  if (!it) throw_pending();
  while (PyObject* raw = PyIter_Next(it.get())) {
    Obj item(raw);
    f(item.get());
  }
  if (PyErr_Occurred()) throw_pending();
}

// The class type object of payload T (internal failure when none is declared).
template <class T>
ClassDeclaration& declaration_for() {
  ClassDeclaration* s = class_declaration_of<T>;
  if (!s) dd::internal_failure("no Python class is declared for this payload type");
  return *s;
}

// Type check for an instance argument of class T.
template <class T>
void check_instance(PyObject* obj) {
  ClassDeclaration& s = declaration_for<T>();
  PyTypeObject* t = type_object(s);
  if (Py_TYPE(obj) != t && !PyType_IsSubtype(Py_TYPE(obj), t)) raise_not_instance(obj, s.name);
}

template <class T>
T copy_payload(PyObject* obj) {
  check_instance<T>(obj);
  BorrowGuard guard(obj, Borrow::Shared);
  return static_cast<Instance<T>*>(header_of(obj))->payload();
}

template <class T>
struct Conv;

template <>
struct Conv<double> {
  static double from(PyObject* o) { return PyFloat_CheckExact(o) ? PyFloat_AS_DOUBLE(o) : to_double(o); }
  static double absent(const Default& d) {
    if (d.kind == Default::Float) return d.f;
    if (d.kind == Default::Int) return static_cast<double>(d.i);
    bad_default("float");
  }
};

template <>
struct Conv<std::uint64_t> {
  static std::uint64_t from(PyObject* o) { return to_u64(o); }
  static std::uint64_t absent(const Default& d) {
    if (d.kind == Default::Int && d.i >= 0) return static_cast<std::uint64_t>(d.i);
    bad_default("unsigned int");
  }
};

template <>
struct Conv<std::int64_t> {
  static std::int64_t from(PyObject* o) { return to_i64(o); }
  static std::int64_t absent(const Default& d) {
    if (d.kind == Default::Int) return d.i;
    bad_default("int");
  }
};

template <>
struct Conv<bool> {
  static bool from(PyObject* o) {
    if (o == Py_True) return true;
    if (o == Py_False) return false;
    return to_bool(o);
  }
  static bool absent(const Default& d) {
    if (d.kind == Default::Bool) return d.b;
    bad_default("bool");
  }
};

template <>
struct Conv<std::string> {
  static std::string from(PyObject* o) { return to_string(o); }
  static std::string absent(const Default& d) {
    if (d.kind == Default::Str) return d.s;
    bad_default("str");
  }
};

template <class T>
struct Conv<std::optional<T>> {
  static std::optional<T> from(PyObject* o) {
    if (o == Py_None) return std::nullopt;
    return Conv<T>::from(o);
  }
  static std::optional<T> absent(const Default& d) {
    if (d.kind == Default::None) return std::nullopt;
    return Conv<T>::absent(d);
  }
};

template <class T>
struct Conv<Maybe<T>> {
  static Maybe<T> from(PyObject* o) { return Maybe<T>{Conv<T>::from(o)}; }
  static Maybe<T> absent(const Default& d) {
    if (d.kind == Default::Absent) return Maybe<T>{};
    return Maybe<T>{Conv<T>::absent(d)};
  }
};

// A sequence (not a str), each item by its own converter: floats, offsets, or
// e.g. std::vector<std::array<double, 4>> for a list of 4-number rows.
template <class T>
struct Conv<std::vector<T>> {
  static std::vector<T> from(PyObject* o) {
    if constexpr (std::is_same_v<T, double>) {
      // The common case of a float64 array: its values without a float object each.
      if (auto view = plain_float64_array1(o)) return view->to_vector();
    }
    std::vector<T> out;
    const std::size_t hint = sequence_hint(o, sizeof(T));
    if (hint) out.reserve(hint);
    for_each_item(o, [&](PyObject* item) { out.push_back(Conv<T>::from(item)); });
    return out;
  }
  static std::vector<T> absent(const Default&) { bad_default("sequence"); }
};

// The object itself (a new reference), for the rare entry that inspects it.
template <>
struct Conv<Obj> {
  static Obj from(PyObject* o) { return Obj(Py_NewRef(o)); }
  static Obj absent(const Default& d) {
    if (d.kind == Default::None) return Obj(Py_NewRef(Py_None));
    bad_default("object");
  }
};

template <std::size_t N>
struct Conv<std::array<double, N>> {
  static std::array<double, N> from(PyObject* o) {
    std::array<double, N> out{};
    to_float_array(o, out.data(), N);
    return out;
  }
  static std::array<double, N> absent(const Default&) { bad_default("fixed-size sequence"); }
};

template <class T>
struct Conv<Shared<T>> {
  static Shared<T> from(PyObject* o) {
    check_instance<T>(o);
    return Shared<T>(o);
  }
  static Shared<T> absent(const Default&) { bad_default("instance"); }
};

template <class T>
struct Conv<Copied<T>> {
  static Copied<T> from(PyObject* o) { return Copied<T>{copy_payload<T>(o)}; }
  static Copied<T> absent(const Default&) { bad_default("instance"); }
};

template <class T>
struct Conv<InstanceList<T>> {
  static InstanceList<T> from(PyObject* o) {
    InstanceList<T> out;
    const std::size_t hint = sequence_hint(o, sizeof(T));
    if (hint) out.items.reserve(hint);
    for_each_item(o, [&](PyObject* item) { out.items.push_back(copy_payload<T>(item)); });
    return out;
  }
  static InstanceList<T> absent(const Default&) { bad_default("sequence of instances"); }
};

template <>
struct Conv<ArrayView1> {
  static ArrayView1 from(PyObject* o) { return array_arg1(o); }
  static ArrayView1 absent(const Default&) { bad_default("array"); }
};
template <>
struct Conv<ArrayView2> {
  static ArrayView2 from(PyObject* o) { return array_arg2(o); }
  static ArrayView2 absent(const Default&) { bad_default("array"); }
};
template <>
struct Conv<ComplexArrayView> {
  static ComplexArrayView from(PyObject* o) { return complex_array_arg(o); }
  static ComplexArrayView absent(const Default&) { bad_default("array"); }
};
template <>
struct Conv<ArrayCopy1> {
  static ArrayCopy1 from(PyObject* o) { return ArrayCopy1{array_arg1(o).to_vector()}; }
  static ArrayCopy1 absent(const Default&) { bad_default("array"); }
};
template <>
struct Conv<ArrayCopy2> {
  static ArrayCopy2 from(PyObject* o) {
    ArrayView2 v = array_arg2(o);
    return ArrayCopy2{v.to_vector(), v.rows(), v.cols()};
  }
  static ArrayCopy2 absent(const Default&) { bad_default("array"); }
};

// A sequence too long to copy: the interpreter's MemoryError, named like any
// conversion failure.
[[noreturn]] inline void memory_error_for(const char* name) {
  PyErr_NoMemory();
  add_arg_note(name);
  throw ErrorSet{};
}

// One argument: the default when the slot is empty, else the conversion with
// the "while processing" note on failure.
template <class T>
T convert_arg(PyObject* obj, const Param& p) {
  if (!obj) return Conv<T>::absent(p.def);
  try {
    return Conv<T>::from(obj);
  } catch (const ErrorSet&) {
    add_arg_note(p.name);
    throw;
  } catch (const std::bad_alloc&) {
    memory_error_for(p.name);
  } catch (const std::length_error&) {
    memory_error_for(p.name);
  }
}

}  // namespace dd::py
