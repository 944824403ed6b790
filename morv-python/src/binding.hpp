#pragma once
// The binding layer every class of _morv is written with: argument matching and conversion, the borrow
// flag, the inner slot of stateful objects, running library calls with the interpreter lock released,
// value-object types, and the rule that no C++ exception ever reaches CPython.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/out_of_memory.hpp"
#include "common/text.hpp"
#include "morv/error.hpp"

namespace morvpy {

// ---------------------------------------------------------------------------------------------------
// Errors

// Raises the Python exception for a library error (the mapping table lives in error.cpp).
PyObject* raise(const morv::MorvError& error);

// Runs `body` and turns any C++ exception into a Python one: allocation failure is MemoryError, anything
// else RuntimeError with its text. Every CPython entry point of the module goes through here.
template <class F>
auto guarded(F&& body) noexcept -> decltype(body()) {
    using R = decltype(body());
    try {
        return body();
    } catch (const common::OutOfMemory& e) {
        PyErr_SetString(PyExc_MemoryError, e.what());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unexpected internal error");
    }
    if constexpr (std::is_same_v<R, int>) return -1;
    else return R{};
}

// Runs `work` with the interpreter lock released. An exception thrown by it is carried across and
// rethrown once the lock is held again.
template <class F>
auto without_gil(F&& work) -> decltype(work()) {
    using R = decltype(work());
    std::exception_ptr failure;
    std::optional<R> result;
    Py_BEGIN_ALLOW_THREADS
    try {
        result.emplace(work());
    } catch (...) {
        failure = std::current_exception();
    }
    Py_END_ALLOW_THREADS
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

// ---------------------------------------------------------------------------------------------------
// Borrow flag: free (0), shared by n calls (n > 0) or held exclusively (-1). Conflicts fail at once.

class BorrowFlag {
public:
    bool try_shared() {
        int v = state_.load(std::memory_order_relaxed);
        while (v >= 0)
            if (state_.compare_exchange_weak(v, v + 1, std::memory_order_acquire)) return true;
        return false;
    }
    bool try_exclusive() {
        int expected = 0;
        return state_.compare_exchange_strong(expected, -1, std::memory_order_acquire);
    }
    void release_shared() { state_.fetch_sub(1, std::memory_order_release); }
    void release_exclusive() { state_.store(0, std::memory_order_release); }

private:
    std::atomic<int> state_{0};
};

class SharedBorrow {
public:
    explicit SharedBorrow(BorrowFlag& flag) : flag_(flag), held_(flag.try_shared()) {
        if (!held_) PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
    }
    ~SharedBorrow() {
        if (held_) flag_.release_shared();
    }
    explicit operator bool() const { return held_; }
    SharedBorrow(const SharedBorrow&) = delete;
    SharedBorrow& operator=(const SharedBorrow&) = delete;

private:
    BorrowFlag& flag_;
    bool held_;
};

class ExclusiveBorrow {
public:
    explicit ExclusiveBorrow(BorrowFlag& flag) : flag_(flag), held_(flag.try_exclusive()) {
        if (!held_) PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
    }
    ~ExclusiveBorrow() {
        if (held_) flag_.release_exclusive();
    }
    explicit operator bool() const { return held_; }
    ExclusiveBorrow(const ExclusiveBorrow&) = delete;
    ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

private:
    BorrowFlag& flag_;
    bool held_;
};

// ---------------------------------------------------------------------------------------------------
// Arguments. Every parameter is positional-or-keyword. Matching comes first and only pairs objects
// with parameters; conversion happens after the borrow is taken.

struct Param {
    const char* name;
    bool required = true;
};

// Fills `out` (one slot per parameter, nullptr for an omitted optional one). `function` is the name
// shown in messages, such as "DmgArchive.extract_partition()".
bool match_args(const char* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                std::span<const Param> params, PyObject** out);
// The same for tp_new/tp_init style calls (an argument tuple and an optional keyword dict).
bool match_args_tuple(const char* function, PyObject* args, PyObject* kwargs, std::span<const Param> params,
                      PyObject** out);

// Conversions; on failure they raise TypeError "argument '{name}': ..." (OverflowError for an int out of
// range) and return false. nullptr or None leave an optional untouched.
bool convert_str(PyObject* obj, const char* name, std::string& out);
bool convert_bytes(PyObject* obj, const char* name, std::string_view& out);  // view valid while obj lives
bool convert_bool(PyObject* obj, const char* name, bool& out);
bool convert_i32(PyObject* obj, const char* name, std::int32_t& out);
bool convert_u32(PyObject* obj, const char* name, std::uint32_t& out);
bool convert_u64(PyObject* obj, const char* name, std::uint64_t& out);
bool convert_usize(PyObject* obj, const char* name, std::size_t& out);

// ---------------------------------------------------------------------------------------------------
// Results

PyObject* to_py(std::string_view text);  // str from UTF-8 (invalid bytes are replaced)
inline PyObject* to_py_u64(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
inline PyObject* to_py_i64(std::int64_t v) { return PyLong_FromLongLong(v); }
inline PyObject* to_py_bool(bool v) { return PyBool_FromLong(v); }
inline PyObject* to_py_f64(double v) { return PyFloat_FromDouble(v); }
template <class T>
PyObject* to_py_optional(const std::optional<T>& v, PyObject* (*convert)(T)) {
    if (!v) Py_RETURN_NONE;
    return convert(*v);
}
PyObject* to_py_bytes(std::span<const std::uint8_t> bytes);

// The {:?} form of a text, with CPython's Unicode tables deciding what is printable.
std::string quoted(std::string_view utf8);

// Builds a list from a vector, converting each element; nullptr on failure.
template <class T, class F>
PyObject* to_py_list(const std::vector<T>& items, F&& convert) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(items.size()));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < items.size(); ++i) {
        PyObject* item = convert(items[i]);
        if (!item) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
    }
    return list;
}

// ---------------------------------------------------------------------------------------------------
// Types. All types are heap types created once per process (the module refuses sub-interpreters), derive
// from object and cannot be subclassed. Their __name__ and __qualname__ are the plain class name; the
// spec name carries "_morv." so that __module__ is set (CPython warns about heap types without one).

std::string qualified_type_name(const char* name);

// Creates a type from a spec, once; later calls return the same object. `make` runs under a lock.
PyTypeObject* once_type(PyTypeObject*& slot, PyTypeObject* (*make)());

// Docstring layout understood by CPython's text-signature parser: "sig\n--\n\ntext".
#define MORV_DOC(signature, text) signature "\n--\n\n" text

// Value objects: immutable records, no borrow flag, read-only properties.
template <class T>
struct ValueObject {
    PyObject_HEAD
    T value;
};

template <class T>
void value_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    reinterpret_cast<ValueObject<T>*>(self)->value.~T();
    type->tp_free(self);
    Py_DECREF(type);
}

template <class T>
PyObject* make_value(PyTypeObject* type, T value) {
    PyObject* obj = type->tp_alloc(type, 0);
    if (!obj) return nullptr;
    new (&reinterpret_cast<ValueObject<T>*>(obj)->value) T(std::move(value));
    return obj;
}

template <class T>
const T& value_of(PyObject* self) {
    return reinterpret_cast<ValueObject<T>*>(self)->value;
}

// A property of a value class: the getter's closure is a plain function of the record.
template <class T>
using FieldFn = PyObject* (*)(const T&);

template <class T>
PyObject* value_field_getter(PyObject* self, void* closure) {
    return guarded([&]() -> PyObject* { return reinterpret_cast<FieldFn<T>>(closure)(value_of<T>(self)); });
}

template <class T>
PyGetSetDef value_field(const char* name, FieldFn<T> fn) {
    return PyGetSetDef{name, value_field_getter<T>, nullptr, nullptr, reinterpret_cast<void*>(fn)};
}

// Makes a value type named `name` whose repr is `repr` and whose properties are `getset`
// (nullptr-terminated). `doc` may be nullptr.
template <class T>
PyTypeObject* make_value_type(const char* name, const char* doc, PyGetSetDef* getset, reprfunc repr) {
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(value_dealloc<T>)},
        {Py_tp_repr, reinterpret_cast<void*>(repr)},
        {Py_tp_getset, getset},
        {doc ? Py_tp_doc : 0, const_cast<char*>(doc)},
        {0, nullptr},
    };
    std::string full = qualified_type_name(name);
    PyType_Spec spec{full.c_str(), static_cast<int>(sizeof(ValueObject<T>)), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE, slots};
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
}

// Stateful and writer objects: a borrow flag and an inner slot (empty once closed or finished).
template <class Inner>
struct StatefulObject {
    PyObject_HEAD
    BorrowFlag borrow;
    std::unique_ptr<Inner> inner;
};

template <class Inner>
StatefulObject<Inner>* as_stateful(PyObject* self) {
    return reinterpret_cast<StatefulObject<Inner>*>(self);
}

template <class Inner>
void stateful_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    auto* obj = as_stateful<Inner>(self);
    obj->inner.reset();
    obj->borrow.~BorrowFlag();
    obj->inner.~unique_ptr<Inner>();
    type->tp_free(self);
    Py_DECREF(type);
}

template <class Inner>
PyObject* make_stateful(PyTypeObject* type, std::unique_ptr<Inner> inner) {
    PyObject* obj = type->tp_alloc(type, 0);
    if (!obj) return nullptr;
    auto* s = as_stateful<Inner>(obj);
    new (&s->borrow) BorrowFlag();
    new (&s->inner) std::unique_ptr<Inner>(std::move(inner));
    return obj;
}

// "X is closed" (stateful) or "X already finished" (writer).
PyObject* raise_closed(const char* class_name);
PyObject* raise_finished(const char* class_name);

// Moves the inner value out for a lock-released call and puts it back when the call ends, however it
// ends. While it is out the slot is empty; the exclusive borrow keeps every other call away.
template <class Inner>
class InnerLease {
public:
    explicit InnerLease(StatefulObject<Inner>* obj) : obj_(obj), value_(std::move(obj->inner)) {}
    ~InnerLease() {
        if (value_) obj_->inner = std::move(value_);
    }
    Inner* get() const { return value_.get(); }
    Inner& operator*() const { return *value_; }
    Inner* operator->() const { return value_.get(); }
    explicit operator bool() const { return value_ != nullptr; }
    InnerLease(const InnerLease&) = delete;
    InnerLease& operator=(const InnerLease&) = delete;

private:
    StatefulObject<Inner>* obj_;
    std::unique_ptr<Inner> value_;
};

// __enter__ / __exit__ / closed-aware __repr__ shared by every stateful class.
template <class Inner>
PyObject* stateful_enter(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        SharedBorrow borrow(as_stateful<Inner>(self)->borrow);
        if (!borrow) return nullptr;
        return Py_NewRef(self);
    });
}

extern const Param kExitParams[3];

template <class Inner>
PyObject* stateful_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* argv[3];
        if (!match_args("__exit__()", args, nargs, kwnames, kExitParams, argv)) return nullptr;
        auto* obj = as_stateful<Inner>(self);
        ExclusiveBorrow borrow(obj->borrow);
        if (!borrow) return nullptr;
        std::unique_ptr<Inner> dropped = std::move(obj->inner);
        dropped.reset();
        Py_RETURN_FALSE;
    });
}

#define MORV_CONTEXT_METHODS(Inner)                                                                      \
    {"__enter__", reinterpret_cast<PyCFunction>(::morvpy::stateful_enter<Inner>), METH_NOARGS,           \
     MORV_DOC("__enter__($self)", "")},                      \
    {"__exit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(::morvpy::stateful_exit<Inner>)), \
     METH_FASTCALL | METH_KEYWORDS,                                                                          \
     MORV_DOC("__exit__($self, _exc_type=None, _exc_val=None, _exc_tb=None)", "")}

// Casts a fastcall-with-keywords function for a PyMethodDef.
template <class F>
PyCFunction fastcall(F* f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// Makes a stateful or writer type. `init` may be nullptr (then the class cannot be instantiated).
template <class Inner>
PyTypeObject* make_stateful_type(const char* name, const char* doc, PyMethodDef* methods, PyGetSetDef* getset,
                                 reprfunc repr, initproc init = nullptr, newfunc tp_new = nullptr) {
    std::vector<PyType_Slot> slots = {
        {Py_tp_dealloc, reinterpret_cast<void*>(stateful_dealloc<Inner>)},
        {Py_tp_repr, reinterpret_cast<void*>(repr)},
    };
    if (methods) slots.push_back({Py_tp_methods, methods});
    if (getset) slots.push_back({Py_tp_getset, getset});
    if (doc) slots.push_back({Py_tp_doc, const_cast<char*>(doc)});
    if (tp_new) slots.push_back({Py_tp_new, reinterpret_cast<void*>(tp_new)});
    if (init) slots.push_back({Py_tp_init, reinterpret_cast<void*>(init)});
    slots.push_back({0, nullptr});
    unsigned long flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
    if (!tp_new) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
    std::string full = qualified_type_name(name);
    PyType_Spec spec{full.c_str(), static_cast<int>(sizeof(StatefulObject<Inner>)), 0, static_cast<unsigned int>(flags),
                     slots.data()};
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
}

// Wraps a library result: raises the mapped exception for an error.
template <class T, class E, class F>
PyObject* convert_result(std::expected<T, E>&& r, F&& convert) {
    if (!r) return raise(morv::MorvError(std::move(r.error())));
    if constexpr (std::is_void_v<T>) {
        Py_RETURN_NONE;
    } else {
        return convert(*r);
    }
}

}  // namespace morvpy
