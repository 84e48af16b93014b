// NumPy C-API table (by index, no NumPy headers), argument views and result arrays.
#include "python/arrays.hpp"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <new>

#include "base/memory.hpp"

namespace dd::py {

namespace {

// The leading fields of NumPy's array object, the same in NumPy 1.x and 2.x.
struct NpArray {
  // The layout must match NumPy's array object field for field, because arrays are read by casting
  // their PyObject pointer to this struct; only these leading fields are ever touched, so NumPy's
  // later fields need no mirror here.
  PyObject_HEAD
  char* data;
  int nd;
  Py_ssize_t* dimensions;
  Py_ssize_t* strides;
  PyObject* base;
  PyObject* descr;
  int flags;
};

// These are bits of the array's flags field: aligned_block tests the first three, and wrap_buffer
// passes kWriteable when it creates a result.
constexpr int kCContiguous = 0x0001;
constexpr int kFContiguous = 0x0002;
constexpr int kAligned = 0x0100;
constexpr int kWriteable = 0x0400;
// These are type numbers passed to DescrFromType, which gives the float64 and complex128
// descriptors stored in Api.
constexpr int kTypeDouble = 12;
constexpr int kTypeCDouble = 15;

// Indices into the C-API table.
constexpr int kGetNDArrayCVersion = 0;
// Slot 2 holds the ndarray type object itself, not a function; every other index used here is a
// function pointer, cast to one of the signatures below.
constexpr int kArrayType = 2;
constexpr int kDescrFromType = 45;
constexpr int kNewFromDescr = 94;
constexpr int kEquivTypes = 182;
constexpr int kGetEndianness = 210;
constexpr int kGetNDArrayCFeatureVersion = 211;
constexpr int kSetBaseObject = 282;

using GetVersionFn = unsigned int (*)();
using DescrFromTypeFn = PyObject* (*)(int);
using NewFromDescrFn = PyObject* (*)(PyTypeObject*, PyObject*, int, Py_ssize_t*, Py_ssize_t*, void*, int, PyObject*);
using EquivTypesFn = unsigned char (*)(PyObject*, PyObject*);
using EndiannessFn = int (*)();
using SetBaseFn = int (*)(PyObject*, PyObject*);

// Built by load_array_api and published through g_api; each descriptor carries one reference, and
// the published instance never gives it up.
struct Api {
  void** table;
  PyTypeObject* array_type;
  PyObject* double_descr;   // kept for the process
  PyObject* cdouble_descr;
};

// Null until api() first succeeds; readers use an acquire load, so the Api fields written before
// the compare-exchange are visible to them.
std::atomic<Api*> g_api{nullptr};

// Lower-case hex without a prefix, so the messages below read as 0x followed by this text; 32
// bytes hold any unsigned long.
std::string hex(unsigned long v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lx", v);
  return buf;
}

// Imports NumPy's C-API table and checks its versions; null with the Python error on failure.
Api* load_array_api() {
  // Each step returns null as soon as a call fails and leaves the Python error set for api() to
  // report; the Obj holders drop the references taken so far.
  Obj numpy(PyImport_ImportModule("numpy"));
  if (!numpy) return nullptr;
  Obj version(PyObject_GetAttrString(numpy.get(), "__version__"));
  if (!version) return nullptr;
  Obj lib(PyImport_ImportModule("numpy.lib"));
  if (!lib) return nullptr;
  Obj nv(PyObject_CallMethod(lib.get(), "NumpyVersion", "O", version.get()));
  if (!nv) return nullptr;
  Obj major_obj(PyObject_GetAttrString(nv.get(), "major"));
  if (!major_obj) return nullptr;
  const long major = PyLong_AsLong(major_obj.get());
  // -1 is also a valid result here, so only a pending error marks a failure.
  if (major == -1 && PyErr_Occurred()) return nullptr;
  // The major version picks the module path: for example, version 2.1 gives major 2 and the
  // numpy._core path, while any 1.x gives numpy.core.
  const char* core = major >= 2 ? "numpy._core.multiarray" : "numpy.core.multiarray";
  Obj multiarray(PyImport_ImportModule(core));
  if (!multiarray) return nullptr;
  Obj capsule(PyObject_GetAttrString(multiarray.get(), "_ARRAY_API"));
  if (!capsule) return nullptr;
  if (!PyCapsule_CheckExact(capsule.get())) {
    PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of 'PyCapsule'", type_qualname(capsule.get()).c_str());
    return nullptr;
  }
  void** table = static_cast<void**>(PyCapsule_GetPointer(capsule.get(), nullptr));
  if (!table) return nullptr;
  // The running table's ABI version may not exceed the one this module targets; any version equal
  // to it or lower passes.
  const unsigned int abi = reinterpret_cast<GetVersionFn>(table[kGetNDArrayCVersion])();
  if (abi > 0x2000000u) {
    PyErr_Format(PyExc_RuntimeError, "module compiled against ABI version 0x%s but this version of numpy is 0x%s",
                 hex(0x2000000u).c_str(), hex(abi).c_str());
    return nullptr;
  }
  const unsigned int feature = reinterpret_cast<GetVersionFn>(table[kGetNDArrayCFeatureVersion])();
  // Feature versions up to 11 are refused, so the running NumPy must offer at least 12, the
  // version the message names.
  if (feature <= 11) {
    PyErr_Format(PyExc_RuntimeError,
                 "module was compiled against NumPy C-API version 0x%s (NumPy 1.15) but the running NumPy has C-API "
                 "version 0x%s",
                 hex(12).c_str(), hex(feature).c_str());
    return nullptr;
  }
  // GetEndianness must report 1, the value this module takes as little endian, as its message
  // states.
  if (reinterpret_cast<EndiannessFn>(table[kGetEndianness])() != 1) {
    PyErr_SetString(PyExc_RuntimeError, "module compiled as little endian, but detected different endianness at runtime");
    return nullptr;
  }
  auto descr_from_type = reinterpret_cast<DescrFromTypeFn>(table[kDescrFromType]);
  // If the second descriptor cannot be made, the first is released, so a failed load holds no
  // reference.
  PyObject* d = descr_from_type(kTypeDouble);
  if (!d) return nullptr;
  PyObject* c = descr_from_type(kTypeCDouble);
  if (!c) {
    Py_DECREF(d);
    return nullptr;
  }
  // The capsule's module stays imported (NumPy is never unloaded), so the table lives on.
  return new Api{table, static_cast<PyTypeObject*>(table[kArrayType]), d, c};
}

// Loads the table on first use. If two threads load at once, the one that loses the
// compare-exchange frees its own Api and returns the winner's, so every caller sees one
// process-wide instance. A failed load never returns: the raised Python error is folded into the
// text of an internal failure.
const Api& api() {
  if (Api* a = g_api.load(std::memory_order_acquire)) return *a;
  Api* made = load_array_api();
  if (!made) {
    std::string err = "unknown error";
    // PyErr_GetRaisedException takes the error out of the interpreter state, so this code owns the
    // reference and drops it after formatting.
    PyObject* exc = PyErr_GetRaisedException();
    if (exc) {
      if (auto text = str_of(exc)) err = type_qualname(exc) + ": " + *text;
      Py_DECREF(exc);
    }
    dd::internal_failure("Failed to access NumPy array API capsule: " + err);
  }
  Api* expected = nullptr;
  // After a lost exchange, expected holds the winner; only the loser's two descriptors are
  // released, because the table itself is shared.
  if (!g_api.compare_exchange_strong(expected, made)) {
    Py_DECREF(made->double_descr);
    Py_DECREF(made->cdouble_descr);
    delete made;
    return *expected;
  }
  return *made;
}

// The ndarray with the wanted element type (and rank, when ndim >= 0), or the downcast error.
// Whether an array holds native float64 (or complex128) elements.
bool holds(const Api& a, NpArray* arr, bool complex) {
  // A pointer match is the quick path; otherwise EquivTypes decides whether a different descriptor
  // object describes the same element type.
  PyObject* want = complex ? a.cdouble_descr : a.double_descr;
  return arr->descr == want || reinterpret_cast<EquivTypesFn>(a.table[kEquivTypes])(arr->descr, want);
}

// Raises the same downcast error whether the type, the rank or the element type is wrong; an ndim
// of -1 skips the rank test, and subclasses of ndarray pass the type test.
NpArray* checked_array(PyObject* obj, bool complex, int ndim) {
  const Api& a = api();
  if (Py_TYPE(obj) != a.array_type && !PyType_IsSubtype(Py_TYPE(obj), a.array_type)) raise_not_instance(obj, "ndarray");
  auto* arr = reinterpret_cast<NpArray*>(obj);
  if (ndim >= 0 && arr->nd != ndim) raise_not_instance(obj, "ndarray");
  if (!holds(a, arr, complex)) raise_not_instance(obj, "ndarray");
  return arr;
}

// Both views' as_slice use this, so their contiguity error has one wording.
[[noreturn]] void not_contiguous() {
  raise(PyExc_TypeError, "The given array is not contiguous or is misaligned.");
}

// Product of extents, refusing overflow.
std::size_t checked_count(const std::vector<std::size_t>& shape) {
  std::size_t n = 1;
  for (std::size_t e : shape)
    if (__builtin_mul_overflow(n, e, &n)) dd::internal_failure("array element count overflows");
  return n;
}

// ---- buffer owner ----------------------------------------------------------

struct OwnerObject {
  // This is the Python base object of result arrays, and each make_array fills only one of its
  // four members. Because the object comes from tp_alloc, new_owner constructs the C++ members
  // with placement new and owner_dealloc destroys them by hand.
  PyObject_HEAD
  std::vector<double> real;
  std::vector<std::complex<double>> cplx;
  dd::Buffer buffer;
  dd::BulkArray<std::complex<double>> bulk;
};

// Destroys the members that new_owner constructed, frees the memory through the type, and then
// drops the reference that each instance of a heap type holds on its type.
void owner_dealloc(PyObject* self) {
  auto* o = reinterpret_cast<OwnerObject*>(self);
  o->real.~vector();
  o->cplx.~vector();
  o->buffer.~Buffer();
  o->bulk.~BulkArray();
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

// Published like g_api: a racing thread that builds a second type releases it and uses the first.
std::atomic<PyTypeObject*> g_owner_type{nullptr};

PyTypeObject* owner_type() {
  if (PyTypeObject* t = g_owner_type.load(std::memory_order_acquire)) return t;
  // Only dealloc is set, and instantiation from Python is disallowed, so owners come only from
  // new_owner.
  static PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(owner_dealloc)}, {0, nullptr}};
  static PyType_Spec spec = {"davure_dizize_native_runtime.ArrayBufferOwner", static_cast<int>(sizeof(OwnerObject)), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  PyTypeObject* made = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
  if (!made) {
    // Reports the pending Python error as unraisable before stopping, since the internal failure
    // carries only a fixed message.
    PyErr_WriteUnraisable(nullptr);
    dd::internal_failure("failed to create type object for `ArrayBufferOwner`");
  }
  PyTypeObject* expected = nullptr;
  if (!g_owner_type.compare_exchange_strong(expected, made)) {
    Py_DECREF(made);
    return expected;
  }
  return made;
}

// tp_alloc zero-fills the object, but its members still need construction before use; an
// allocation failure goes to null_object.
OwnerObject* new_owner() {
  PyTypeObject* t = owner_type();
  PyObject* obj = t->tp_alloc(t, 0);
  if (!obj) null_object();
  auto* o = reinterpret_cast<OwnerObject*>(obj);
  new (&o->real) std::vector<double>();
  new (&o->cplx) std::vector<std::complex<double>>();
  new (&o->buffer) dd::Buffer();
  new (&o->bulk) dd::BulkArray<std::complex<double>>();
  return o;
}

// This is the data pointer handed to NumPy for empty results, so an array never gets a null data
// pointer; 16 bytes at 16-byte alignment suit both element types.
alignas(16) char g_empty_buffer[16];

// Takes over the owner's reference at once, so the owner is released on every failure path. On
// success that reference becomes the array's base, which ties the buffer's lifetime to the array.
PyObject* wrap_buffer(const Api& a, PyObject* descr, OwnerObject* owner, void* data, std::size_t itemsize,
                      const std::vector<std::size_t>& shape, const std::vector<Py_ssize_t>& elem_strides) {
  Obj owner_ref(reinterpret_cast<PyObject*>(owner));
  const int nd = static_cast<int>(shape.size());
  // The limit matches the fixed stack arrays below.
  if (nd > 32) dd::internal_failure("array rank above 32");
  Py_ssize_t dims[32], strides[32];
  Py_ssize_t step = static_cast<Py_ssize_t>(itemsize);
  // Walks the axes from last to first. Without given strides it builds row-major byte strides, so
  // shape (3, 4) of doubles gives (32, 8); given strides are element counts scaled by itemsize. A
  // zero extent counts as 1 so the strides before it stay non-zero.
  for (int k = nd - 1; k >= 0; --k) {
    dims[k] = static_cast<Py_ssize_t>(shape[static_cast<std::size_t>(k)]);
    strides[k] = elem_strides.empty() ? step : elem_strides[static_cast<std::size_t>(k)] * static_cast<Py_ssize_t>(itemsize);
    step *= dims[k] > 0 ? dims[k] : 1;
  }
  Py_INCREF(descr);  // NewFromDescr steals it
  PyObject* arr = reinterpret_cast<NewFromDescrFn>(a.table[kNewFromDescr])(
      a.array_type, descr, nd, dims, strides, data ? data : g_empty_buffer, kWriteable, nullptr);
  if (!arr) null_object();
  // The owner reference is released to SetBaseObject before the call, so the failure path drops
  // only the array.
  if (reinterpret_cast<SetBaseFn>(a.table[kSetBaseObject])(arr, owner_ref.release()) < 0) {
    Py_DECREF(arr);
    null_object();
  }
  return arr;
}

}  // namespace

// ---- views -------------------------------------------------------------------

std::vector<double> ArrayView1::to_vector() const {
  // A zero-stride view of 2^40 elements takes no memory; its copy would.
  dd::require_fits_in_memory(n_, sizeof(double));
  std::vector<double> out(n_);
  // operator[] reads through memcpy at the byte stride, so the copy follows logical order for
  // negative or zero strides too.
  for (std::size_t i = 0; i < n_; ++i) out[i] = (*this)[i];
  return out;
}

// Requires NumPy's aligned bit plus either contiguity bit. A 2-D Fortran-ordered block passes too,
// so as_slice then yields its elements in memory order, not logical order.
static bool aligned_block(int flags) { return (flags & kAligned) && (flags & (kCContiguous | kFContiguous)); }

// An empty array passes whatever its flags say.
bool ArrayView1::contiguous() const { return n_ == 0 || aligned_block(flags_); }

std::span<const double> ArrayView1::as_slice() const {
  if (!contiguous()) not_contiguous();
  // Tested after contiguity, so an empty array returns an empty span without touching data_.
  if (n_ == 0) return {};
  return {reinterpret_cast<const double*>(data_), n_};
}

// Tests the stride itself, not NumPy's flags. A single element passes with any stride, for example
// a length-1 slice a[::5]; any longer array needs exactly 8 bytes between elements and a
// double-aligned start.
std::span<const double> ArrayView1::adjacent_run() const {
  if (n_ == 0) return {};
  const bool adjacent = n_ == 1 || stride_ == static_cast<Py_ssize_t>(sizeof(double));
  const bool aligned = reinterpret_cast<std::uintptr_t>(data_) % alignof(double) == 0;
  if (!adjacent || !aligned) dd::internal_failure("the array's elements are not one run of adjacent aligned values");
  return {reinterpret_cast<const double*>(data_), n_};
}

std::vector<double> ArrayView2::to_vector() const {
  // Without elements there is nothing to walk, however many empty rows.
  if (size() == 0) return {};
  dd::require_fits_in_memory(size(), sizeof(double));
  std::vector<double> out(size());
  std::size_t k = 0;
  // Walks rows and then columns through operator(), so a Fortran-ordered or transposed argument
  // still comes out row-major.
  for (std::size_t i = 0; i < rows_; ++i)
    for (std::size_t j = 0; j < cols_; ++j) out[k++] = (*this)(i, j);
  return out;
}

bool ArrayView2::contiguous() const { return size() == 0 || aligned_block(flags_); }

std::span<const double> ArrayView2::as_slice() const {
  if (!contiguous()) not_contiguous();
  if (size() == 0) return {};
  return {reinterpret_cast<const double*>(data_), size()};
}

// Recomputed from the shape on every call, with checked_count's overflow check.
std::size_t ComplexArrayView::size() const { return checked_count(shape_); }

std::vector<std::complex<double>> ComplexArrayView::to_vector() const {
  const std::size_t n = size();
  if (n == 0) return {};
  // The empty case returns first, so a shape with a zero extent never reaches the memory check.
  dd::require_fits_in_memory(n, sizeof(std::complex<double>));
  std::vector<std::complex<double>> out(n);
  const std::size_t nd = shape_.size();
  std::vector<std::size_t> idx(nd, 0);
  // An odometer over idx: the last axis advances first and carries into earlier ones, which gives
  // row-major output. Each byte offset is the dot product of index and strides, and the real and
  // imaginary halves are read at offsets 0 and 8 with memcpy, so unaligned data reads correctly.
  for (std::size_t k = 0; k < n; ++k) {
    Py_ssize_t off = 0;
    for (std::size_t d = 0; d < nd; ++d) off += static_cast<Py_ssize_t>(idx[d]) * strides_[d];
    double re, im;
    std::memcpy(&re, data_ + off, sizeof re);
    std::memcpy(&im, data_ + off + 8, sizeof im);
    out[k] = {re, im};
    for (std::size_t d = nd; d-- > 0;) {
      if (++idx[d] < shape_[d]) break;
      idx[d] = 0;
    }
  }
  return out;
}

const std::complex<double>* ComplexArrayView::row_major_data() const {
  if (reinterpret_cast<std::uintptr_t>(data_) % alignof(std::complex<double>) != 0) return nullptr;
  // Axes of extent 1 may carry any stride; an empty array has nothing to read.
  Py_ssize_t step = static_cast<Py_ssize_t>(sizeof(std::complex<double>));
  // From the last axis inward, each axis of extent above 1 must have a stride equal to the bytes
  // of all later axes; shape (2, 3), for example, needs strides (48, 16). Any zero extent gives
  // null.
  for (std::size_t d = shape_.size(); d-- > 0;) {
    if (shape_[d] == 0) return nullptr;
    if (shape_[d] != 1 && strides_[d] != step) return nullptr;
    step *= static_cast<Py_ssize_t>(shape_[d]);
  }
  return reinterpret_cast<const std::complex<double>*>(data_);
}

bool is_ndarray(PyObject* obj) {
  // Exact lists and tuples, the usual sequence arguments, are ruled out before any NumPy lookup.
  if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) return false;
  if (!g_api.load(std::memory_order_acquire)) {
    // Without NumPy imported no array exists; importing it here is not ours to do.
    PyObject* numpy = PyDict_GetItemString(PyImport_GetModuleDict(), "numpy");
    // PyDict_GetItemString returns a borrowed reference, so nothing is released here; a None entry
    // counts as not imported.
    if (!numpy || numpy == Py_None) return false;
  }
  // Past this point NumPy is either loaded already or present in the module dict, so api() only
  // fetches an imported module.
  const Api& a = api();
  return Py_TYPE(obj) == a.array_type || PyType_IsSubtype(Py_TYPE(obj), a.array_type);
}

std::optional<ArrayView1> plain_float64_array1(PyObject* obj) {
  if (!is_ndarray(obj)) return std::nullopt;
  const Api& a = api();
  auto* arr = reinterpret_cast<NpArray*>(obj);
  // Requires the exact type: a subclass is refused here even though is_ndarray accepts it, and so
  // are any other rank and element type.
  if (Py_TYPE(obj) != a.array_type || arr->nd != 1 || !holds(a, arr, false)) return std::nullopt;
  // The comma expression takes a new reference for the view's Obj, so the view keeps the array
  // alive for as long as it exists.
  return ArrayView1(Obj((Py_INCREF(obj), obj)), arr->data, static_cast<std::size_t>(arr->dimensions[0]),
                    arr->strides[0], arr->flags);
}

// The view keeps NumPy's data pointer, length, byte stride and flags; no element is read until the
// view is used.
ArrayView1 array_arg1(PyObject* obj) {
  NpArray* a = checked_array(obj, false, 1);
  return ArrayView1(Obj((Py_INCREF(obj), obj)), a->data, static_cast<std::size_t>(a->dimensions[0]), a->strides[0],
                    a->flags);
}

ArrayView2 array_arg2(PyObject* obj) {
  NpArray* a = checked_array(obj, false, 2);
  return ArrayView2(Obj((Py_INCREF(obj), obj)), a->data, static_cast<std::size_t>(a->dimensions[0]),
                    static_cast<std::size_t>(a->dimensions[1]), a->strides[0], a->strides[1], a->flags);
}

ComplexArrayView complex_array_arg(PyObject* obj) {
  NpArray* a = checked_array(obj, true, -1);
  // Any rank passes checked_array here, but ranks above 32 stop with an internal failure.
  if (a->nd > 32) dd::internal_failure("array rank above 32");
  std::vector<std::size_t> shape(static_cast<std::size_t>(a->nd));
  std::vector<Py_ssize_t> strides(static_cast<std::size_t>(a->nd));
  for (int k = 0; k < a->nd; ++k) {
    shape[static_cast<std::size_t>(k)] = static_cast<std::size_t>(a->dimensions[k]);
    strides[static_cast<std::size_t>(k)] = a->strides[k];
  }
  return ComplexArrayView(Obj((Py_INCREF(obj), obj)), a->data, std::move(shape), std::move(strides));
}

// ---- results -------------------------------------------------------------------

PyObject* make_array(NdArray&& r) {
  const Api& a = api();
  // Given strides need one entry per axis; without strides, the buffer must hold exactly the
  // element count.
  if (!r.strides.empty() && r.strides.size() != r.shape.size()) dd::internal_failure("result strides do not match its rank");
  const std::size_t n = checked_count(r.shape);
  if (r.strides.empty() && n != r.data.size()) dd::internal_failure("result buffer does not match its shape");
  if (!r.strides.empty() && n > 0) {
    // Every addressed element must lie inside the buffer.
    Py_ssize_t lo = 0, hi = 0;
    for (std::size_t k = 0; k < r.shape.size(); ++k) {
      // Negative spans add into lo and positive ones into hi, giving the lowest and highest
      // element offsets. lo must stay 0, which refuses negative strides on any axis longer than 1.
      // hi must index inside the buffer: for example, shape (2, 3) with strides (3, 1) gives hi 5
      // and needs at least 6 values.
      const Py_ssize_t span = r.strides[k] * static_cast<Py_ssize_t>(r.shape[k] - 1);
      (span < 0 ? lo : hi) += span;
    }
    if (lo != 0 || hi >= static_cast<Py_ssize_t>(r.data.size())) dd::internal_failure("result strides leave its buffer");
  }
  OwnerObject* owner = new_owner();
  owner->real = std::move(r.data);
  // An empty result passes null, which wrap_buffer replaces with g_empty_buffer.
  void* data = owner->real.empty() ? nullptr : owner->real.data();
  return wrap_buffer(a, a.double_descr, owner, data, sizeof(double), r.shape, r.strides);
}

PyObject* make_array(ComplexNdArray&& r) {
  const Api& a = api();
  // A non-empty bulk array takes precedence over data, and the element count must match whichever
  // one is adopted.
  const bool bulk = !r.bulk.empty();
  if (checked_count(r.shape) != (bulk ? r.bulk.size() : r.data.size()))
    dd::internal_failure("result buffer does not match its shape");
  OwnerObject* owner = new_owner();
  void* data = nullptr;
  if (bulk) {
    owner->bulk = std::move(r.bulk);
    data = owner->bulk.data();
  } else {
    owner->cplx = std::move(r.data);
    data = owner->cplx.empty() ? nullptr : owner->cplx.data();
  }
  // Complex results are always row-major, since no strides are passed.
  return wrap_buffer(a, a.cdouble_descr, owner, data, sizeof(std::complex<double>), r.shape, {});
}

PyObject* make_array(BufferArray&& r) {
  const Api& a = api();
  OwnerObject* owner = new_owner();
  owner->buffer = std::move(r.data);
  // The result is always 1-D with the buffer's length, so there is no shape to check against.
  const std::vector<std::size_t> shape{owner->buffer.size()};
  return wrap_buffer(a, a.double_descr, owner, owner->buffer.data(), sizeof(double), shape, {});
}

}  // namespace dd::py
