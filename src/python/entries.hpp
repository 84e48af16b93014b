// Entries of the binding tables: Function{...} and Class<T>{...} declarations
// and the stubs that parse, borrow, convert, run and convert back.
#pragma once
#include "python/results.hpp"

namespace dd::py {

// ============================================================================
// Entries
// ============================================================================

template <class F>
struct fn_traits : fn_traits<decltype(&F::operator())> {};
// Reads a non-mutable lambda's call operator as a return type, an argument tuple and an arity. The
// primary template above reaches it through decltype(&F::operator()).
template <class C, class R, class... A>
struct fn_traits<R (C::*)(A...) const> {
  using ret = R;
  using args = std::tuple<A...>;
  static constexpr std::size_t arity = sizeof...(A);
};
// A noexcept call operator is a distinct member-pointer type and needs its own match.
template <class C, class R, class... A>
struct fn_traits<R (C::*)(A...) const noexcept> : fn_traits<R (C::*)(A...) const> {};

// Bodies are never stored: stubs rebuild them as F{} at call time, so a body must be an empty,
// default-constructible class, which excludes capturing lambdas. Each lambda type also owns its
// own stub statics.
template <class F>
concept Lambda = std::is_class_v<F> && std::is_default_constructible_v<F> && std::is_empty_v<F>;

// One per registered entry, allocated by new_entry and kept for the process because method tables
// point at doc.
struct EntryDeclaration {
  Signature sig;
  Exc exc;
  Borrow borrow;
  std::string doc;  // text signature block + docstring
};

std::string doc_text(const char* text_signature, const char* docstring);
EntryDeclaration* new_entry(const char* cls, const char* name, std::initializer_list<Param> params, Exc exc,
                            Borrow borrow, const char* text_signature, const char* docstring);

// Calls F with the converted arguments A... (parsed slots in `slots`); `self_args`
// are passed first (the payload of a method).
template <class F, class ArgTuple, std::size_t Skip, class... Self, std::size_t... I>
decltype(auto) call_converted(const EntryDeclaration& e, PyObject** slots, std::index_sequence<I...>, Self&... self) {
  using Args = std::tuple<std::remove_cvref_t<std::tuple_element_t<Skip + I, ArgTuple>>...>;
  Args args{convert_arg<std::tuple_element_t<I, Args>>(slots[I], e.sig.params[I])...};
  (void)args;
  // The payload references come first, then the converted values are moved in.
  return std::apply([&](auto&&... a) -> decltype(auto) { return F{}(self..., std::move(a)...); }, std::move(args));
}

template <class F, std::size_t Skip, class... Self>
PyObject* run_entry(const EntryDeclaration& e, PyObject** slots, Self&... self) {
  using T = fn_traits<F>;
  // Skip drops the payload parameter of a method: for example, step's five-parameter lambda in the
  // spi bindings needs four Python slots.
  constexpr std::size_t n = T::arity - Skip;
  using R = typename T::ret;
  // A void body returns None. Otherwise build_result turns the value, or a failure under e.exc,
  // into the Python result.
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
  // The stubs are noexcept and called from the interpreter, so every C++ exception is caught here.
  // translate_exception sets the Python error, and nullptr tells the interpreter one is set.
  try {
    return body();
  } catch (...) {
    translate_exception();
    return nullptr;
  }
}

template <class F>
struct FunctionStub {
  // Set once by the Function or Class constructor that registers the body. Two entries sharing one
  // lambda type would share it, which those constructors refuse.
  static inline EntryDeclaration* decl = nullptr;
  static constexpr std::size_t n = fn_traits<F>::arity;
  static PyObject* fast(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
      // Sized at least one because a zero-length array is ill-formed. Slots that parse_fast leaves
      // null take their defaults.
      PyObject* slots[n ? n : 1] = {};
      parse_fast(decl->sig, args, nargs, kwnames, slots);
      return run_entry<F, 0>(*decl, slots);
    });
  }
  static PyObject* noargs(PyObject*, PyObject*) noexcept {
    // With no parameters no slot is ever read, so a null slot array is enough.
    return guarded([] { return run_entry<F, 0>(*decl, nullptr); });
  }
};

// A module function: registered under `name` for module initialisation.
class Function {
 public:
  template <Lambda F>
  Function(const char* name, const char* text_signature, const char* docstring, std::initializer_list<Param> params,
           F, Exc exc = Exc::Value) {
    using S = FunctionStub<F>;
    if (S::decl) declaration_error(std::string("one body used for two entries: ") + name);
    S::decl = new_entry(nullptr, name, params, exc, Borrow::Shared, text_signature, docstring);
    if (S::decl->sig.params.size() != fn_traits<F>::arity)
      declaration_error(std::string("parameter count does not match the body of ") + name);
    // The method definition is never freed, and its doc pointer refers into the entry's string;
    // both live for the process.
    auto* def = new PyMethodDef{name, nullptr, 0, S::decl->doc.c_str()};
    // A body without parameters uses METH_NOARGS, so the interpreter itself rejects any argument
    // before the stub runs.
    if (fn_traits<F>::arity == 0) {
      // The detour through void(*)() avoids a direct cast between incompatible function-pointer
      // types.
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
  static inline EntryDeclaration* decl = nullptr;
  // The first lambda parameter is the payload, not a Python argument.
  static constexpr std::size_t n = fn_traits<F>::arity - 1;
  static PyObject* fast(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
      PyObject* slots[n ? n : 1] = {};
      parse_fast(decl->sig, args, nargs, kwnames, slots);
      // Arguments are parsed before the borrow is taken but converted inside run_entry while it is
      // held. The guard is released only after the result object is built.
      BorrowGuard guard(self, decl->borrow);
      T& payload = static_cast<Instance<T>*>(header_of(self))->payload();
      return run_entry<F, 1>(*decl, slots, payload);
    });
  }
  static PyObject* noargs(PyObject* self, PyObject*) noexcept {
    return guarded([&] {
      BorrowGuard guard(self, decl->borrow);
      T& payload = static_cast<Instance<T>*>(header_of(self))->payload();
      return run_entry<F, 1>(*decl, nullptr, payload);
    });
  }
};

template <class T, class F>
struct CtorStub {
  static inline EntryDeclaration* decl = nullptr;
  static constexpr std::size_t n = fn_traits<F>::arity;
  // tp_new receives a positional tuple and a keyword dict, hence parse_tuple instead of the
  // fast-call parser.
  static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return guarded([&] {
      PyObject* slots[n ? n : 1] = {};
      parse_tuple(decl->sig, args, kwargs, slots);
      // The payload is built before any Python object exists, so a failing constructor body leaves
      // nothing to deallocate.
      T payload = unwrap_payload(
          call_converted<F, typename fn_traits<F>::args, 0>(*decl, slots, std::make_index_sequence<n>()), decl->exc);
      Obj empty(checked(PyTuple_New(0)));
      // The base allocator gets an empty tuple because the constructor's arguments have already
      // been consumed.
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
  // live guards against destroying a payload that was never placed or was already destroyed, and
  // it is cleared first.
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
  // The instance's reference to its heap type is dropped after the memory is freed.
  Py_DECREF(tp);
}

// F applied to the payload under a shared borrow, as a new Python object.
template <class T, class F>
PyObject* read_payload(PyObject* self) noexcept {
  return guarded([&] {
    // Getters, repr and int conversion all read under a shared borrow and convert the body's value
    // with to_py.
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
      // A null value is a del on the attribute, which has no deleter.
      if (!value) raise(PyExc_AttributeError, "property has no deleter");
      // The value is converted before the exclusive borrow is taken. A conversion failure is
      // labelled with the attribute name, which arrives as closure.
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
      // 0 and -1 are the interpreter's success and failure codes for a setter.
      return 0;
    } catch (...) {
      translate_exception();
      return -1;
    }
  }
};

template <class T, class F>
struct ReprStub {
  // The body may return any type a std::string can be built from, such as const char*.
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
    // F{}() and to_py can run arbitrary code between the two checks, so cached is tested again and
    // a later result is dropped.
    static PyObject* cached = nullptr;  // filled once, held for the process
    if (!cached) {
      PyObject* made = to_py(F{}());
      if (cached) {
        Py_DECREF(made);
      } else {
        cached = made;
      }
    }
    // Each call returns a new reference to the same object.
    return Py_NewRef(cached);
  }
};

// The pieces a Class<T> declaration lists. Helpers below build them.
template <class F>
struct CtorPiece {
  // Pieces carry only declaration data; the body travels as the template parameter F and is
  // rebuilt from its type.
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
  // The body argument is taken only to deduce F.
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
// Marks an attribute without a setter, which add leaves read-only.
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

// Each payload type may back only one class. Its declaration is recorded in
// class_declaration_of<T> so that conversions such as Shared<T> and Copied<T> can find the type
// object.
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
    decl_.name = name;
    // The interpreter allocates sizeof(Instance<T>) per object, and place_payload later moves the
    // payload into it.
    decl_.basicsize = static_cast<Py_ssize_t>(sizeof(Instance<T>));
    decl_.tp_dealloc = &dealloc_instance<T>;
    (add(pieces), ...);
    // Every piece has been added by now, so ctor_sig_ is set whatever the order of the pieces.
    // With a constructor, the class doc starts with its signature block.
    decl_.doc = decl_.has_ctor ? doc_text(ctor_sig_, docstring) : std::string(docstring ? docstring : "");
    // A second Class for the same payload type is a declaration error.
    if (class_declaration_of<T>)
      declaration_error(std::string("payload type declared for two classes: ") + name);
    else
      class_declaration_of<T> = &decl_;
    register_entry({name, &decl_, nullptr});
  }
  ClassDeclaration& declaration() { return decl_; }

 private:
  template <class F>
  void add(const CtorPiece<F>& p) {
    using S = CtorStub<T, F>;
    if (S::decl) declaration_error(std::string("one body used for two entries in ") + decl_.name);
    // The entry gets no doc of its own; the constructor signature goes into the class doc instead.
    S::decl = new_entry(decl_.name, "__new__", p.params, p.exc, Borrow::Shared, nullptr, nullptr);
    if (S::decl->sig.params.size() != fn_traits<F>::arity)
      declaration_error(std::string("parameter count does not match the constructor of ") + decl_.name);
    decl_.has_ctor = true;
    decl_.tp_new = &S::tp_new;
    ctor_sig_ = p.text_signature;
  }
  template <class F>
  void add(const StaticMethodPiece<F>& p) {
    using S = FunctionStub<F>;  // a static method is called like a module function
    if (S::decl) declaration_error(std::string("one body used for two entries in ") + decl_.name);
    S::decl = new_entry(decl_.name, p.name, p.params, p.exc, Borrow::Shared, p.text_signature, p.docstring);
    check_arity(S::decl, fn_traits<F>::arity, p.name);
    // Unlike a module function, a static method always uses the fast-call convention, even without
    // parameters.
    decl_.methods.push_back({p.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&S::fast)),
                             METH_FASTCALL | METH_KEYWORDS | METH_STATIC, S::decl->doc.c_str()});
  }
  template <class F>
  void add(const MethodPiece<F>& p) {
    if constexpr (fn_traits<F>::arity >= 1) {
      using First = std::tuple_element_t<0, typename fn_traits<F>::args>;
      // The payload parameter must be a reference so the stub can pass the instance's own payload.
      static_assert(std::is_same_v<std::remove_cvref_t<First>, T> && std::is_lvalue_reference_v<First>,
                    "a method's first parameter is the payload (const T& or T&)");
      using S = MethodStub<T, F>;
      if (S::decl) declaration_error(std::string("one body used for two entries in ") + decl_.name);
      S::decl = new_entry(decl_.name, p.name, p.params, p.exc, p.borrow, p.text_signature, p.docstring);
      // Shared methods must take const T&; an exclusive method may take either form.
      if (p.borrow == Borrow::Shared && !std::is_const_v<std::remove_reference_t<First>>)
        declaration_error(std::string("shared method takes a mutable payload: ") + p.name);
      check_arity(S::decl, fn_traits<F>::arity - 1, p.name);
      // A body with only the payload parameter takes no Python arguments and uses METH_NOARGS.
      if (fn_traits<F>::arity == 1)
        decl_.methods.push_back({p.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&S::noargs)),
                                 METH_NOARGS, S::decl->doc.c_str()});
      else
        decl_.methods.push_back({p.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&S::fast)),
                                 METH_FASTCALL | METH_KEYWORDS, S::decl->doc.c_str()});
    }
  }
  template <class G, class S>
  void add(const AttrPiece<G, S>& p) {
    // The closure slot carries the attribute name, which the setter uses to label conversion
    // errors. With no setter, the interpreter refuses assignment.
    PyGetSetDef def{p.name, &GetterStub<T, G>::get, nullptr, nullptr, const_cast<char*>(p.name)};
    if constexpr (!std::is_same_v<S, NoSetter>) def.set = &SetterStub<T, S>::set;
    decl_.getset.push_back(def);
  }
  template <class F>
  void add(const ReprPiece<F>&) {
    decl_.tp_repr = &ReprStub<T, F>::repr;
  }
  template <class F>
  void add(const IntPiece<F>&) {
    decl_.nb_int = &IntStub<T, F>::to_int;
  }
  template <class F>
  void add(const ClassAttrPiece<F>& p) {
    // The value factory is stored here and called when the type is built.
    decl_.class_attrs.push_back({p.name, &ClassAttrStub<F>::make});
  }
  void check_arity(EntryDeclaration* e, std::size_t arity, const char* name) {
    if (e->sig.params.size() != arity)
      declaration_error(std::string("parameter count does not match the body of ") + decl_.name + "." + name);
  }

  // Declarations are const objects; the interpreter-facing state is filled in later.
  mutable ClassDeclaration decl_;
  // Set by the constructor piece and read when the class doc is composed.
  const char* ctor_sig_ = nullptr;
};

}  // namespace dd::py
