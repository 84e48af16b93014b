// Argument parsing by parameter name and the instance borrow flags.
#include "python/frame.hpp"

#include <cstring>

#include "base/numfmt.hpp"

namespace dd::py {

namespace {
// Declaration errors collect in one function-local static vector, appended to by declaration_error
// and read back through declaration_errors; nothing here clears it.
std::vector<std::string>& decl_errors() {
  static std::vector<std::string> errors;
  return errors;
}
}  // namespace

void declaration_error(std::string text) { decl_errors().push_back(std::move(text)); }
const std::vector<std::string>& declaration_errors() { return decl_errors(); }

// Parameters are checked when a Signature is built, and problems are recorded, not thrown.
// `required` counts only the leading Required parameters: for (a Required, b defaulted, c
// Required) it is 1, and c is recorded as a declaration error.
Signature::Signature(const char* cls, const char* name, std::initializer_list<Param> ps) : params(ps) {
  while (required < params.size() && params[required].def.kind == Default::Required) ++required;
  for (std::size_t i = required; i < params.size(); ++i)
    if (params[i].def.kind == Default::Required)
      declaration_error(std::string("required parameter after a defaulted one in ") + name);
  // full_name, such as "Cls.name()", prefixes every TypeError message below.
  full_name = cls ? std::string(cls) + "." + name + "()" : std::string(name) + "()";
  // name_lens is indexed like params, so place_keyword can compare lengths before bytes without
  // calling strlen on each call.
  for (const Param& p : params) name_lens.push_back(std::strlen(p.name));
  // A repeated name could never be given by keyword.
  for (std::size_t i = 0; i < params.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (std::strcmp(params[i].name, params[j].name) == 0)
        declaration_error(std::string("parameter '") + params[i].name + "' named twice in " + name);
}

namespace {

// For required 1 and three parameters, four positional arguments give "X() takes from 1 to 3
// positional arguments but 4 were given".
[[noreturn]] void too_many(const Signature& sig, std::size_t given) {
  const std::size_t n = sig.params.size();
  std::string msg = sig.full_name + " takes ";
  if (sig.required == n)
    msg += fmt_num(static_cast<std::uint64_t>(n));
  else
    msg += "from " + fmt_num(static_cast<std::uint64_t>(sig.required)) + " to " + fmt_num(static_cast<std::uint64_t>(n));
  msg += " positional arguments but " + fmt_num(static_cast<std::uint64_t>(given)) + (given == 1 ? " was" : " were") +
         " given";
  raise(PyExc_TypeError, msg);
}

// Place one keyword; `name` is the keyword object.
void place_keyword(const Signature& sig, PyObject* name, PyObject* value, PyObject** slots) {
  Py_ssize_t len = 0;
  // A keyword that is not a str, or whose UTF-8 cannot be made, is reported by its str() form
  // after the pending error is cleared.
  const char* text = PyUnicode_Check(name) ? PyUnicode_AsUTF8AndSize(name, &len) : nullptr;
  if (!text) {
    PyErr_Clear();
    const std::string shown = str_of(name).value_or("<unreadable>");
    raise(PyExc_TypeError, sig.full_name + " got an unexpected keyword argument '" + shown + "'");
  }
  const std::size_t n = sig.params.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char* pn = sig.params[i].name;
    // Comparing the length first keeps a keyword that only begins with a parameter's name from
    // matching it.
    if (sig.name_lens[i] == static_cast<std::size_t>(len) && std::memcmp(pn, text, static_cast<std::size_t>(len)) == 0) {
      // Slots must start null: a filled slot means a positional argument or an earlier keyword
      // already gave this parameter.
      if (slots[i]) raise(PyExc_TypeError, sig.full_name + " got multiple values for argument '" + pn + "'");
      slots[i] = value;
      return;
    }
  }
  raise(PyExc_TypeError, sig.full_name + " got an unexpected keyword argument '" + std::string(text, len) + "'");
}

// Only the first `required` slots are checked, so defaulted parameters stay null for the caller to
// fill. Two missing names join as "'a' and 'b'", three as "'a', 'b', and 'c'".
void check_missing(const Signature& sig, PyObject** slots) {
  std::vector<const char*> missing;
  for (std::size_t i = 0; i < sig.required; ++i)
    if (!slots[i]) missing.push_back(sig.params[i].name);
  if (missing.empty()) return;
  std::string list;
  const std::size_t m = missing.size();
  for (std::size_t i = 0; i < m; ++i) {
    if (i > 0) list += (m == 2) ? " and " : (i + 1 == m ? ", and " : ", ");
    list += "'";
    list += missing[i];
    list += "'";
  }
  raise(PyExc_TypeError, sig.full_name + " missing " + fmt_num(static_cast<std::uint64_t>(m)) + " required positional " +
                             (m == 1 ? "argument" : "arguments") + ": " + list);
}

}  // namespace

void parse_fast(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** slots) {
  // PyVectorcall_NARGS removes the offset flag bit from nargs. Keyword values follow the
  // positional ones in args, hence args[npos + k].
  const std::size_t npos = static_cast<std::size_t>(PyVectorcall_NARGS(static_cast<std::size_t>(nargs)));
  if (npos > sig.params.size()) too_many(sig, npos);
  for (std::size_t i = 0; i < npos; ++i) slots[i] = args[i];
  if (kwnames) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k)
      place_keyword(sig, PyTuple_GET_ITEM(kwnames, k), args[npos + static_cast<std::size_t>(k)], slots);
  }
  check_missing(sig, slots);
}

void parse_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** slots) {
  // A null args tuple counts as no positional arguments.
  const std::size_t npos = args ? static_cast<std::size_t>(PyTuple_GET_SIZE(args)) : 0;
  if (npos > sig.params.size()) too_many(sig, npos);
  for (std::size_t i = 0; i < npos; ++i) slots[i] = PyTuple_GET_ITEM(args, static_cast<Py_ssize_t>(i));
  if (kwargs) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) place_keyword(sig, key, value, slots);
  }
  check_missing(sig, slots);
}

// Calling a method on an instance whose header is not marked live raises TypeError, not a crash.
void require_live(PyObject* self) {
  if (!header_of(self)->live)
    raise(PyExc_TypeError, "'" + type_qualname(self) + "' object was not created by its constructor");
}

// The borrow word is 0 when free, -1 under an exclusive borrow, and otherwise the count of shared
// borrows. A failed weak exchange reloads cur and retries.
void borrow_shared(InstanceHeader* h) {
  std::intptr_t cur = h->borrow.load(std::memory_order_acquire);
  for (;;) {
    if (cur == -1) raise(PyExc_RuntimeError, "Already mutably borrowed");
    if (h->borrow.compare_exchange_weak(cur, cur + 1, std::memory_order_acq_rel, std::memory_order_acquire)) return;
  }
}

// An exclusive borrow succeeds only from 0, so any shared or exclusive holder makes it fail.
void borrow_exclusive(InstanceHeader* h) {
  std::intptr_t expected = 0;
  if (!h->borrow.compare_exchange_strong(expected, -1, std::memory_order_acq_rel, std::memory_order_acquire))
    raise(PyExc_RuntimeError, "Already borrowed");
}

}  // namespace dd::py
