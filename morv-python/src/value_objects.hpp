#pragma once
// Value objects: immutable records with read-only properties and no borrow flag.

#include <new>
#include <string>
#include <utility>

#include "error.hpp"
#include "heap_types.hpp"
#include "results.hpp"

namespace morvpy {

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

}  // namespace morvpy
