// Results of entry bodies: fallible values, interned keys, dicts, and their
// conversion to Python objects.
#pragma once
#include "python/convert.hpp"

namespace dd::py {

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
  } else if constexpr (std::is_same_v<D, NdArray> || std::is_same_v<D, ComplexNdArray> ||
                       std::is_same_v<D, BufferArray>) {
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
  return place_payload(alloc_instance(declaration_for<std::remove_cvref_t<T>>()), std::forward<T>(payload));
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
    if (!r.ok()) raise_fusion_error(exc, r.error());
    return std::move(r).value();
  } else if constexpr (is_fallible<D>::value) {
    auto& v = r.variant();
    if (v.index() == 1) raise_fusion_error(exc, std::get<1>(v));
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

}  // namespace dd::py
