// Argument conversions of the scalar and sequence kinds, entry records, dict pieces.
#include <cstring>
#include <memory>

#include "base/memory.hpp"
#include "base/numfmt.hpp"
#include "python/api.hpp"

namespace dd::py {

// Reached when a parameter's declared default has a kind its converter cannot take, which is a
// fault in a binding table rather than in the caller's arguments.
void bad_default(const char* what) {
  dd::internal_failure(std::string("a parameter default does not fit its kind (") + what + ")");
}

double to_double(PyObject* obj) {
  // Exact ints are read with PyLong_AsDouble, which raises OverflowError for an int too large for
  // a double. Anything else goes through PyFloat_AsDouble and the object's float conversion.
  const double v = PyLong_CheckExact(obj) ? PyLong_AsDouble(obj) : PyFloat_AsDouble(obj);
  // -1.0 is also a valid value, so only a pending exception marks a failure.
  if (v == -1.0 && PyErr_Occurred()) throw ErrorSet{};
  return v;
}

namespace {
// An int, or an object with __index__, read by `as`.
template <class T>
T integer_value(PyObject* obj, T (*as)(PyObject*)) {
  // index keeps the __index__ result alive while `as` reads it. An object without __index__, such
  // as a float, fails here with the interpreter's TypeError; a bool passes PyLong_Check and reads
  // as 0 or 1.
  Obj index;
  if (!PyLong_Check(obj)) {
    index = Obj(PyNumber_Index(obj));
    if (!index) throw ErrorSet{};
    obj = index.get();
  }
  const T v = as(obj);
  // For the unsigned case, static_cast<T>(-1) is the largest value, which is also the error return
  // of PyLong_AsUnsignedLongLong. A negative int therefore surfaces as its OverflowError.
  if (v == static_cast<T>(-1) && PyErr_Occurred()) throw ErrorSet{};
  return v;
}
}  // namespace

std::uint64_t to_u64(PyObject* obj) { return integer_value(obj, PyLong_AsUnsignedLongLong); }

std::int64_t to_i64(PyObject* obj) { return integer_value(obj, PyLong_AsLongLong); }

namespace {

// NumPy's bool scalar type ("bool_" in 1.x, "bool" in 2.x, module "numpy").
bool is_numpy_bool_type(PyTypeObject* tp) {
  // Every lookup failure counts as "not a NumPy bool" and clears the error, so an ordinary object
  // falls through to the not-a-bool error in to_bool.
  Obj module(PyObject_GetAttrString(reinterpret_cast<PyObject*>(tp), "__module__"));
  if (!module) {
    discard_pending();
    return false;
  }
  const char* m = PyUnicode_Check(module.get()) ? PyUnicode_AsUTF8(module.get()) : nullptr;
  if (!m) {
    PyErr_Clear();
    return false;
  }
  if (std::strcmp(m, "numpy") != 0) return false;
  Obj name(PyType_GetName(tp));
  if (!name) {
    PyErr_Clear();
    return false;
  }
  const char* n = PyUnicode_AsUTF8(name.get());
  if (!n) {
    PyErr_Clear();
    return false;
  }
  return std::strcmp(n, "bool_") == 0 || std::strcmp(n, "bool") == 0;
}

}  // namespace

// Only True, False and a NumPy bool scalar are accepted. 1, 0 and other truthy objects are refused
// rather than tested for truth.
bool to_bool(PyObject* obj) {
  if (obj == Py_True) return true;
  if (obj == Py_False) return false;
  PyTypeObject* tp = Py_TYPE(obj);
  if (is_numpy_bool_type(tp)) {
    if (!tp->tp_as_number || !tp->tp_as_number->nb_bool)
      raise(PyExc_TypeError, "object of type '" + type_qualname(obj) + "' does not define a '__bool__' conversion");
    const int r = tp->tp_as_number->nb_bool(obj);
    if (r < 0) throw ErrorSet{};
    return r != 0;
  }
  raise_not_instance(obj, "bool");
}

std::string to_string(PyObject* obj) {
  if (!PyUnicode_Check(obj)) raise_not_instance(obj, "str");
  Py_ssize_t len = 0;
  // The explicit length keeps embedded NUL characters. A str with lone surrogates fails to encode,
  // and its error propagates.
  const char* s = PyUnicode_AsUTF8AndSize(obj, &len);
  if (!s) throw ErrorSet{};
  return std::string(s, static_cast<std::size_t>(len));
}

std::size_t sequence_hint(PyObject* obj, std::size_t item_size) {
  if (PyUnicode_Check(obj)) raise(PyExc_TypeError, "Can't extract `str` to a list of numbers");
  if (!PySequence_Check(obj)) raise_not_instance(obj, "Sequence");
  const Py_ssize_t n = PySequence_Size(obj);
  // An unknown length is not an error here: the hint drops to zero and the later iteration
  // decides.
  if (n < 0) {
    discard_pending();
    return 0;
  }
  // A zero-stride array reports 2^40 items it does not hold; copied item by
  // item it would grow until the process is killed.
  if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj) || is_ndarray(obj))
    dd::require_fits_in_memory(static_cast<std::uint64_t>(n), item_size);
  // Only a hint: a class may report an absurd length, so the reservation is capped.
  constexpr std::size_t kMaxReserve = std::size_t{1} << 20;
  // For example, a 5,000,000-item list passes the memory check but reserves only 1,048,576 slots,
  // and the vector grows past that as items are read.
  return static_cast<std::size_t>(n) < kMaxReserve ? static_cast<std::size_t>(n) : kMaxReserve;
}

void to_float_array(PyObject* obj, double* out, std::size_t n) {
  if (PyUnicode_Check(obj)) raise(PyExc_TypeError, "Can't extract `str` to a list of numbers");
  if (!PySequence_Check(obj)) raise_not_instance(obj, "Sequence");
  const Py_ssize_t len = PySequence_Size(obj);
  if (len < 0) throw ErrorSet{};
  // The length must be exact: n of 4 with 3 items gives "expected a sequence of length 4 (got 3)".
  if (static_cast<std::size_t>(len) != n)
    raise(PyExc_ValueError, "expected a sequence of length " + fmt_num(static_cast<std::uint64_t>(n)) + " (got " +
                                fmt_num(static_cast<std::uint64_t>(len)) + ")");
  for (std::size_t i = 0; i < n; ++i) {
    Obj item(PySequence_GetItem(obj, static_cast<Py_ssize_t>(i)));
    if (!item) throw ErrorSet{};
    out[i] = Conv<double>::from(item.get());
  }
}

std::string doc_text(const char* text_signature, const char* docstring) {
  std::string doc;
  if (text_signature) {
    doc = text_signature;
    // The prefix of signature, "--" and a blank line is the layout from which CPython derives
    // __text_signature__.
    doc += "\n--\n\n";
  }
  if (docstring) doc += docstring;
  return doc;
}

EntryDeclaration* new_entry(const char* cls, const char* name, std::initializer_list<Param> params, Exc exc,
                            Borrow borrow, const char* text_signature, const char* docstring) {
  // Lives for the process: the method tables point into it.
  return new EntryDeclaration{Signature(cls, name, params), exc, borrow, doc_text(text_signature, docstring)};
}

PyObject* Interned::get() const {
  // Interning happens on first use. A racing thread may intern too; the compare-exchange keeps
  // exactly one stored reference, and the loser drops its own and returns the stored one.
  if (PyObject* o = obj_.load(std::memory_order_acquire)) return o;
  PyObject* made = checked(PyUnicode_InternFromString(text_));
  PyObject* expected = nullptr;
  if (!obj_.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
    Py_DECREF(made);  // another thread stored first
    return expected;
  }
  return made;  // held for the process
}

// Builds the interned keys once, together with a dict mapping each key to None, and caches them in
// cell. Duplicates show up because repeated keys collapse in the dict: names a, b, a with n of 3
// give a dict of size 2.
const DictTable& dict_table(const char* const* names, std::size_t n, std::atomic<DictTable*>& cell) {
  if (DictTable* t = cell.load(std::memory_order_acquire)) return *t;
  auto made = std::make_unique<DictTable>();
  made->keys.reserve(n);
  Obj dict(checked(PyDict_New()));
  for (std::size_t i = 0; i < n; ++i) {
    Obj key(checked(PyUnicode_InternFromString(names[i])));
    if (PyDict_SetItem(dict.get(), key.get(), Py_None) < 0) throw_pending();
    made->keys.push_back(key.release());
  }
  const bool distinct = PyDict_GET_SIZE(dict.get()) == static_cast<Py_ssize_t>(n);
  made->dict = dict.release();
  DictTable* expected = nullptr;
  // A duplicate name or a lost race releases this copy's references before the check or the
  // return.
  if (!distinct || !cell.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) {
    for (PyObject* k : made->keys) Py_DECREF(k);
    Py_DECREF(made->dict);
    dd::check(distinct, "a dict key template names a key twice");
    return *expected;  // another thread stored first
  }
  return *made.release();  // held for the process
}

void set_separatrix_index(Dict& d, std::uint64_t index) { d.set("separatrix_index", index); }

void set_non_closing_references(Dict& d) {
  // Publications that do not close the rotating FRC equilibrium.
  static const char* const kRefs[3] = {"Tuszewski88", "Gota 2021, C-2W positive-net-heating table",
                                       "Steinhauer11 Fig.3"};
  // PyList_SET_ITEM steals each new string, so no separate release is needed.
  Obj list(checked(PyList_New(3)));
  for (Py_ssize_t i = 0; i < 3; ++i) PyList_SET_ITEM(list.get(), i, checked(PyUnicode_FromString(kRefs[i])));
  d.set("non_closing_references", std::move(list));
}

}  // namespace dd::py
