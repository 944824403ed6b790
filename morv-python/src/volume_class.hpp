#pragma once
// The methods HfsVolume and ApfsVolume share: open a raw volume image, list, read, stat, test and walk.
// Each call holds the interpreter lock and the object exclusively. A class supplies its traits: its name,
// how its reader answers stat, and its docstrings.

#include <fmt/format.h>

#include <string>
#include <vector>

#include "binding.hpp"
#include "common/byte_source.hpp"
#include "fs_values.hpp"
#include "morv/fs_convert.hpp"

namespace morvpy {

// struct VolumeTraits<Inner> {
//     static constexpr const char* name;       // the class name
//     static constexpr const char* open_doc;    // the doc text of the static open()
//     static auto stat(const Inner&, std::string_view path);  // expected<record that morv::to_fs takes>
//     static PyTypeObject* type();
// };
template <class Inner>
struct VolumeTraits;

template <class Inner>
class VolumeClass {
    using Traits = VolumeTraits<Inner>;
    using Self = StatefulObject<Inner>;

    template <class E>
    static PyObject* fail(E&& error) {
        return raise(morv::MorvError(std::forward<E>(error)));
    }

    // "HfsVolume.read_file()": the function name shown by argument matching.
    static const char* function_name(const char* method) {
        static thread_local std::string text;
        text = fmt::format("{}.{}()", Traits::name, method);
        return text.c_str();
    }

    // The shape of every path-taking method: match `path`, borrow exclusively, convert, check closed, run.
    template <class F>
    static PyObject* with_path(const char* method, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames, F&& body) {
        return guarded([&]() -> PyObject* {
            static const Param params[] = {{"path"}};
            PyObject* argv[1];
            if (!match_args(function_name(method), args, nargs, kwnames, params, argv)) return nullptr;
            Self* obj = as_stateful<Inner>(self);
            ExclusiveBorrow borrow(obj->borrow);
            if (!borrow) return nullptr;
            std::string path;
            if (!convert_str(argv[0], "path", path)) return nullptr;
            if (!obj->inner) return raise_closed(Traits::name);
            return body(*obj->inner, path);
        });
    }

public:
    static PyObject* open(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        return guarded([&]() -> PyObject* {
            static const Param params[] = {{"path"}};
            PyObject* argv[1];
            if (!match_args(function_name("open"), args, nargs, kwnames, params, argv)) return nullptr;
            std::string path;
            if (!convert_str(argv[0], "path", path)) return nullptr;
            auto file = common::FileSource::open(path);
            if (!file) return raise(morv::MorvError::io(std::move(file.error())));
            auto volume = Inner::open(std::unique_ptr<common::ByteSource>(std::move(*file)));
            if (!volume) return fail(std::move(volume.error()));
            PyTypeObject* type = Traits::type();
            if (!type) return nullptr;
            return make_stateful(type, std::make_unique<Inner>(std::move(*volume)));
        });
    }

    static PyObject* list_directory(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        return with_path("list_directory", self, args, nargs, kwnames, [](const Inner& v, const std::string& path) {
            auto entries = v.list_directory(path);
            if (!entries) return fail(std::move(entries.error()));
            return to_py_list(*entries, [](const auto& e) { return new_dir_entry(morv::to_fs(e)); });
        });
    }

    static PyObject* read_file(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        return with_path("read_file", self, args, nargs, kwnames, [](const Inner& v, const std::string& path) {
            auto bytes = v.read_file(path);
            if (!bytes) return fail(std::move(bytes.error()));
            return to_py_bytes(*bytes);
        });
    }

    static PyObject* stat(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        return with_path("stat", self, args, nargs, kwnames, [](const Inner& v, const std::string& path) {
            auto st = Traits::stat(v, path);
            if (!st) return fail(std::move(st.error()));
            return new_file_stat(morv::to_fs(*st));
        });
    }

    static PyObject* exists(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        return with_path("exists", self, args, nargs, kwnames, [](const Inner& v, const std::string& path) {
            auto found = v.exists(path);
            if (!found) return fail(std::move(found.error()));
            return to_py_bool(*found);
        });
    }

    static PyObject* walk(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        return guarded([&]() -> PyObject* {
            if (!match_args(function_name("walk"), args, nargs, kwnames, {}, nullptr)) return nullptr;
            Self* obj = as_stateful<Inner>(self);
            ExclusiveBorrow borrow(obj->borrow);
            if (!borrow) return nullptr;
            if (!obj->inner) return raise_closed(Traits::name);
            auto entries = obj->inner->walk();
            if (!entries) return fail(std::move(entries.error()));
            return to_py_list(*entries, [](const auto& w) { return new_walk_entry(morv::to_fs(w)); });
        });
    }

    static PyObject* repr(PyObject* self) {
        return guarded([&]() -> PyObject* {
            Self* obj = as_stateful<Inner>(self);
            SharedBorrow borrow(obj->borrow);
            if (!borrow) return nullptr;
            return to_py(fmt::format("{}({})", Traits::name, obj->inner ? "open" : "closed"));
        });
    }

    // The method table, in declaration order, ending with the sentinel.
    static PyMethodDef* methods() {
        static PyMethodDef table[] = {
            {"open", fastcall(open), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
             MORV_DOC("open(path)", "") },
            MORV_CONTEXT_METHODS(Inner),
            {"list_directory", fastcall(list_directory), METH_FASTCALL | METH_KEYWORDS,
             MORV_DOC("list_directory($self, path)", "List entries in a directory.")},
            {"read_file", fastcall(read_file), METH_FASTCALL | METH_KEYWORDS,
             MORV_DOC("read_file($self, path)", "Read a file into bytes.")},
            {"stat", fastcall(stat), METH_FASTCALL | METH_KEYWORDS, MORV_DOC("stat($self, path)", "Get file metadata.")},
            {"walk", fastcall(walk), METH_FASTCALL | METH_KEYWORDS,
             MORV_DOC("walk($self)", "Walk all entries in the volume.")},
            {"exists", fastcall(exists), METH_FASTCALL | METH_KEYWORDS,
             MORV_DOC("exists($self, path)", "Check if a path exists.")},
            {nullptr},
        };
        table[0].ml_doc = Traits::open_doc;
        return table;
    }
};

}  // namespace morvpy
