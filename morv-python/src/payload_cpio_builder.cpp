// CpioBuilder: builds a newc archive in memory, with the interpreter lock held.

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "binding.hpp"
#include "classes.hpp"
#include "common/out_of_memory.hpp"
#include "pbzx/cpio_builder.hpp"

namespace morvpy {

namespace {

// The archive is built inside the bytes object that finish() returns, so it is never copied. CPython
// resizes a bytes object nobody else refers to with realloc, which moves a large block by remapping
// its pages rather than copying them, and the room reserved ahead of the archive is not resident until
// it is written. Every use holds the interpreter lock (all CpioBuilder calls, and the object's
// deallocation), which the bytes object needs.
class BytesStorage {
public:
    BytesStorage() = default;
    BytesStorage(BytesStorage&& other) noexcept
        : bytes_(std::exchange(other.bytes_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          lost_(std::exchange(other.lost_, false)) {}
    BytesStorage& operator=(BytesStorage&& other) noexcept {
        std::swap(bytes_, other.bytes_);
        std::swap(size_, other.size_);
        std::swap(lost_, other.lost_);
        return *this;
    }
    ~BytesStorage() { Py_XDECREF(bytes_); }

    std::uint8_t* extend(std::size_t n) {
        if (lost_) throw common::OutOfMemory(kLost);
        if (n > kMaxLength - size_) too_large(size_, n);
        const std::size_t need = size_ + n;
        if (need > capacity()) grow(need);
        std::uint8_t* at = data() + size_;
        size_ = need;
        return at;
    }
    std::size_t size() const { return size_; }

    // The archive as a bytes object of its exact length; the storage is empty afterwards.
    PyObject* release() {
        if (lost_) throw common::OutOfMemory(kLost);
        resize(size_);
        size_ = 0;
        return std::exchange(bytes_, nullptr);
    }

private:
    static constexpr std::size_t kMaxLength = static_cast<std::size_t>(PY_SSIZE_T_MAX) - sizeof(PyBytesObject);
    // Small archives grow by whole steps of this, larger ones by half of what they hold.
    static constexpr std::size_t kMinGrowth = std::size_t{1} << 20;
    static constexpr const char* kLost =
        "the cpio archive was lost when there was no memory to enlarge it; start a new CpioBuilder";

    std::size_t capacity() const { return bytes_ ? static_cast<std::size_t>(PyBytes_GET_SIZE(bytes_)) : 0; }
    std::uint8_t* data() { return reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(bytes_)); }

    void grow(std::size_t need) {
        const std::size_t have = capacity();
        const std::size_t step = std::max(kMinGrowth, have / 2);
        resize(std::max(need, have > kMaxLength - step ? kMaxLength : have + step));
    }

    void resize(std::size_t length) {
        if (!bytes_) {
            bytes_ = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(length));
            if (!bytes_) fail(length);
            return;
        }
        // A failed resize frees the old object: what was built is gone, and the builder must say so
        // from then on rather than go on with a shorter archive.
        if (_PyBytes_Resize(&bytes_, static_cast<Py_ssize_t>(length)) != 0) {
            bytes_ = nullptr;
            lost_ = size_ != 0;
            size_ = 0;
            fail(length);
        }
    }

    [[noreturn]] static void too_large(std::size_t size, std::size_t more) {
        throw common::OutOfMemory(
            fmt::format("cpio archive of {} + {} bytes does not fit in a bytes object", size, more));
    }

    [[noreturn]] void fail(std::size_t length) const {
        PyErr_Clear();
        if (lost_) throw common::OutOfMemory(kLost);
        throw common::OutOfMemory(fmt::format("cpio archive of {} bytes does not fit in memory", length));
    }

    PyObject* bytes_ = nullptr;  // its length is the capacity; the archive is its first size_ bytes
    std::size_t size_ = 0;
    bool lost_ = false;
};

using CpioBuilder = pbzx::BasicCpioBuilder<BytesStorage>;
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
        [](CpioBuilder& b) { return std::move(b).finish().release(); }),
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
