// The binding layer: what a file under python/bindings/ uses to declare module
// functions and classes. See python/README.md for the guide.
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
// returns the reported length (0 when unknown) for reserving.
std::size_t sequence_hint(PyObject* obj);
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
ClassSpec& spec_for() {
  ClassSpec* s = class_spec_of<T>;
  if (!s) dd::internal_failure("no Python class is declared for this payload type");
  return *s;
}

// Type check for an instance argument of class T.
template <class T>
void check_instance(PyObject* obj) {
  ClassSpec& s = spec_for<T>();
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
    std::vector<T> out;
    const std::size_t hint = sequence_hint(o);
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
    const std::size_t hint = sequence_hint(o);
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

// ============================================================================
// Results
// ============================================================================

// A fallible result with the entry's exception class for FusionError, or an
// explicit class and text (Raise, e.g. value_error(text)).
template <class T>
class Fallible {
 public:
  Fallible(T v) : v_(std::in_place_index<0>, std::move(v)) {}
  Fallible(dd::FusionError e) : v_(std::in_place_index<1>, std::move(e)) {}
  Fallible(Raise r) : v_(std::in_place_index<2>, std::move(r)) {}
  Fallible(dd::Result<T> r) : v_(from_result(std::move(r))) {}
  std::variant<T, dd::FusionError, Raise>& variant() { return v_; }

 private:
  static std::variant<T, dd::FusionError, Raise> from_result(dd::Result<T>&& r) {
    if (r.ok()) return std::variant<T, dd::FusionError, Raise>(std::in_place_index<0>, std::move(r).value());
    return std::variant<T, dd::FusionError, Raise>(std::in_place_index<1>, std::move(r).error());
  }
  std::variant<T, dd::FusionError, Raise> v_;
};

// A str made once, interned, on first use and kept for the process: a dict key
// or a constant text that many results share. Declare it as a static object.
class Interned {
 public:
  explicit constexpr Interned(const char* text) : text_(text) {}
  Interned(const Interned&) = delete;
  Interned& operator=(const Interned&) = delete;
  PyObject* get() const;  // borrowed
  const char* text() const { return text_; }

 private:
  const char* text_;
  mutable std::atomic<PyObject*> obj_{nullptr};
};

// The built form of a DictKeys: the interned keys and a dict holding them in
// order, each mapped to None.
struct DictTable {
  std::vector<PyObject*> keys;
  PyObject* dict;
};
const DictTable& dict_table(const char* const* names, std::size_t n, std::atomic<DictTable*>& cell);

// The fixed, ordered keys of a dict built many times (one per scan point).
// Dicts made from it start as a copy of a template holding the interned keys,
// so filling in the values neither hashes a key nor resizes the table.
// Declare it as a static object: `const DictKeys keys{"R", "B", "Ip"};`.
template <std::size_t N>
class DictKeys {
 public:
  template <class... S>
    requires(sizeof...(S) == N)
  explicit constexpr DictKeys(S... names) : names_{names...} {}
  DictKeys(const DictKeys&) = delete;
  DictKeys& operator=(const DictKeys&) = delete;
  const DictTable& table() const { return dict_table(names_, N, cell_); }

 private:
  const char* names_[N];
  mutable std::atomic<DictTable*> cell_{nullptr};
};
template <class... S>
DictKeys(S...) -> DictKeys<sizeof...(S)>;

// A new dict with the key order of the set() calls.
class Dict {
 public:
  Dict() : d_(checked(PyDict_New())) {}
  template <class V>
  Dict& set(const char* key, V&& value);
  template <class V>
  Dict& set(const Interned& key, V&& value);
  // The keys of `keys` in their order, mapped to `values` in the same order.
  template <std::size_t N, class... V>
  static Dict from_keys(const DictKeys<N>& keys, V&&... values);
  PyObject* get() const { return d_.get(); }
  PyObject* release() { return d_.release(); }

 private:
  explicit Dict(PyObject* owned) : d_(owned) {}
  void put(PyObject* key, PyObject* value) {  // takes over `value`
    Obj v(value);
    if (PyDict_SetItem(d_.get(), key, v.get()) < 0) throw_pending();
  }
  Obj d_;
};

// "separatrix_index" -> int; "non_closing_references" -> three citation strings.
void set_separatrix_index(Dict& d, std::uint64_t index);
void set_non_closing_references(Dict& d);

template <class T>
PyObject* new_instance(T&& payload);

template <class T>
struct is_tuple_like : std::false_type {};
template <class... A>
struct is_tuple_like<std::tuple<A...>> : std::true_type {};
template <class A, class B>
struct is_tuple_like<std::pair<A, B>> : std::true_type {};
template <class T, std::size_t N>
struct is_tuple_like<std::array<T, N>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// New reference for a C++ value (throws on failure).
template <class T>
PyObject* to_py(T&& value) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    return Py_NewRef(value ? Py_True : Py_False);
  } else if constexpr (std::is_floating_point_v<D>) {
    return checked(PyFloat_FromDouble(static_cast<double>(value)));
  } else if constexpr (std::is_integral_v<D> && std::is_unsigned_v<D>) {
    return checked(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(value)));
  } else if constexpr (std::is_integral_v<D>) {
    return checked(PyLong_FromLongLong(static_cast<long long>(value)));
  } else if constexpr (std::is_same_v<D, std::string> || std::is_same_v<D, std::string_view>) {
    return checked(PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size())));
  } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*> ||
                       (std::is_array_v<D> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<D>>, char>)) {
    return checked(PyUnicode_FromString(value));
  } else if constexpr (std::is_same_v<D, dd::Unit> || std::is_same_v<D, NoneT>) {
    return Py_NewRef(Py_None);
  } else if constexpr (std::is_same_v<D, NdArray> || std::is_same_v<D, ComplexNdArray>) {
    return make_array(std::move(value));
  } else if constexpr (std::is_same_v<D, Dict>) {
    return value.release();
  } else if constexpr (std::is_same_v<D, Interned>) {
    return Py_NewRef(value.get());
  } else if constexpr (std::is_same_v<D, Obj>) {
    if (!value) null_object();
    return value.release();
  } else if constexpr (is_optional<D>::value) {
    if (!value) return Py_NewRef(Py_None);
    return to_py(std::move(*value));
  } else if constexpr (is_tuple_like<D>::value) {
    constexpr std::size_t n = std::tuple_size_v<D>;
    Obj tup(checked(PyTuple_New(static_cast<Py_ssize_t>(n))));
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (PyTuple_SET_ITEM(tup.get(), I, to_py(std::get<I>(std::move(value)))), ...);
    }(std::make_index_sequence<n>());
    return tup.release();
  } else if constexpr (is_vector<D>::value) {
    if (value.size() > static_cast<std::size_t>(PY_SSIZE_T_MAX)) throw std::bad_alloc();
    Obj list(checked(PyList_New(static_cast<Py_ssize_t>(value.size()))));
    for (std::size_t i = 0; i < value.size(); ++i)
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), to_py(std::move(value[i])));
    return list.release();
  } else {
    // A payload record: a new instance of its class.
    return new_instance<D>(D(std::move(value)));
  }
}

template <class V>
Dict& Dict::set(const char* key, V&& value) {
  Obj k(checked(PyUnicode_FromString(key)));
  put(k.get(), to_py(std::forward<V>(value)));
  return *this;
}

template <class V>
Dict& Dict::set(const Interned& key, V&& value) {
  put(key.get(), to_py(std::forward<V>(value)));
  return *this;
}

template <std::size_t N, class... V>
Dict Dict::from_keys(const DictKeys<N>& keys, V&&... values) {
  static_assert(sizeof...(V) == N, "one value per key");
  const DictTable& t = keys.table();
  Dict d(checked(PyDict_Copy(t.dict)));
  std::size_t i = 0;
  (d.put(t.keys[i++], to_py(std::forward<V>(values))), ...);
  return d;
}

// Moves the payload into a freshly allocated instance `obj` and marks it live;
// on failure `obj` is released.
template <class T>
PyObject* place_payload(PyObject* obj, T&& payload) {
  using D = std::remove_cvref_t<T>;
  auto* inst = static_cast<Instance<D>*>(header_of(obj));
  try {
    new (inst->storage) D(std::forward<T>(payload));
  } catch (...) {
    Py_DECREF(obj);  // not live: deallocation skips the payload
    throw;
  }
  inst->live = 1;
  return obj;
}

template <class T>
PyObject* new_instance(T&& payload) {
  return place_payload(alloc_instance(spec_for<std::remove_cvref_t<T>>()), std::forward<T>(payload));
}

template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<dd::Result<T>> : std::true_type {};
template <class T>
struct is_fallible : std::false_type {};
template <class T>
struct is_fallible<Fallible<T>> : std::true_type {};

// The value a body produced, or the raised error (a FusionError becomes `exc`).
template <class R>
auto unwrap_payload(R&& r, Exc exc) {
  using D = std::remove_cvref_t<R>;
  if constexpr (is_result<D>::value) {
    if (!r.ok()) raise(exc_class(exc), r.error().message());
    return std::move(r).value();
  } else if constexpr (is_fallible<D>::value) {
    auto& v = r.variant();
    if (v.index() == 1) raise(exc_class(exc), std::get<1>(v).message());
    if (v.index() == 2) raise(exc_class(std::get<2>(v).exc), std::get<2>(v).text);
    return std::move(std::get<0>(v));
  } else {
    return D(std::forward<R>(r));
  }
}

// The entry's return value as a Python object.
template <class R>
PyObject* build_result(R&& r, Exc exc) {
  using D = std::remove_cvref_t<R>;
  if constexpr (is_result<D>::value || is_fallible<D>::value)
    return to_py(unwrap_payload(std::forward<R>(r), exc));
  else
    return to_py(std::forward<R>(r));
}

// ============================================================================
// Entries
// ============================================================================

template <class F>
struct fn_traits : fn_traits<decltype(&F::operator())> {};
template <class C, class R, class... A>
struct fn_traits<R (C::*)(A...) const> {
  using ret = R;
  using args = std::tuple<A...>;
  static constexpr std::size_t arity = sizeof...(A);
};
template <class C, class R, class... A>
struct fn_traits<R (C::*)(A...) const noexcept> : fn_traits<R (C::*)(A...) const> {};

template <class F>
concept Lambda = std::is_class_v<F> && std::is_default_constructible_v<F> && std::is_empty_v<F>;

struct EntrySpec {
  Signature sig;
  Exc exc;
  Borrow borrow;
  std::string doc;  // text signature block + docstring
};

std::string doc_text(const char* text_signature, const char* docstring);
EntrySpec* new_entry(const char* cls, const char* name, std::initializer_list<Param> params, Exc exc, Borrow borrow,
                     const char* text_signature, const char* docstring);

// Calls F with the converted arguments A... (parsed slots in `slots`); `self_args`
// are passed first (the payload of a method).
template <class F, class ArgTuple, std::size_t Skip, class... Self, std::size_t... I>
decltype(auto) call_converted(const EntrySpec& e, PyObject** slots, std::index_sequence<I...>, Self&... self) {
  using Args = std::tuple<std::remove_cvref_t<std::tuple_element_t<Skip + I, ArgTuple>>...>;
  Args args{convert_arg<std::tuple_element_t<I, Args>>(slots[I], e.sig.params[I])...};
  (void)args;
  return std::apply([&](auto&&... a) -> decltype(auto) { return F{}(self..., std::move(a)...); }, std::move(args));
}

template <class F, std::size_t Skip, class... Self>
PyObject* run_entry(const EntrySpec& e, PyObject** slots, Self&... self) {
  using T = fn_traits<F>;
  constexpr std::size_t n = T::arity - Skip;
  using R = typename T::ret;
  if constexpr (std::is_void_v<R>) {
    call_converted<F, typename T::args, Skip>(e, slots, std::make_index_sequence<n>(), self...);
    return Py_NewRef(Py_None);
  } else {
    return build_result(call_converted<F, typename T::args, Skip>(e, slots, std::make_index_sequence<n>(), self...),
                        e.exc);
  }
}

// Runs an entry body: a C++ exception becomes the Python error and a null result.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    translate_exception();
    return nullptr;
  }
}

template <class F>
struct FunctionStub {
  static inline EntrySpec* spec = nullptr;
  static constexpr std::size_t n = fn_traits<F>::arity;
  static PyObject* fast(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
      PyObject* slots[n ? n : 1] = {};
      parse_fast(spec->sig, args, nargs, kwnames, slots);
      return run_entry<F, 0>(*spec, slots);
    });
  }
  static PyObject* noargs(PyObject*, PyObject*) noexcept {
    return guarded([] { return run_entry<F, 0>(*spec, nullptr); });
  }
};

// A module function: registered under `name` for module initialisation.
class Function {
 public:
  template <Lambda F>
  Function(const char* name, const char* text_signature, const char* docstring, std::initializer_list<Param> params,
           F, Exc exc = Exc::Value) {
    using S = FunctionStub<F>;
    if (S::spec) declaration_error(std::string("one body used for two entries: ") + name);
    S::spec = new_entry(nullptr, name, params, exc, Borrow::Shared, text_signature, docstring);
    if (S::spec->sig.params.size() != fn_traits<F>::arity)
      declaration_error(std::string("parameter count does not match the body of ") + name);
    auto* def = new PyMethodDef{name, nullptr, 0, S::spec->doc.c_str()};
    if (fn_traits<F>::arity == 0) {
      def->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&S::noargs));
      def->ml_flags = METH_NOARGS | METH_STATIC;
    } else {
      def->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&S::fast));
      def->ml_flags = METH_FASTCALL | METH_KEYWORDS | METH_STATIC;
    }
    register_entry({name, nullptr, def});
  }
};

// ---- class pieces -------------------------------------------------------------

template <class T, class F>
struct MethodStub {
  static inline EntrySpec* spec = nullptr;
  static constexpr std::size_t n = fn_traits<F>::arity - 1;
  static PyObject* fast(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
      PyObject* slots[n ? n : 1] = {};
      parse_fast(spec->sig, args, nargs, kwnames, slots);
      BorrowGuard guard(self, spec->borrow);
      T& payload = static_cast<Instance<T>*>(header_of(self))->payload();
      return run_entry<F, 1>(*spec, slots, payload);
    });
  }
  static PyObject* noargs(PyObject* self, PyObject*) noexcept {
    return guarded([&] {
      BorrowGuard guard(self, spec->borrow);
      T& payload = static_cast<Instance<T>*>(header_of(self))->payload();
      return run_entry<F, 1>(*spec, nullptr, payload);
    });
  }
};

template <class T, class F>
struct CtorStub {
  static inline EntrySpec* spec = nullptr;
  static constexpr std::size_t n = fn_traits<F>::arity;
  static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return guarded([&] {
      PyObject* slots[n ? n : 1] = {};
      parse_tuple(spec->sig, args, kwargs, slots);
      T payload = unwrap_payload(
          call_converted<F, typename fn_traits<F>::args, 0>(*spec, slots, std::make_index_sequence<n>()), spec->exc);
      Obj empty(checked(PyTuple_New(0)));
      PyObject* obj = PyBaseObject_Type.tp_new(type, empty.get(), nullptr);
      if (!obj) throw_pending();
      return place_payload(obj, std::move(payload));
    });
  }
};

// Payload destructors cannot throw (a throwing destructor ends the process), so
// the only failure left here is a type without a free routine.
template <class T>
void dealloc_instance(PyObject* self) noexcept {
  auto* inst = static_cast<Instance<T>*>(header_of(self));
  if (inst->live) {
    inst->live = 0;
    inst->payload().~T();
  }
  PyTypeObject* tp = Py_TYPE(self);
  if (!tp->tp_free) {
    report_unraisable_internal("PyBaseObject_Type should have tp_free");
    return;
  }
  tp->tp_free(self);
  Py_DECREF(tp);
}

// F applied to the payload under a shared borrow, as a new Python object.
template <class T, class F>
PyObject* read_payload(PyObject* self) noexcept {
  return guarded([&] {
    BorrowGuard guard(self, Borrow::Shared);
    const T& payload = static_cast<Instance<T>*>(header_of(self))->payload();
    return to_py(F{}(payload));
  });
}

template <class T, class G>
struct GetterStub {
  static PyObject* get(PyObject* self, void*) noexcept { return read_payload<T, G>(self); }
};

template <class T, class S>
struct SetterStub {
  using V = std::remove_cvref_t<std::tuple_element_t<1, typename fn_traits<S>::args>>;
  static int set(PyObject* self, PyObject* value, void* closure) noexcept {
    try {
      if (!value) raise(PyExc_AttributeError, "property has no deleter");
      V v = [&]() -> V {
        try {
          return Conv<V>::from(value);
        } catch (const ErrorSet&) {
          add_arg_note(static_cast<const char*>(closure));
          throw;
        }
      }();
      BorrowGuard guard(self, Borrow::Exclusive);
      S{}(static_cast<Instance<T>*>(header_of(self))->payload(), std::move(v));
      return 0;
    } catch (...) {
      translate_exception();
      return -1;
    }
  }
};

template <class T, class F>
struct ReprStub {
  struct Text {  // the repr is always a str
    std::string operator()(const T& payload) const { return std::string(F{}(payload)); }
  };
  static PyObject* repr(PyObject* self) noexcept { return read_payload<T, Text>(self); }
};

template <class T, class F>
struct IntStub {
  static PyObject* to_int(PyObject* self) noexcept { return read_payload<T, F>(self); }
};

template <class F>
struct ClassAttrStub {
  static PyObject* make() {
    static PyObject* cached = nullptr;  // filled once, held for the process
    if (!cached) {
      PyObject* made = to_py(F{}());
      if (cached) {
        Py_DECREF(made);
      } else {
        cached = made;
      }
    }
    return Py_NewRef(cached);
  }
};

// The pieces a Class<T> declaration lists. Helpers below build them.
template <class F>
struct CtorPiece {
  const char* text_signature;
  std::initializer_list<Param> params;
  Exc exc;
};
template <class F>
struct MethodPiece {
  const char* name;
  const char* text_signature;
  const char* docstring;
  Borrow borrow;
  std::initializer_list<Param> params;
  Exc exc;
};
template <class G, class S>
struct AttrPiece {
  const char* name;
};
template <class F>
struct ReprPiece {};
template <class F>
struct IntPiece {};
template <class F>
struct ClassAttrPiece {
  const char* name;
};

// Constructor: F(args...) returns T, dd::Result<T> or Fallible<T>.
template <Lambda F>
CtorPiece<F> ctor(const char* text_signature, std::initializer_list<Param> params, F, Exc exc = Exc::Value) {
  return {text_signature, params, exc};
}
// Method: F(const T&, args...) for shared, F(T&, args...) for exclusive.
template <Lambda F>
MethodPiece<F> method(const char* name, const char* text_signature, const char* docstring, Borrow borrow,
                      std::initializer_list<Param> params, F, Exc exc = Exc::Value) {
  return {name, text_signature, docstring, borrow, params, exc};
}
// Static method: F(args...).
template <class F>
struct StaticMethodPiece {
  const char* name;
  const char* text_signature;
  const char* docstring;
  std::initializer_list<Param> params;
  Exc exc;
};
template <Lambda F>
StaticMethodPiece<F> static_method(const char* name, const char* text_signature, const char* docstring,
                                   std::initializer_list<Param> params, F, Exc exc = Exc::Value) {
  return {name, text_signature, docstring, params, exc};
}
struct NoSetter {};
// Read-only attribute: G(const T&) returns the value.
template <Lambda G>
AttrPiece<G, NoSetter> attribute(const char* name, G) {
  return {name};
}
// Read-write attribute: S(T&, V) stores a converted V.
template <Lambda G, Lambda S>
AttrPiece<G, S> attribute(const char* name, G, S) {
  return {name};
}
template <Lambda F>
ReprPiece<F> repr(F) {
  return {};
}
template <Lambda F>
IntPiece<F> int_form(F) {
  return {};
}
// Class attribute: F() returns the value (a payload gives an instance), computed
// once when the type is built.
template <Lambda F>
ClassAttrPiece<F> class_attr(const char* name, F) {
  return {name};
}

template <class T>
class Class {
  // Instances come from the interpreter's allocator, which aligns to 16 bytes.
  static_assert(alignof(T) <= 16, "payload alignment above 16 bytes is not supported");
  static_assert(std::is_move_constructible_v<T>, "payloads are moved into their instance");

 public:
  // text_signature: the constructor's ("PyX(a, b=1)"), or nullptr for a class
  // without constructor (it cannot be instantiated from Python).
  template <class... Pieces>
  Class(const char* name, const char* docstring, Pieces&&... pieces) {
    spec_.name = name;
    spec_.basicsize = static_cast<Py_ssize_t>(sizeof(Instance<T>));
    spec_.tp_dealloc = &dealloc_instance<T>;
    (add(pieces), ...);
    spec_.doc = spec_.has_ctor ? doc_text(ctor_sig_, docstring) : std::string(docstring ? docstring : "");
    if (class_spec_of<T>)
      declaration_error(std::string("payload type declared for two classes: ") + name);
    else
      class_spec_of<T> = &spec_;
    register_entry({name, &spec_, nullptr});
  }
  ClassSpec& spec() { return spec_; }

 private:
  template <class F>
  void add(const CtorPiece<F>& p) {
    using S = CtorStub<T, F>;
    if (S::spec) declaration_error(std::string("one body used for two entries in ") + spec_.name);
    S::spec = new_entry(spec_.name, "__new__", p.params, p.exc, Borrow::Shared, nullptr, nullptr);
    if (S::spec->sig.params.size() != fn_traits<F>::arity)
      declaration_error(std::string("parameter count does not match the constructor of ") + spec_.name);
    spec_.has_ctor = true;
    spec_.tp_new = &S::tp_new;
    ctor_sig_ = p.text_signature;
  }
  template <class F>
  void add(const StaticMethodPiece<F>& p) {
    using S = FunctionStub<F>;  // a static method is called like a module function
    if (S::spec) declaration_error(std::string("one body used for two entries in ") + spec_.name);
    S::spec = new_entry(spec_.name, p.name, p.params, p.exc, Borrow::Shared, p.text_signature, p.docstring);
    check_arity(S::spec, fn_traits<F>::arity, p.name);
    spec_.methods.push_back({p.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&S::fast)),
                             METH_FASTCALL | METH_KEYWORDS | METH_STATIC, S::spec->doc.c_str()});
  }
  template <class F>
  void add(const MethodPiece<F>& p) {
    if constexpr (fn_traits<F>::arity >= 1) {
      using First = std::tuple_element_t<0, typename fn_traits<F>::args>;
      static_assert(std::is_same_v<std::remove_cvref_t<First>, T> && std::is_lvalue_reference_v<First>,
                    "a method's first parameter is the payload (const T& or T&)");
      using S = MethodStub<T, F>;
      if (S::spec) declaration_error(std::string("one body used for two entries in ") + spec_.name);
      S::spec = new_entry(spec_.name, p.name, p.params, p.exc, p.borrow, p.text_signature, p.docstring);
      if (p.borrow == Borrow::Shared && !std::is_const_v<std::remove_reference_t<First>>)
        declaration_error(std::string("shared method takes a mutable payload: ") + p.name);
      check_arity(S::spec, fn_traits<F>::arity - 1, p.name);
      if (fn_traits<F>::arity == 1)
        spec_.methods.push_back({p.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&S::noargs)),
                                 METH_NOARGS, S::spec->doc.c_str()});
      else
        spec_.methods.push_back({p.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&S::fast)),
                                 METH_FASTCALL | METH_KEYWORDS, S::spec->doc.c_str()});
    }
  }
  template <class G, class S>
  void add(const AttrPiece<G, S>& p) {
    PyGetSetDef def{p.name, &GetterStub<T, G>::get, nullptr, nullptr, const_cast<char*>(p.name)};
    if constexpr (!std::is_same_v<S, NoSetter>) def.set = &SetterStub<T, S>::set;
    spec_.getset.push_back(def);
  }
  template <class F>
  void add(const ReprPiece<F>&) {
    spec_.tp_repr = &ReprStub<T, F>::repr;
  }
  template <class F>
  void add(const IntPiece<F>&) {
    spec_.nb_int = &IntStub<T, F>::to_int;
  }
  template <class F>
  void add(const ClassAttrPiece<F>& p) {
    spec_.class_attrs.push_back({p.name, &ClassAttrStub<F>::make});
  }
  void check_arity(EntrySpec* e, std::size_t arity, const char* name) {
    if (e->sig.params.size() != arity)
      declaration_error(std::string("parameter count does not match the body of ") + spec_.name + "." + name);
  }

  // Declarations are const objects; the interpreter-facing state is filled in later.
  mutable ClassSpec spec_;
  const char* ctor_sig_ = nullptr;
};

}  // namespace dd::py
