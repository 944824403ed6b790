/*
 * Maps errors from the archive libraries onto a six-class Python exception hierarchy and raises
 * them. The classes are created once per process, under a mutex, the first time any of them is
 * needed; MorvError is created first and is the base of the other five. register_exceptions
 * publishes them on a module. raise picks a class through exception_kind, which sends each wrapped
 * library error to its own mapper, and sets the error's message as the exception value.
 */
#include "error.hpp"

#include <array>

#include "binding.hpp"
#include "module_names.hpp"

namespace morvpy {

namespace {

// short_name is the attribute name on the module; full_name is the dotted name given to the class
// itself.
struct ExceptionSpec {
    const char* short_name;
    const char* full_name;
    const char* doc;
};

// exception_type indexes g_types by the integer value of ExceptionKind, so this order must match
// that enum. Entry 0 must stay the base class.
constexpr std::array<ExceptionSpec, 6> kExceptions = {{
    {"MorvError", "_morv.MorvError", "Base exception for all morv errors."},
    {"IoError", "_morv.IoError", "I/O error."},
    {"InvalidFormatError", "_morv.InvalidFormatError", "Invalid format: bad magic, corrupt data, or invalid headers."},
    {"FileNotFoundError", "_morv.FileNotFoundError", "File or partition not found."},
    {"DecompressionError", "_morv.DecompressionError", "Decompression failure."},
    {"UnsupportedError", "_morv.UnsupportedError", "Unsupported feature or format."},
}};

// Process-wide and filled once: every module object and every raise uses the same classes.
std::array<PyObject*, 6> g_types{};
// Serialises ensure_types so that two threads cannot both see an empty slot and each create a
// class for it.
PyMutex g_types_lock;

// Fills only the slots that are still empty, so a failed attempt is retried on the next call. It
// stops at the first failure and returns false, leaving the exception from
// PyErr_NewExceptionWithDoc set.
bool ensure_types() {
    PyMutex_Lock(&g_types_lock);
    bool ok = true;
    for (std::size_t i = 0; i < kExceptions.size() && ok; ++i) {
        if (g_types[i]) continue;
        // Slot 0 is always filled before any other slot is reached. If it fails, the loop ends, so
        // no subclass is ever created with a null base.
        PyObject* base = i == 0 ? PyExc_Exception : g_types[0];
        g_types[i] = PyErr_NewExceptionWithDoc(kExceptions[i].full_name, kExceptions[i].doc, base, nullptr);
        ok = g_types[i] != nullptr;
    }
    PyMutex_Unlock(&g_types_lock);
    return ok;
}

using K = ExceptionKind;

// Each mapper folds one library's error kinds into the six Python kinds. The return after the
// switch gives InvalidFormatError for a kind value the switch does not name.
K udif_kind(const udif::MorvError& e) {
    using V = udif::MorvError::Kind;
    switch (e.kind) {
        case V::Io: return K::IoError;
        case V::Decompression:
        case V::Compression: return K::DecompressionError;
        case V::UnsupportedCompression:
        case V::Unsupported: return K::UnsupportedError;
        case V::FileNotFound: return K::FileNotFoundError;
        case V::InvalidMagic:
        case V::InvalidPlist:
        case V::InvalidBlockMap:
        case V::ChecksumMismatch: return K::InvalidFormatError;
    }
    return K::InvalidFormatError;
}

K hfs_kind(const hfsplus::HfsPlusError& e) {
    using V = hfsplus::HfsPlusError::Kind;
    switch (e.kind) {
        case V::Io: return K::IoError;
        case V::FileNotFound: return K::FileNotFoundError;
        case V::UnsupportedVersion:
        case V::Unsupported: return K::UnsupportedError;
        case V::InvalidSignature:
        case V::InvalidBTree:
        case V::NotADirectory:
        case V::CorruptedData: return K::InvalidFormatError;
    }
    return K::InvalidFormatError;
}

K xar_kind(const pelm::XarError& e) {
    using V = pelm::XarError::Kind;
    switch (e.kind) {
        case V::Io: return K::IoError;
        case V::FileNotFound: return K::FileNotFoundError;
        case V::UnsupportedEncoding: return K::UnsupportedError;
        case V::Decompression: return K::DecompressionError;
        case V::InvalidMagic:
        case V::XmlParse:
        case V::InvalidPath:
        case V::InvalidHeader:
        case V::InvalidToc: return K::InvalidFormatError;
    }
    return K::InvalidFormatError;
}

K pbzx_kind(const pbzx::PbzxError& e) {
    using V = pbzx::PbzxError::Kind;
    switch (e.kind) {
        case V::Io: return K::IoError;
        case V::Decompression:
        case V::Compression: return K::DecompressionError;
        case V::FileNotFound: return K::FileNotFoundError;
        case V::InvalidMagic:
        case V::InvalidChunk:
        case V::InvalidCpio:
        case V::InvalidPath:
        case V::CorruptedData: return K::InvalidFormatError;
    }
    return K::InvalidFormatError;
}

K apfs_kind(const apfs::ApfsError& e) {
    using V = apfs::ApfsError::Kind;
    switch (e.kind) {
        case V::Io: return K::IoError;
        case V::Unsupported: return K::UnsupportedError;
        case V::FileNotFound: return K::FileNotFoundError;
        case V::InvalidMagic:
        case V::InvalidChecksum:
        case V::InvalidBTree:
        case V::NotADirectory:
        case V::CorruptedData:
        case V::NoVolume: return K::InvalidFormatError;
    }
    return K::InvalidFormatError;
}

}  // namespace

// The library kinds pass the error held in `inner` to that library's mapper. The binding's own
// kinds map directly: a missing filesystem partition or an empty result is reported as
// FileNotFoundError.
ExceptionKind exception_kind(const morv::MorvError& error) {
    using V = morv::MorvError::Kind;
    switch (error.kind) {
        case V::Io: return K::IoError;
        case V::Dmg: return udif_kind(std::get<udif::MorvError>(error.inner));
        case V::Hfs: return hfs_kind(std::get<hfsplus::HfsPlusError>(error.inner));
        case V::Xar: return xar_kind(std::get<pelm::XarError>(error.inner));
        case V::Pbzx: return pbzx_kind(std::get<pbzx::PbzxError>(error.inner));
        case V::Apfs: return apfs_kind(std::get<apfs::ApfsError>(error.inner));
        case V::NoFilesystemPartition:
        case V::NoEntries: return K::FileNotFoundError;
        case V::InvalidPath: return K::InvalidFormatError;
    }
    return K::InvalidFormatError;
}

// Returns a reference held by the process-wide array, or nullptr with the creation error set.
PyObject* exception_type(ExceptionKind kind) {
    if (!ensure_types()) return nullptr;
    return g_types[static_cast<std::size_t>(kind)];
}

// Stops at the first name that cannot be added and returns -1; names added before that stay on the
// module.
int register_exceptions(PyObject* module) {
    if (!ensure_types()) return -1;
    for (std::size_t i = 0; i < kExceptions.size(); ++i)
        if (add_name(module, kExceptions[i].short_name, g_types[i]) < 0) return -1;
    return 0;
}

// Always returns nullptr, so a binding can end with `return raise(...)`. If the class cannot be
// made or the message cannot be converted, that error is the one the caller sees. PyErr_SetObject
// does not take over `text`, so it is released here.
PyObject* raise(const morv::MorvError& error) {
    PyObject* type = exception_type(exception_kind(error));
    if (!type) return nullptr;
    PyObject* text = to_py(error.message());
    if (!text) return nullptr;
    PyErr_SetObject(type, text);
    Py_DECREF(text);
    return nullptr;
}

}  // namespace morvpy
