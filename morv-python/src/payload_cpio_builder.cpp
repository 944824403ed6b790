// CpioBuilder: builds a newc archive in memory, with the interpreter lock held.

#include <fmt/format.h>

#include "binding.hpp"
#include "classes.hpp"
#include "pbzx/cpio_builder.hpp"

namespace morvpy {

namespace {

using pbzx::CpioBuilder;
using Cpio = Class<CpioBuilder, "CpioBuilder", type_CpioBuilder, ClassKind::Writer>;

PyTypeObject* g_type = nullptr;

PyMethodDef methods[] = {
    Cpio::method<MORV_DOC("add_file($self, path, content, mode=420)",
                          "Add a file to the archive.\n\nArgs:\n    path: File path within the archive (e.g. "
                          "\"./usr/bin/tool\").\n    content: File content as bytes.\n    mode: Unix file mode "
                          "(default: 0o644)."),
                 Borrow::Exclusive>([](CpioBuilder& b, const std::string& path, ByteView content,
                                       Default<std::uint32_t, 0644> mode) { return b.add_file(path, content, mode); }),
    Cpio::method<MORV_DOC("add_directory($self, path, mode=493)",
                          "Add a directory to the archive.\n\nArgs:\n    path: Directory path within the archive "
                          "(e.g. \"./usr/bin\").\n    mode: Unix directory mode (default: 0o755)."),
                 Borrow::Exclusive>([](CpioBuilder& b, const std::string& path, Default<std::uint32_t, 0755> mode) {
        return b.add_directory(path, mode);
    }),
    Cpio::method<MORV_DOC("add_symlink($self, path, target, mode=511)",
                          "Add a symlink to the archive.\n\nArgs:\n    path: Symlink path within the archive.\n"
                          "    target: Symlink target path.\n    mode: Unix mode (default: 0o777)."),
                 Borrow::Exclusive>(
        [](CpioBuilder& b, const std::string& path, const std::string& target, Default<std::uint32_t, 0777> mode) {
            return b.add_symlink(path, target, mode);
        }),
    Cpio::method<MORV_DOC("finish($self)", "Finalize and return the CPIO archive data."), Borrow::Take>(
        [](CpioBuilder& b) { return std::move(b).finish(); }),
    {nullptr},
};

PyGetSetDef getset[] = {
    Cpio::getter<Borrow::Exclusive>("len", "Number of bytes written so far.",
                                    [](const CpioBuilder& b) { return b.size(); }),
    {nullptr},
};

constexpr char kDoc[] = MORV_DOC("CpioBuilder()",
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
        return Cpio::make_type(kDoc, methods, getset, Cpio::repr([](const CpioBuilder& b) {
                                   return fmt::format("CpioBuilder(len={})", b.size());
                               }),
                               Cpio::constructor<kDoc>([] { return CpioBuilder(); }));
    });
}

}  // namespace morvpy
