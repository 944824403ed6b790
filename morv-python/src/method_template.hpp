#pragma once
// The method template: stateful objects and their inner slot, and how a call of a method, property,
// constructor or function runs around the library call it makes.

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "arguments.hpp"
#include "borrow.hpp"
#include "common/byte_source.hpp"
#include "docstrings.hpp"
#include "error.hpp"
#include "heap_types.hpp"
#include "lock_release.hpp"
#include "morv/error.hpp"
#include "results.hpp"

namespace morvpy {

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

// The method protocol. A class file gives, for each member, its docstring (whose signature names the
// parameters and marks the optional ones with a default), the borrow it takes, whether the interpreter
// lock is released, and a lambda that makes the library call; the steps around that call are written
// here once: match the arguments, take the borrow, convert the arguments, check the inner slot, run the
// call (with the lock held or released), put the inner value back, convert the result, release the
// borrow.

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
