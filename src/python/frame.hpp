// Entry frame pieces: owned references, parameter lists and argument parsing,
// instance layout and borrow flags.
#pragma once
#include "python/errors.hpp"

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <string>
#include <vector>

namespace dd::py {

// An owned reference.
class Obj {
 public:
  Obj() = default;
  explicit Obj(PyObject* p) : p_(p) {}
  Obj(const Obj&) = delete;
  Obj& operator=(const Obj&) = delete;
  Obj(Obj&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Obj& operator=(Obj&& o) noexcept {
    if (this != &o) {
      Py_XDECREF(p_);
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  ~Obj() { Py_XDECREF(p_); }
  PyObject* get() const { return p_; }
  PyObject* release() {
    PyObject* p = p_;
    p_ = nullptr;
    return p;
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// ---- parameters ------------------------------------------------------------

struct NoneT {};
inline constexpr NoneT none{};   // default None: the parameter takes std::optional<T>
struct AbsentT {};
inline constexpr AbsentT absent{};  // default computed by the body: the parameter takes Maybe<T>

struct Default {
  enum Kind : unsigned char { Required, Float, Int, Bool, Str, None, Absent };
  Kind kind = Required;
  double f = 0.0;
  long long i = 0;
  bool b = false;
  const char* s = nullptr;
};

// One positional-or-keyword parameter: "name" (required) or {"name", default}.
struct Param {
  const char* name;
  Default def;
  Param(const char* n) : name(n) {}
  Param(const char* n, double v) : name(n) { def.kind = Default::Float, def.f = v; }
  Param(const char* n, int v) : name(n) { def.kind = Default::Int, def.i = v; }
  Param(const char* n, long long v) : name(n) { def.kind = Default::Int, def.i = v; }
  Param(const char* n, bool v) : name(n) { def.kind = Default::Bool, def.b = v; }
  Param(const char* n, const char* v) : name(n) { def.kind = Default::Str, def.s = v; }
  Param(const char* n, NoneT) : name(n) { def.kind = Default::None; }
  Param(const char* n, AbsentT) : name(n) { def.kind = Default::Absent; }
};

// The parameter description of one entry.
struct Signature {
  std::vector<Param> params;
  std::size_t required = 0;
  std::string full_name;  // "Cls.name()" or "name()"
  std::vector<std::size_t> name_lens;  // byte lengths of the parameter names
  // `cls` is null for module functions; `name` is "__new__" for constructors.
  Signature(const char* cls, const char* name, std::initializer_list<Param> params);
};

// Fill one slot per parameter (null when not given). Throws ErrorSet with the
// parsing TypeErrors.
void parse_fast(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** slots);
void parse_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** slots);

// Records a malformed declaration found while the binding tables are built;
// the import then fails with it.
void declaration_error(std::string text);
const std::vector<std::string>& declaration_errors();

// ---- instances and borrows -------------------------------------------------

// Every instance: header, borrow flag, payload-constructed mark, payload.
struct InstanceHeader {
  PyObject_HEAD
  std::atomic<std::intptr_t> borrow;
  unsigned char live;  // 1 once the payload is constructed; memory starts zeroed
};

template <class T>
struct Instance : InstanceHeader {
  alignas(T) unsigned char storage[sizeof(T)];
  T& payload() { return *std::launder(reinterpret_cast<T*>(storage)); }
};

inline InstanceHeader* header_of(PyObject* self) { return reinterpret_cast<InstanceHeader*>(self); }

// Refuse an instance whose payload was never built (a replaced __new__).
void require_live(PyObject* self);

void borrow_shared(InstanceHeader* h);  // "Already mutably borrowed"
void borrow_exclusive(InstanceHeader* h);  // "Already borrowed"
inline void release_shared(InstanceHeader* h) { h->borrow.fetch_sub(1, std::memory_order_release); }
inline void release_exclusive(InstanceHeader* h) { h->borrow.store(0, std::memory_order_release); }

enum class Borrow { Shared, Exclusive };
inline constexpr Borrow shared = Borrow::Shared;
inline constexpr Borrow exclusive = Borrow::Exclusive;

class BorrowGuard {
 public:
  BorrowGuard(PyObject* self, Borrow kind) : h_(header_of(self)), kind_(kind) {
    require_live(self);
    if (kind == Borrow::Shared)
      borrow_shared(h_);
    else
      borrow_exclusive(h_);
  }
  BorrowGuard(const BorrowGuard&) = delete;
  BorrowGuard& operator=(const BorrowGuard&) = delete;
  ~BorrowGuard() {
    if (kind_ == Borrow::Shared)
      release_shared(h_);
    else
      release_exclusive(h_);
  }

 private:
  InstanceHeader* h_;
  Borrow kind_;
};

}  // namespace dd::py
