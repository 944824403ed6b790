#pragma once
// Argument matching and conversion: Python arguments paired with parameters, then turned into C++ values.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "morv/fs_types.hpp"
#include "python_api.hpp"

namespace morvpy {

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

// Argument conversion by the parameter's C++ type. `required` says whether the parameter may be left
// out; an omitted one arrives as nullptr and keeps its default. A type may add `check(value, name)`, the
// method's own value check, which raises ValueError and runs after every argument is converted.
template <class T>
struct Arg;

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

}  // namespace morvpy
