#pragma once
// The binding layer every class of _morv is written with: argument matching and conversion, the borrow
// flag, the inner slot of stateful objects, running library calls with the interpreter lock released,
// value-object types, the rule that no C++ exception ever reaches CPython, and the method protocol
// (Class) that turns each class file into a table of its methods and the library calls they make.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <concepts>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/byte_source.hpp"
#include "common/out_of_memory.hpp"
#include "common/text.hpp"
#include "morv/error.hpp"
#include "morv/fs_types.hpp"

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

// A call's hold on the flag for its duration; a refused borrow has raised RuntimeError at once.
template <bool Exclusive>
class Borrowed {
public:
    explicit Borrowed(BorrowFlag& flag) : flag_(flag), held_(Exclusive ? flag.try_exclusive() : flag.try_shared()) {
        if (!held_) PyErr_SetString(PyExc_RuntimeError, Exclusive ? "Already borrowed" : "Already mutably borrowed");
    }
    ~Borrowed() {
        if (!held_) return;
        if (Exclusive) flag_.release_exclusive();
        else flag_.release_shared();
    }
    explicit operator bool() const { return held_; }
    Borrowed(const Borrowed&) = delete;
    Borrowed& operator=(const Borrowed&) = delete;

private:
    BorrowFlag& flag_;
    bool held_;
};

using SharedBorrow = Borrowed<false>;
using ExclusiveBorrow = Borrowed<true>;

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

// A path on the host (an image to open, a destination to write to): encoded as os.fsencode does, so a
// name that os.listdir gave opens again. A NUL cannot be in a host path: check_host_path raises
// ValueError, as the os module does.
struct HostPath {
    std::string bytes;
};
bool convert_host_path(PyObject* obj, const char* name, HostPath& out);
bool check_host_path(const HostPath& path, const char* name);

// A path inside a volume as the caller wrote it. The two filesystems store names differently, and each
// name comes back in a text that keeps it apart from every other (name_to_py): an APFS name is UTF-8
// bytes, and a byte that does not decode stands as its surrogate escape (U+DC80 to U+DCFF), as
// os.fsdecode gives it; an HFS+ name is UTF-16 units, and an unpaired surrogate stands as itself. A path
// given back is spelled for the volume it is meant for in the same way, so its exact name is looked up.
class VolumePath {
public:
    VolumePath() = default;
    // `text`: the caller's text in generalised UTF-8 (common/utf8.hpp), surrogates and all.
    explicit VolumePath(std::string text);
    std::string_view on(morv::FsType type) const {
        return type == morv::FsType::Apfs && apfs_bytes_ ? *apfs_bytes_ : text_;
    }

private:
    std::string text_;
    std::optional<std::string> apfs_bytes_;  // only when the text holds surrogate escapes
};
bool convert_volume_path(PyObject* obj, const char* name, VolumePath& out);

// ---------------------------------------------------------------------------------------------------
// Results

PyObject* to_py(std::string_view text);  // str from UTF-8 (invalid bytes are replaced)
// A name or path of a volume of `type` as the text VolumePath reads back.
PyObject* name_to_py(std::string_view name, morv::FsType type);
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

// `type` is the result of a type_X() call: nullptr there has already raised.
template <class T>
PyObject* make_value(PyTypeObject* type, T value) {
    if (!type) return nullptr;
    PyObject* obj = type->tp_alloc(type, 0);
    if (!obj) return nullptr;
    new (&reinterpret_cast<ValueObject<T>*>(obj)->value) T(std::move(value));
    return obj;
}

template <class T>
const T& value_of(PyObject* self) {
    return reinterpret_cast<ValueObject<T>*>(self)->value;
}

// __repr__ of a value class: `text` of its record.
template <class T, std::string (*Text)(const T&)>
PyObject* value_repr(PyObject* self) {
    return guarded([&]() -> PyObject* { return to_py(Text(value_of<T>(self))); });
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
    Inner& operator*() const { return *value_; }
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

// Casts a fastcall-with-keywords function for a PyMethodDef.
template <class F>
PyCFunction fastcall(F* f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// Makes a stateful, writer or builder type. Without `tp_new` the class cannot be instantiated.
template <class Inner>
PyTypeObject* make_stateful_type(const char* name, const char* doc, PyMethodDef* methods, PyGetSetDef* getset,
                                 reprfunc repr, newfunc tp_new = nullptr) {
    std::vector<PyType_Slot> slots = {
        {Py_tp_dealloc, reinterpret_cast<void*>(stateful_dealloc<Inner>)},
        {Py_tp_repr, reinterpret_cast<void*>(repr)},
    };
    if (methods) slots.push_back({Py_tp_methods, methods});
    if (getset) slots.push_back({Py_tp_getset, getset});
    if (doc) slots.push_back({Py_tp_doc, const_cast<char*>(doc)});
    if (tp_new) slots.push_back({Py_tp_new, reinterpret_cast<void*>(tp_new)});
    slots.push_back({0, nullptr});
    unsigned long flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
    if (!tp_new) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
    std::string full = qualified_type_name(name);
    PyType_Spec spec{full.c_str(), static_cast<int>(sizeof(StatefulObject<Inner>)), 0, static_cast<unsigned int>(flags),
                     slots.data()};
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
}

// ---------------------------------------------------------------------------------------------------
// The method protocol. A class file gives, for each member, its docstring (whose signature names the
// parameters and marks the optional ones with a default), the borrow it takes, whether the interpreter
// lock is released, and a lambda that makes the library call; the steps around that call are written
// here once: match the arguments, take the borrow, convert the arguments, check the inner slot, run the
// call (with the lock held or released), put the inner value back, convert the result, release the
// borrow.

// A string literal usable as a template argument (docstrings and class names).
template <std::size_t N>
struct FixedString {
    char text[N]{};
    constexpr FixedString(const char (&s)[N]) { std::copy_n(s, N, text); }
};

// More parameters than any method has; a signature with more fails to compile.
inline constexpr std::size_t kMaxParams = 6;

template <std::size_t N>
struct ParsedSignature {
    // The docstring with a NUL after the function name and after each parameter name.
    char text[N]{};
    std::size_t param_at[kMaxParams]{};
    bool has_default[kMaxParams]{};
    std::size_t count = 0;
};

// Reads "name($self, a, b=1)" at the front of a docstring. Runs at compile time only: a malformed
// signature stops the build at the throw.
template <std::size_t N>
consteval ParsedSignature<N> parse_signature(const char (&doc)[N]) {
    ParsedSignature<N> out;
    std::copy_n(doc, N, out.text);
    std::size_t i = 0;
    while (i < N && out.text[i] != '(') ++i;
    if (i == N) throw "a docstring must start with its signature";
    out.text[i++] = '\0';
    while (i < N && out.text[i] != ')') {
        while (out.text[i] == ' ') ++i;
        const std::size_t start = i;
        while (i < N && out.text[i] != ',' && out.text[i] != ')' && out.text[i] != '=') ++i;
        const std::size_t end = i;
        const bool has_default = i < N && out.text[i] == '=';
        while (i < N && out.text[i] != ',' && out.text[i] != ')') ++i;
        if (i == N) throw "unterminated signature";
        const char stop = out.text[i];
        out.text[end] = '\0';
        if (std::string_view(out.text + start) != "$self") {
            if (out.count == kMaxParams) throw "too many parameters";
            out.param_at[out.count] = start;
            out.has_default[out.count] = has_default;
            ++out.count;
        }
        if (stop == ')') break;
        ++i;
    }
    return out;
}

template <FixedString Doc>
struct Signature {
    static constexpr auto parsed = parse_signature(Doc.text);
    static constexpr std::size_t count = parsed.count;
    static constexpr const char* name = parsed.text;
    static constexpr std::array<Param, count> params = [] {
        std::array<Param, count> out{};
        for (std::size_t i = 0; i < count; ++i) out[i] = {parsed.text + parsed.param_at[i], !parsed.has_default[i]};
        return out;
    }();
};

// "Owner.name()" (or "name()" without an owner): how argument matching names the function.
template <FixedString Owner, FixedString Doc>
inline constexpr auto function_name = [] {
    constexpr std::string_view owner(Owner.text);
    constexpr std::string_view name(Signature<Doc>::name);
    std::array<char, owner.size() + name.size() + 4> out{};
    std::size_t at = 0;
    for (char c : owner) out[at++] = c;
    if (!owner.empty()) out[at++] = '.';
    for (char c : name) out[at++] = c;
    out[at++] = '(';
    out[at++] = ')';
    return out;
}();

// Argument conversion by the parameter's C++ type. `required` says whether the parameter may be left
// out; an omitted one arrives as nullptr and keeps its default. A type may add `check(value, name)`, the
// method's own value check, which raises ValueError and runs after every argument is converted.
template <class T>
struct Arg;

using ByteView = std::span<const std::uint8_t>;

inline bool convert_byte_view(PyObject* obj, const char* name, ByteView& out) {
    std::string_view bytes;
    if (!convert_bytes(obj, name, bytes)) return false;
    out = ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    return true;
}

template <class T, bool (*Convert)(PyObject*, const char*, T&)>
struct RequiredArg {
    static constexpr bool required = true;
    static bool convert(PyObject* obj, const char* name, T& out) { return Convert(obj, name, out); }
};

template <>
struct Arg<std::string> : RequiredArg<std::string, convert_str> {};
template <>
struct Arg<ByteView> : RequiredArg<ByteView, convert_byte_view> {};
template <>
struct Arg<bool> : RequiredArg<bool, convert_bool> {};
template <>
struct Arg<std::int32_t> : RequiredArg<std::int32_t, convert_i32> {};
template <>
struct Arg<std::uint32_t> : RequiredArg<std::uint32_t, convert_u32> {};
template <>
struct Arg<std::uint64_t> : RequiredArg<std::uint64_t, convert_u64> {};
template <>
struct Arg<HostPath> : RequiredArg<HostPath, convert_host_path> {
    static bool check(const HostPath& path, const char* name) { return check_host_path(path, name); }
};
template <>
struct Arg<VolumePath> : RequiredArg<VolumePath, convert_volume_path> {};

// A parameter whose default is None: leaving it out and passing None mean the same.
template <class T>
struct Arg<std::optional<T>> {
    static constexpr bool required = false;
    static bool convert(PyObject* obj, const char* name, std::optional<T>& out) {
        if (!obj || obj == Py_None) return true;
        return Arg<T>::convert(obj, name, out.emplace());
    }
};

// A parameter with a default other than None (None is then a wrong type, like any other).
template <class T, T Value>
struct Default {
    T value = Value;
    operator T() const { return value; }
};

template <class T, T Value>
struct Arg<Default<T, Value>> {
    static constexpr bool required = false;
    static bool convert(PyObject* obj, const char* name, Default<T, Value>& out) {
        return !obj || Arg<T>::convert(obj, name, out.value);
    }
};

// The parameter types of a method's lambda (without its first, the library object) or of a function's.
template <class Tuple>
struct DropFirst {
    using type = std::tuple<>;
};
template <class First, class... Rest>
struct DropFirst<std::tuple<First, Rest...>> {
    using type = std::tuple<Rest...>;
};

template <class F>
struct CallShape : CallShape<decltype(&F::operator())> {};
template <class C, class R, class... A>
struct CallShape<R (C::*)(A...) const> {
    using Result = R;
    using All = std::tuple<std::remove_cvref_t<A>...>;
    using AfterFirst = typename DropFirst<All>::type;
};

// The value check of a parameter type that has one (a ValueError), run once every argument converted.
template <class T>
bool check_arg(const T& value, const char* name) {
    if constexpr (requires { Arg<T>::check(value, name); }) return Arg<T>::check(value, name);
    else return true;
}

template <class T>
bool check_arg(const std::optional<T>& value, const char* name) {
    return !value || check_arg(*value, name);
}

template <class Sig, class Values, std::size_t... I>
bool convert_args(PyObject** argv, Values& values, std::index_sequence<I...>) {
    static_assert(std::tuple_size_v<Values> == Sig::count, "the lambda's parameters do not match the signature");
    static_assert(((Arg<std::tuple_element_t<I, Values>>::required == Sig::params[I].required) && ...),
                  "a parameter with a default in the signature needs an optional or Default type, and back");
    return (Arg<std::tuple_element_t<I, Values>>::convert(argv[I], Sig::params[I].name, std::get<I>(values)) && ...) &&
           (check_arg(std::get<I>(values), Sig::params[I].name) && ...);
}

template <class Sig, class Values>
bool convert_args(PyObject** argv, Values& values) {
    return convert_args<Sig>(argv, values, std::make_index_sequence<std::tuple_size_v<Values>>{});
}

// Result conversion. Every converter is an overload of to_python(PyResult, value); the tag brings this
// namespace into argument-dependent lookup, so the converters of the value classes and the library
// objects, declared after this header, are found when a method is instantiated.
struct PyResult {};

inline PyObject* to_python(PyResult, PyObject* made) { return made; }
inline PyObject* to_python(PyResult, const std::string& text) { return to_py(text); }
inline PyObject* to_python(PyResult, const char* text) { return to_py(text); }
inline PyObject* to_python(PyResult, const std::vector<std::uint8_t>& bytes) { return to_py_bytes(bytes); }
inline PyObject* to_python(PyResult, ByteView bytes) { return to_py_bytes(bytes); }

template <std::integral T>
PyObject* to_python(PyResult, T value) {
    if constexpr (std::is_same_v<T, bool>) return to_py_bool(value);
    else if constexpr (std::is_signed_v<T>) return to_py_i64(value);
    else return to_py_u64(value);
}

template <class T>
PyObject* to_python(PyResult, const std::optional<T>& value) {
    if (!value) Py_RETURN_NONE;
    return to_python(PyResult{}, *value);
}

// A found record, or None.
template <class T>
PyObject* to_python(PyResult, const T* found) {
    if (!found) Py_RETURN_NONE;
    return to_python(PyResult{}, *found);
}

template <class T>
PyObject* to_python(PyResult, const std::vector<T>& items) {
    return to_py_list(items, [](const T& item) { return to_python(PyResult{}, item); });
}

template <class T, class E>
PyObject* to_python(PyResult, std::expected<T, E>&& result) {
    if (!result) return raise(morv::MorvError(std::move(result.error())));
    if constexpr (std::is_void_v<T>) Py_RETURN_NONE;
    else return to_python(PyResult{}, std::move(*result));
}

template <class T>
PyObject* to_python(T&& value) {
    return to_python(PyResult{}, std::forward<T>(value));
}

// A reader opened over a file: the file's failure is an I/O error, the reader's its own.
template <class Reader>
morv::Result<Reader> open_over_file(const std::string& path) {
    auto file = common::FileSource::open(path);
    if (!file) return std::unexpected(morv::MorvError::io(std::move(file.error())));
    auto reader = Reader::open(std::unique_ptr<common::ByteSource>(std::move(*file)));
    if (!reader) return std::unexpected(morv::MorvError(std::move(reader.error())));
    return std::move(*reader);
}

// How a call borrows its object. Take is an exclusive borrow that empties the inner slot for good
// (a writer's finish).
enum class Borrow { Shared, Exclusive, Take };

// Where the library call runs. Released: on the inner value moved out of its slot (exclusive borrow) or
// read in place (shared borrow, so nothing can change it), with the interpreter lock released around
// the call alone. ReleasedInSteps: on the moved-out inner value with the lock held; the lambda releases
// the lock itself around each library step and returns the Python result.
enum class Lock { Held, Released, ReleasedInSteps };

// What an empty inner slot means: closed, finished, or (a builder) never empty.
enum class ClassKind { Stateful, Writer, Builder };

template <Borrow B>
using BorrowOf = std::conditional_t<B == Borrow::Shared, SharedBorrow, ExclusiveBorrow>;

template <class F, class Values>
auto invoke_released(Values& values) {
    using R = typename CallShape<F>::Result;
    static_assert(!std::is_void_v<R>, "a lock-released call returns its result");
    return without_gil([&] { return std::apply(F{}, values); });
}

template <Lock L, class F, class Values>
PyObject* run_function(Values& values) {
    static_assert(L != Lock::ReleasedInSteps, "a function has no object to move out");
    if constexpr (L == Lock::Released) {
        return to_python(invoke_released<F>(values));
    } else if constexpr (std::is_void_v<typename CallShape<F>::Result>) {
        std::apply(F{}, values);
        Py_RETURN_NONE;
    } else {
        return to_python(std::apply(F{}, values));
    }
}

// A module function or static method: no object, no borrow.
template <FixedString Owner, FixedString Doc, Lock L, class F>
PyObject* function_call(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        using Sig = Signature<Doc>;
        PyObject* argv[Sig::count + 1];
        if (!match_args(function_name<Owner, Doc>.data(), args, nargs, kwnames, Sig::params, argv)) return nullptr;
        typename CallShape<F>::All values;
        if (!convert_args<Sig>(argv, values)) return nullptr;
        return run_function<L, F>(values);
    });
}

template <FixedString Doc, Lock L = Lock::Held, class F>
PyMethodDef function(F) {
    return {Signature<Doc>::name, fastcall(function_call<"", Doc, L, F>), METH_FASTCALL | METH_KEYWORDS, Doc.text};
}

// One class: its library type, its name, its kind and the function that makes its type object. The
// members below make the entries of its method and property tables.
template <class Inner, FixedString Name, PyTypeObject* (*TypeFn)(), ClassKind Kind = ClassKind::Stateful>
struct Class {
    using Self = StatefulObject<Inner>;

    // A new object of this class owning `inner`.
    static PyObject* wrap(Inner inner) { return adopt(TypeFn(), std::make_unique<Inner>(std::move(inner))); }

    // The context-manager pair of a stateful class.
    static PyMethodDef enter() {
        return {"__enter__", reinterpret_cast<PyCFunction>(stateful_enter<Inner>), METH_NOARGS,
                MORV_DOC("__enter__($self)", "")};
    }
    static PyMethodDef exit() {
        return {"__exit__", fastcall(stateful_exit<Inner>), METH_FASTCALL | METH_KEYWORDS,
                MORV_DOC("__exit__($self, _exc_type=None, _exc_val=None, _exc_tb=None)", "")};
    }

    template <FixedString Doc, Borrow B, Lock L = Lock::Held, class F>
    static PyMethodDef method(F) {
        static_assert(L == Lock::Held || B != Borrow::Take, "finishing runs with the lock held");
        static_assert(L != Lock::ReleasedInSteps || B == Borrow::Exclusive, "a stepwise call moves the value out");
        return {Signature<Doc>::name, fastcall(method_call<Doc, B, L, F>), METH_FASTCALL | METH_KEYWORDS, Doc.text};
    }

    template <FixedString Doc, Lock L = Lock::Held, class F>
    static PyMethodDef static_method(F) {
        return {Signature<Doc>::name, fastcall(function_call<Name, Doc, L, F>),
                METH_FASTCALL | METH_KEYWORDS | METH_STATIC, Doc.text};
    }

    // A read-only property; `get` receives the library object.
    template <Borrow B, class F>
    static PyGetSetDef getter(const char* name, const char* doc, F) {
        return {name, property_get<B, F>, nullptr, doc, nullptr};
    }

    // A property with a setter (builders only); `set` receives the object and the converted value.
    template <FixedString PropertyName, class G, class S>
    static PyGetSetDef property(const char* doc, G, S) {
        return {PropertyName.text, property_get<Borrow::Shared, G>, property_set<PropertyName, S>, doc, nullptr};
    }

    // tp_new for a class with a constructor: Doc is the class docstring, whose signature is the
    // constructor's. The lambda returns the library object (or a unique_ptr to it), possibly in an
    // expected.
    template <FixedString Doc, Lock L = Lock::Held, class F>
    static newfunc constructor(F) {
        return construct<Doc, L, F>;
    }

    // __repr__: "Name(closed)" / "Name(finished)" on an empty slot, else the lambda's text of the open
    // object ("Name(open)" without one).
    template <class F>
    static reprfunc repr(F) {
        return repr_call<F>;
    }
    static reprfunc repr() {
        return repr([](const Inner&) { return std::string(Name.text) + "(open)"; });
    }

    static PyTypeObject* make_type(const char* doc, PyMethodDef* methods, PyGetSetDef* getset, reprfunc repr_fn,
                                   newfunc tp_new = nullptr) {
        return make_stateful_type<Inner>(Name.text, doc, methods, getset, repr_fn, tp_new);
    }

private:
    static PyObject* adopt(PyTypeObject* type, std::unique_ptr<Inner> inner) {
        if (!type) return nullptr;
        return make_stateful(type, std::move(inner));
    }
    static PyObject* adopt(PyTypeObject* type, Inner inner) {
        return adopt(type, std::make_unique<Inner>(std::move(inner)));
    }
    template <class T, class E>
    static PyObject* adopt(PyTypeObject* type, std::expected<T, E>&& made) {
        if (!made) return raise(morv::MorvError(std::move(made.error())));
        return adopt(type, std::move(*made));
    }

    static PyObject* empty_slot() {
        if constexpr (Kind == ClassKind::Writer) return raise_finished(Name.text);
        else return raise_closed(Name.text);
    }

    template <FixedString Doc, Borrow B, Lock L, class F>
    static PyObject* method_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        return guarded([&]() -> PyObject* {
            using Sig = Signature<Doc>;
            PyObject* argv[Sig::count + 1];
            if (!match_args(function_name<Name, Doc>.data(), args, nargs, kwnames, Sig::params, argv)) return nullptr;
            Self* obj = as_stateful<Inner>(self);
            BorrowOf<B> borrow(obj->borrow);
            if (!borrow) return nullptr;
            typename CallShape<F>::AfterFirst values;
            if (!convert_args<Sig>(argv, values)) return nullptr;
            if constexpr (Kind != ClassKind::Builder)
                if (!obj->inner) return empty_slot();
            auto call = [&](Inner& inner) { return std::apply([&](auto&... v) { return F{}(inner, v...); }, values); };
            if constexpr (B == Borrow::Take) {
                std::unique_ptr<Inner> taken = std::move(obj->inner);
                return to_python(call(*taken));
            } else if constexpr (L == Lock::Held) {
                if constexpr (std::is_void_v<typename CallShape<F>::Result>) {
                    call(*obj->inner);
                    Py_RETURN_NONE;
                } else {
                    return to_python(call(*obj->inner));
                }
            } else if constexpr (B == Borrow::Shared) {
                // Every other call is a reader too, so the value is read in place.
                return to_python(without_gil([&] { return call(*obj->inner); }));
            } else {
                std::optional<typename CallShape<F>::Result> result;
                {
                    InnerLease<Inner> lease(obj);
                    if constexpr (L == Lock::Released) result.emplace(without_gil([&] { return call(*lease); }));
                    else result.emplace(call(*lease));
                }
                return to_python(std::move(*result));
            }
        });
    }

    template <Borrow B, class F>
    static PyObject* property_get(PyObject* self, void*) {
        return guarded([&]() -> PyObject* {
            Self* obj = as_stateful<Inner>(self);
            BorrowOf<B> borrow(obj->borrow);
            if (!borrow) return nullptr;
            if constexpr (Kind != ClassKind::Builder)
                if (!obj->inner) return empty_slot();
            return to_python(F{}(*obj->inner));
        });
    }

    template <FixedString PropertyName, class S>
    static int property_set(PyObject* self, PyObject* value, void*) {
        return guarded([&]() -> int {
            if (!value) {
                PyErr_SetString(PyExc_AttributeError, "property has no deleter");
                return -1;
            }
            Self* obj = as_stateful<Inner>(self);
            ExclusiveBorrow borrow(obj->borrow);
            if (!borrow) return -1;
            std::tuple_element_t<1, typename CallShape<S>::All> converted;
            if (!Arg<decltype(converted)>::convert(value, PropertyName.text, converted) ||
                !check_arg(converted, PropertyName.text))
                return -1;
            S{}(*obj->inner, std::move(converted));
            return 0;
        });
    }

    template <FixedString Doc, Lock L, class F>
    static PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
        return guarded([&]() -> PyObject* {
            using Sig = Signature<Doc>;
            PyObject* argv[Sig::count + 1];
            if (!match_args_tuple(function_name<"", Doc>.data(), args, kwargs, Sig::params, argv)) return nullptr;
            typename CallShape<F>::All values;
            if (!convert_args<Sig>(argv, values)) return nullptr;
            if constexpr (L == Lock::Released) return adopt(type, invoke_released<F>(values));
            else return adopt(type, std::apply(F{}, values));
        });
    }

    template <class F>
    static PyObject* repr_call(PyObject* self) {
        return guarded([&]() -> PyObject* {
            Self* obj = as_stateful<Inner>(self);
            SharedBorrow borrow(obj->borrow);
            if (!borrow) return nullptr;
            if constexpr (Kind != ClassKind::Builder)
                if (!obj->inner)
                    return to_py(std::string(Name.text) + (Kind == ClassKind::Writer ? "(finished)" : "(closed)"));
            return to_py(F{}(std::as_const(*obj->inner)));
        });
    }
};

}  // namespace morvpy
