// CpioBuilder: builds a newc archive in memory, with the interpreter lock held.

#include <fmt/format.h>

#include "binding.hpp"
#include "classes.hpp"
#include "pbzx/cpio_builder.hpp"

namespace morvpy {

namespace {

constexpr const char* kName = "CpioBuilder";
using Inner = pbzx::CpioBuilder;
using Self = StatefulObject<Inner>;

PyTypeObject* g_type = nullptr;

Self* self_of(PyObject* self) { return as_stateful<Inner>(self); }

std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

PyObject* builder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        PyObject* unused[1];
        if (!match_args_tuple("CpioBuilder()", args, kwargs, std::span<const Param>(), unused)) return nullptr;
        return make_stateful(type, std::make_unique<Inner>());
    });
}

// Shared by the three add_ methods: arguments converted under the exclusive borrow, then the finished
// check, then the entry.
template <std::size_t N, class Convert, class Add>
PyObject* add_call(PyObject* self, const char* function, const Param (&params)[N], PyObject* const* args,
                   Py_ssize_t nargs, PyObject* kwnames, Convert&& convert, Add&& add) {
    PyObject* argv[N];
    if (!match_args(function, args, nargs, kwnames, params, argv)) return nullptr;
    Self* obj = self_of(self);
    ExclusiveBorrow borrow(obj->borrow);
    if (!borrow) return nullptr;
    if (!convert(argv)) return nullptr;
    if (!obj->inner) return raise_finished(kName);
    auto added = add(*obj->inner);
    if (!added) return raise(morv::MorvError(std::move(added.error())));
    Py_RETURN_NONE;
}

bool convert_mode(PyObject* obj, std::uint32_t& mode) { return !obj || convert_u32(obj, "mode", mode); }

PyObject* builder_add_file(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Param params[] = {{"path"}, {"content"}, {"mode", false}};
        std::string path;
        std::string_view content;
        std::uint32_t mode = 0644;
        return add_call(
            self, "CpioBuilder.add_file()", params, args, nargs, kwnames,
            [&](PyObject** argv) {
                return convert_str(argv[0], "path", path) && convert_bytes(argv[1], "content", content) &&
                       convert_mode(argv[2], mode);
            },
            [&](Inner& b) { return b.add_file(path, as_bytes(content), mode); });
    });
}

PyObject* builder_add_directory(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Param params[] = {{"path"}, {"mode", false}};
        std::string path;
        std::uint32_t mode = 0755;
        return add_call(
            self, "CpioBuilder.add_directory()", params, args, nargs, kwnames,
            [&](PyObject** argv) { return convert_str(argv[0], "path", path) && convert_mode(argv[1], mode); },
            [&](Inner& b) { return b.add_directory(path, mode); });
    });
}

PyObject* builder_add_symlink(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Param params[] = {{"path"}, {"target"}, {"mode", false}};
        std::string path, target;
        std::uint32_t mode = 0777;
        return add_call(
            self, "CpioBuilder.add_symlink()", params, args, nargs, kwnames,
            [&](PyObject** argv) {
                return convert_str(argv[0], "path", path) && convert_str(argv[1], "target", target) &&
                       convert_mode(argv[2], mode);
            },
            [&](Inner& b) { return b.add_symlink(path, target, mode); });
    });
}

PyObject* builder_finish(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        Self* obj = self_of(self);
        ExclusiveBorrow borrow(obj->borrow);
        if (!borrow) return nullptr;
        std::unique_ptr<Inner> builder = std::move(obj->inner);
        if (!builder) return raise_finished(kName);
        std::vector<std::uint8_t> archive = std::move(*builder).finish();
        return to_py_bytes(archive);
    });
}

PyObject* get_len(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        Self* obj = self_of(self);
        ExclusiveBorrow borrow(obj->borrow);
        if (!borrow) return nullptr;
        if (!obj->inner) return raise_finished(kName);
        return to_py_u64(obj->inner->size());
    });
}

PyObject* builder_repr(PyObject* self) {
    return guarded([&]() -> PyObject* {
        Self* obj = self_of(self);
        SharedBorrow borrow(obj->borrow);
        if (!borrow) return nullptr;
        if (!obj->inner) return PyUnicode_FromString("CpioBuilder(finished)");
        return to_py(fmt::format("CpioBuilder(len={})", obj->inner->size()));
    });
}

PyMethodDef methods[] = {
    {"add_file", fastcall(builder_add_file), METH_FASTCALL | METH_KEYWORDS,
     MORV_DOC("add_file($self, path, content, mode=420)",
              "Add a file to the archive.\n\nArgs:\n    path: File path within the archive (e.g. \"./usr/bin/tool\").\n"
              "    content: File content as bytes.\n    mode: Unix file mode (default: 0o644).")},
    {"add_directory", fastcall(builder_add_directory), METH_FASTCALL | METH_KEYWORDS,
     MORV_DOC("add_directory($self, path, mode=493)",
              "Add a directory to the archive.\n\nArgs:\n    path: Directory path within the archive (e.g. \"./usr/bin\").\n"
              "    mode: Unix directory mode (default: 0o755).")},
    {"add_symlink", fastcall(builder_add_symlink), METH_FASTCALL | METH_KEYWORDS,
     MORV_DOC("add_symlink($self, path, target, mode=511)",
              "Add a symlink to the archive.\n\nArgs:\n    path: Symlink path within the archive.\n"
              "    target: Symlink target path.\n    mode: Unix mode (default: 0o777).")},
    {"finish", builder_finish, METH_NOARGS, MORV_DOC("finish($self)", "Finalize and return the CPIO archive data.")},
    {nullptr},
};

PyGetSetDef getset[] = {
    {"len", get_len, nullptr, "Number of bytes written so far.", nullptr},
    {nullptr},
};

const char kDoc[] = MORV_DOC("CpioBuilder()",
                             "Builder for creating CPIO archives.\n"
                             "\n"
                             "Example::\n"
                             "\n"
                             "    cpio = morv.CpioBuilder()\n"
                             "    cpio.add_directory(\"./usr/bin\", mode=0o755)\n"
                             "    cpio.add_file(\"./usr/bin/tool\", tool_data, mode=0o755)\n"
                             "    cpio_bytes = cpio.finish()");

}  // namespace

PyTypeObject* type_CpioBuilder() {
    return once_type(g_type, [] {
        return make_stateful_type<Inner>(kName, kDoc, methods, getset, builder_repr, nullptr, builder_new);
    });
}

}  // namespace morvpy
