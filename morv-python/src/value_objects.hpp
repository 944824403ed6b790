#pragma once
// Value objects: immutable records with read-only properties and no borrow flag.

#include <array>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "docstrings.hpp"
#include "error.hpp"
#include "heap_types.hpp"
#include "results.hpp"

namespace morvpy {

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

// The properties of a value class over its record T. A field reads a member (or a member of a member,
// field<&Outer::inner, &Inner::count>) and converts it as a result of the member's type converts
// (results.hpp); a computed property is a function of the whole record, for what no member holds as it
// is shown.
template <class T>
struct ValueFields {
    template <auto... Members>
    static constexpr PyGetSetDef field(const char* name) {
        return {name, member_getter<Members...>, nullptr, nullptr, nullptr};
    }

    template <class F>
    static constexpr PyGetSetDef computed(const char* name, F) {
        static_assert(std::is_empty_v<F>, "a computed property is a captureless function of the record");
        return {name, computed_getter<F>, nullptr, nullptr, nullptr};
    }

    // The table CPython takes: the properties in order, then its end marker.
    template <class... Properties>
    static constexpr std::array<PyGetSetDef, sizeof...(Properties) + 1> table(Properties... properties) {
        return {properties..., PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr}};
    }

private:
    template <auto... Members>
    static PyObject* member_getter(PyObject* self, void*) {
        return guarded([&]() -> PyObject* { return to_python((value_of<T>(self).*....*Members)); });
    }

    template <class F>
    static PyObject* computed_getter(PyObject* self, void*) {
        return guarded([&]() -> PyObject* { return to_python(F{}(value_of<T>(self))); });
    }
};

// A value class: records of type T shown as the class `Name`, with the docstring `Doc` (none when empty),
// the repr `Repr` and the properties of `Fields` (a ValueFields table). Its type is made once.
template <class T, FixedString Name, std::string (*Repr)(const T&), auto& Fields, FixedString Doc = "">
struct ValueClass {
    static PyTypeObject* type() {
        static PyTypeObject* slot = nullptr;
        return once_type(slot, [] {
            return make_value_type<T>(Name.text, Doc.text[0] ? Doc.text : nullptr, Fields.data(), value_repr<T, Repr>);
        });
    }
    // A new object holding `value`.
    static PyObject* wrap(T value) { return make_value(type(), std::move(value)); }
};

}  // namespace morvpy
