/*
 * Implements argument matching and conversion for the Python bindings, plus the helpers that turn
 * names and text into Python objects, quote text, build types once and raise the closed and
 * finished errors. Both match entry points feed one matcher, which fills one slot per parameter
 * from the positional arguments, then from the keywords, and then reports every required slot
 * still empty. The convert functions then take each filled slot and raise TypeError or
 * OverflowError naming the argument. A volume path is kept as generalised UTF-8 and, when it holds
 * surrogate escapes, also as raw bytes for APFS; name_to_py decodes names back with the matching
 * error handler.
 */
#include "binding.hpp"

#include <fmt/format.h>

#include <mutex>

#include "common/text.hpp"

namespace morvpy {

// All three are optional, so zero to three arguments are accepted and any slot not passed stays
// nullptr.
const Param kExitParams[3] = {{"_exc_type", false}, {"_exc_val", false}, {"_exc_tb", false}};

namespace {

// kw_from_dict picks the keyword source: the vectorcall names tuple with its values array, or a
// keyword dict that may be null.
bool match_core(const char* function, PyObject* const* positional, Py_ssize_t npos, PyObject* const* kwvalues,
                PyObject* kwnames_seq, Py_ssize_t nkw, std::span<const Param> params, PyObject** out, bool kw_from_dict,
                PyObject* kwdict) {
    const Py_ssize_t nparams = static_cast<Py_ssize_t>(params.size());
    // Clearing every slot is needed because take_keyword and the missing-argument check both treat
    // nullptr as not yet given.
    for (Py_ssize_t i = 0; i < nparams; ++i) out[i] = nullptr;
    // For example, two parameters and three positionals give "takes 2 positional arguments but 3
    // were given".
    if (npos > nparams) {
        PyErr_Format(PyExc_TypeError, "%s takes %zd positional argument%s but %zd %s given", function, nparams,
                     nparams == 1 ? "" : "s", npos, npos == 1 ? "was" : "were");
        return false;
    }
    for (Py_ssize_t i = 0; i < npos; ++i) out[i] = positional[i];

    // A linear search over the parameter names; a keyword naming a slot already filled, by
    // position or by an earlier keyword, is rejected rather than overwritten.
    auto take_keyword = [&](PyObject* key, PyObject* value) -> bool {
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%s keywords must be strings", function);
            return false;
        }
        for (Py_ssize_t p = 0; p < nparams; ++p) {
            if (PyUnicode_CompareWithASCIIString(key, params[static_cast<std::size_t>(p)].name) == 0) {
                if (out[p]) {
                    PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", function,
                                 params[static_cast<std::size_t>(p)].name);
                    return false;
                }
                out[p] = value;
                return true;
            }
        }
        PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", function, key);
        return false;
    };
    if (kw_from_dict) {
        if (kwdict) {
            Py_ssize_t pos = 0;
            PyObject *key, *value;
            while (PyDict_Next(kwdict, &pos, &key, &value))
                if (!take_keyword(key, value)) return false;
        }
    } else {
        // In a vectorcall, the keyword values sit right after the positionals in args, in the
        // order of the names tuple.
        for (Py_ssize_t k = 0; k < nkw; ++k)
            if (!take_keyword(PyTuple_GET_ITEM(kwnames_seq, k), kwvalues[k])) return false;
    }

    // All missing names are gathered before raising, so with required 'a' and 'b' both left out
    // the message reads "missing 2 required positional arguments: 'a', 'b'".
    std::string missing;
    int count = 0;
    for (Py_ssize_t p = 0; p < nparams; ++p) {
        const Param& param = params[static_cast<std::size_t>(p)];
        if (param.required && !out[p]) {
            if (count++) missing += ", ";
            missing += fmt::format("'{}'", param.name);
        }
    }
    if (count) {
        PyErr_Format(PyExc_TypeError, "%s missing %d required positional argument%s: %s", function, count,
                     count == 1 ? "" : "s", missing.c_str());
        return false;
    }
    return true;
}

}  // namespace

bool match_args(const char* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                std::span<const Param> params, PyObject** out) {
    // PyVectorcall_NARGS strips the offset flag bit from nargs, leaving the count of positionals.
    Py_ssize_t npos = PyVectorcall_NARGS(nargs);
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    return match_core(function, args, npos, args + npos, kwnames, nkw, params, out, false, nullptr);
}

bool match_args_tuple(const char* function, PyObject* args, PyObject* kwargs, std::span<const Param> params,
                      PyObject** out) {
    Py_ssize_t npos = PyTuple_GET_SIZE(args);
    // The address of item 0 is the tuple's own item array, so the positionals are read in place.
    return match_core(function, &PyTuple_GET_ITEM(args, 0), npos, nullptr, nullptr, 0, params, out, true, kwargs);
}

namespace {
// Always returns false, so a caller can return its result directly.
bool type_error(const char* name, const char* expected, PyObject* obj) {
    PyErr_Format(PyExc_TypeError, "argument '%s': expected %s, got %s", name, expected, Py_TYPE(obj)->tp_name);
    return false;
}

// lo and hi are the target type's bounds; the signed path reads a long long with an overflow flag,
// and the unsigned path reads an unsigned long long.
template <class T>
bool convert_int(PyObject* obj, const char* name, T& out, long long lo, unsigned long long hi, const char* what) {
    if (!PyLong_Check(obj)) return type_error(name, "int", obj);
    if constexpr (std::is_signed_v<T>) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
        // -1 is also a valid value, so only a set error marks a failure.
        if (v == -1 && PyErr_Occurred()) return false;
        if (overflow || v < lo || v > static_cast<long long>(hi)) {
            PyErr_Format(PyExc_OverflowError, "argument '%s': int out of range for %s", name, what);
            return false;
        }
        out = static_cast<T>(v);
    } else {
        unsigned long long v = PyLong_AsUnsignedLongLong(obj);
        // A negative int also fails here with OverflowError, so it gets the same out-of-range
        // message, while any other error is passed on unchanged.
        bool failed = v == static_cast<unsigned long long>(-1) && PyErr_Occurred();
        if (failed && !PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
        if (failed || v > hi) {
            // The original error is cleared so that only the named message is raised.
            PyErr_Clear();
            PyErr_Format(PyExc_OverflowError, "argument '%s': int out of range for %s", name, what);
            return false;
        }
        out = static_cast<T>(v);
    }
    return true;
}
}  // namespace

bool convert_str(PyObject* obj, const char* name, std::string& out) {
    if (!PyUnicode_Check(obj)) return type_error(name, "str", obj);
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
    if (!data) {
        // Lone surrogates cannot be UTF-8.
        PyObject *t, *v, *tb;
        // The encoding error is fetched and its parts released, which replaces it with the
        // TypeError.
        PyErr_Fetch(&t, &v, &tb);
        PyErr_Format(PyExc_TypeError, "argument '%s': text is not valid UTF-8", name);
        Py_XDECREF(t);
        Py_XDECREF(v);
        Py_XDECREF(tb);
        return false;
    }
    out.assign(data, static_cast<std::size_t>(size));
    return true;
}

bool convert_bytes(PyObject* obj, const char* name, std::string_view& out) {
    if (!PyBytes_Check(obj)) return type_error(name, "bytes", obj);
    // No copy: the view points into the bytes object's buffer.
    out = std::string_view(PyBytes_AS_STRING(obj), static_cast<std::size_t>(PyBytes_GET_SIZE(obj)));
    return true;
}

bool convert_bool(PyObject* obj, const char* name, bool& out) {
    if (PyBool_Check(obj)) {
        out = obj == Py_True;
        return true;
    }
    // NumPy's boolean scalar is accepted as well.
    std::string_view type_name = Py_TYPE(obj)->tp_name;
    // NumPy's type is recognised by its type name alone; PyObject_IsTrue returns -1 when it fails.
    if (type_name == "numpy.bool" || type_name == "numpy.bool_") {
        int truth = PyObject_IsTrue(obj);
        if (truth < 0) return false;
        out = truth != 0;
        return true;
    }
    return type_error(name, "bool", obj);
}

bool convert_i32(PyObject* obj, const char* name, std::int32_t& out) {
    return convert_int<std::int32_t>(obj, name, out, INT32_MIN, INT32_MAX, "a signed 32-bit integer");
}
bool convert_u32(PyObject* obj, const char* name, std::uint32_t& out) {
    return convert_int<std::uint32_t>(obj, name, out, 0, UINT32_MAX, "an unsigned 32-bit integer");
}
bool convert_u64(PyObject* obj, const char* name, std::uint64_t& out) {
    return convert_int<std::uint64_t>(obj, name, out, 0, UINT64_MAX, "an unsigned 64-bit integer");
}

bool convert_host_path(PyObject* obj, const char* name, HostPath& out) {
    if (!PyUnicode_Check(obj)) return type_error(name, "str", obj);
    // Uses the filesystem encoding and error handler. The NUL check is separate and runs only
    // after every argument has been converted.
    PyObject* encoded = PyUnicode_EncodeFSDefault(obj);
    if (!encoded) return false;  // UnicodeEncodeError, as os.fsencode raises it
    out.bytes.assign(PyBytes_AS_STRING(encoded), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded)));
    Py_DECREF(encoded);
    return true;
}

bool check_host_path(const HostPath& path, const char* name) {
    if (path.bytes.find('\0') == std::string::npos) return true;
    PyErr_Format(PyExc_ValueError, "argument '%s': embedded null byte", name);
    return false;
}

namespace {

// U+DC80 to U+DCFF in generalised UTF-8: 0xED 0xB2 0x80 to 0xED 0xB3 0xBF.
bool surrogate_escape_at(std::string_view text, std::size_t i) {
    // Masking the low bit of the second byte accepts both 0xB2 and 0xB3; callers keep i within the
    // text, so the subtraction cannot wrap.
    return text.size() - i >= 3 && static_cast<unsigned char>(text[i]) == 0xED &&
           (static_cast<unsigned char>(text[i + 1]) & 0xFE) == 0xB2;
}

}  // namespace

VolumePath::VolumePath(std::string text) : text_(std::move(text)) {
    // Skips any 0xED that does not start an escape; when there is no escape at all, apfs_bytes_
    // stays empty and on() returns the text.
    std::size_t i = text_.find('\xED');
    while (i != std::string::npos && !surrogate_escape_at(text_, i)) i = text_.find('\xED', i + 1);
    if (i == std::string::npos) return;
    // The part before the first escape is copied unchanged.
    std::string bytes(text_, 0, i);
    while (i < text_.size()) {
        // For example, ED B2 80 gives 0x80 | 0 | 0 = 0x80, and ED B3 BF gives 0x80 | 0x40 | 0x3F =
        // 0xFF.
        if (surrogate_escape_at(text_, i)) {
            // The escape of byte b is U+DC00 + b.
            bytes.push_back(static_cast<char>(0x80 | ((text_[i + 1] & 0x01) << 6) | (text_[i + 2] & 0x3F)));
            i += 3;
        } else {
            bytes.push_back(text_[i++]);
        }
    }
    apfs_bytes_ = std::move(bytes);
}

bool convert_volume_path(PyObject* obj, const char* name, VolumePath& out) {
    if (!PyUnicode_Check(obj)) return type_error(name, "str", obj);
    Py_ssize_t size = 0;
    // Fast path: a text without lone surrogates has a plain UTF-8 form.
    if (const char* data = PyUnicode_AsUTF8AndSize(obj, &size)) {
        out = VolumePath(std::string(data, static_cast<std::size_t>(size)));
        return true;
    }
    // A text with surrogates has no UTF-8 form; it has a generalised one.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return false;
    PyErr_Clear();
    // surrogatepass writes each lone surrogate as its three-byte form, so an escape U+DC80 to
    // U+DCFF arrives as ED B2 or ED B3 followed by one byte, which the constructor maps back to a
    // raw byte.
    PyObject* encoded = PyUnicode_AsEncodedString(obj, "utf-8", "surrogatepass");
    if (!encoded) return false;
    out = VolumePath(std::string(PyBytes_AS_STRING(encoded), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded))));
    Py_DECREF(encoded);
    return true;
}

// surrogateescape turns each APFS byte that does not decode into U+DC80 to U+DCFF, and
// surrogatepass keeps an HFS+ unpaired surrogate as that unit.
PyObject* name_to_py(std::string_view name, morv::FsType type) {
    return PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()),
                                type == morv::FsType::Apfs ? "surrogateescape" : "surrogatepass");
}

// For general text, not names: bytes that do not decode become U+FFFD.
PyObject* to_py(std::string_view text) {
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

PyObject* to_py_bytes(std::span<const std::uint8_t> bytes) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                     static_cast<Py_ssize_t>(bytes.size()));
}

namespace {
bool cpython_printable(char32_t cp) { return Py_UNICODE_ISPRINTABLE(static_cast<Py_UCS4>(cp)); }

// Combining marks (general categories Mn, Me) through unicodedata; only asked for the first character.
bool cpython_combining(char32_t cp) {
    // Skips the import for code points below U+0300, which this check never counts as marks.
    if (cp < 0x300) return false;
    // Imported on each call; if the import fails, the character counts as no mark.
    PyObject* mod = PyImport_ImportModule("unicodedata");
    if (!mod) {
        PyErr_Clear();
        return false;
    }
    PyObject* ch = PyUnicode_FromOrdinal(static_cast<int>(cp));
    PyObject* cat = ch ? PyObject_CallMethod(mod, "category", "O", ch) : nullptr;
    bool mark =
        cat && (PyUnicode_CompareWithASCIIString(cat, "Mn") == 0 || PyUnicode_CompareWithASCIIString(cat, "Me") == 0);
    Py_XDECREF(cat);
    Py_XDECREF(ch);
    Py_DECREF(mod);
    // Discards any error from the ordinal or category calls, so the caller sees only a yes or no.
    PyErr_Clear();
    return mark;
}
}  // namespace

std::string quoted(std::string_view utf8) {
    return common::quoted(utf8, common::UnicodeClasses{cpython_printable, cpython_combining});
}

// One process-wide lock guards every slot; make runs only while the slot is null, so a null result
// is retried on the next call. The lock is held while make runs, and PyMutex is not reentrant.
PyTypeObject* once_type(PyTypeObject*& slot, PyTypeObject* (*make)()) {
    static PyMutex lock;
    PyMutex_Lock(&lock);
    if (!slot) slot = make();
    PyTypeObject* out = slot;
    PyMutex_Unlock(&lock);
    return out;
}

std::string qualified_type_name(const char* name) { return std::string("_morv.") + name; }

// Returns nullptr, so a method can return this value directly as its error result.
PyObject* raise_closed(const char* class_name) {
    PyErr_Format(PyExc_RuntimeError, "%s is closed", class_name);
    return nullptr;
}

PyObject* raise_finished(const char* class_name) {
    PyErr_Format(PyExc_RuntimeError, "%s already finished", class_name);
    return nullptr;
}

}  // namespace morvpy
