// The extraction methods of DmgArchive. Each holds the archive exclusively, moves the inner archive out
// and runs the decoder with the interpreter lock released. In-memory results are decoded straight into
// the buffer of the bytes object they return, so a partition is held in memory once.

#include <span>
#include <string>
#include <utility>

#include "binding.hpp"
#include "dmg_archive.hpp"
#include "udif/decompress.hpp"
#include "udif/extract.hpp"

namespace morvpy {

namespace {

constexpr const char* kName = "DmgArchive";
using Inner = udif::DmgArchive;
using Self = StatefulObject<Inner>;

// Room that CPython's bytes object needs in front of its data.
constexpr std::uint64_t kBytesHeader = 64;

struct OwnedRef {
    PyObject* obj;
    ~OwnedRef() { Py_XDECREF(obj); }
    PyObject* release() { return std::exchange(obj, nullptr); }
};

// Decodes the entry that `lookup` chooses into a new bytes object. The block table is checked and the
// size known before the object is allocated, with the lock held only for the allocation.
template <class Lookup>
PyObject* extract_to_bytes(Self* obj, Lookup&& lookup) {
    InnerLease<Inner> lease(obj);
    if (!lease) return raise_closed(kName);
    udif::DmgReader& reader = (*lease).reader();
    auto plan = without_gil([&]() -> udif::Result<udif::PartitionPlan> {
        auto entry = lookup(reader);
        if (!entry) return std::unexpected(entry.error());
        return udif::plan_partition(reader, **entry);
    });
    if (!plan) return raise(morv::MorvError(std::move(plan.error())));
    const std::uint64_t size = plan->size;
    auto refuse = [size] {
        PyErr_Format(PyExc_MemoryError, "partition of %llu bytes does not fit in memory",
                     static_cast<unsigned long long>(size));
        return nullptr;
    };
    if (size > static_cast<std::uint64_t>(PY_SSIZE_T_MAX) - kBytesHeader || !udif::fits_in_memory(size))
        return refuse();
    OwnedRef bytes{PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size))};
    if (!bytes.obj) {
        if (!PyErr_ExceptionMatches(PyExc_MemoryError)) return nullptr;
        PyErr_Clear();
        return refuse();
    }
    std::span<std::uint8_t> out(reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(bytes.obj)),
                                static_cast<std::size_t>(size));
    auto done = without_gil([&] { return udif::decompress_plan_into(reader, *plan, out, false); });
    if (!done) return raise(morv::MorvError(std::move(done.error())));
    return bytes.release();
}

template <class Work>
PyObject* extract_to_file(Self* obj, Work&& work) {
    InnerLease<Inner> lease(obj);
    if (!lease) return raise_closed(kName);
    auto done = without_gil([&] { return work(*lease); });
    return convert_result(std::move(done), [] {});
}

PyObject* extract_partition(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Param params[] = {{"id"}};
        PyObject* argv[1];
        if (!match_args("DmgArchive.extract_partition()", args, nargs, kwnames, params, argv)) return nullptr;
        Self* obj = as_stateful<Inner>(self);
        ExclusiveBorrow borrow(obj->borrow);
        if (!borrow) return nullptr;
        std::int32_t id = 0;
        if (!convert_i32(argv[0], "id", id)) return nullptr;
        return extract_to_bytes(obj, [id](udif::DmgReader& r) { return r.find_by_id(id); });
    });
}

PyObject* extract_partition_by_name(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Param params[] = {{"name"}};
        PyObject* argv[1];
        if (!match_args("DmgArchive.extract_partition_by_name()", args, nargs, kwnames, params, argv))
            return nullptr;
        Self* obj = as_stateful<Inner>(self);
        ExclusiveBorrow borrow(obj->borrow);
        if (!borrow) return nullptr;
        std::string name;
        if (!convert_str(argv[0], "name", name)) return nullptr;
        return extract_to_bytes(obj, [&name](udif::DmgReader& r) { return r.find_by_name(name); });
    });
}

PyObject* extract_partition_to(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Param params[] = {{"id"}, {"path"}};
        PyObject* argv[2];
        if (!match_args("DmgArchive.extract_partition_to()", args, nargs, kwnames, params, argv)) return nullptr;
        Self* obj = as_stateful<Inner>(self);
        ExclusiveBorrow borrow(obj->borrow);
        if (!borrow) return nullptr;
        std::int32_t id = 0;
        std::string path;
        if (!convert_i32(argv[0], "id", id) || !convert_str(argv[1], "path", path)) return nullptr;
        return extract_to_file(obj, [&](Inner& a) { return udif::extract_partition_to_file(a, id, path); });
    });
}

PyObject* extract_main_partition(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        if (!match_args("DmgArchive.extract_main_partition()", args, nargs, kwnames, {}, nullptr)) return nullptr;
        Self* obj = as_stateful<Inner>(self);
        ExclusiveBorrow borrow(obj->borrow);
        if (!borrow) return nullptr;
        return extract_to_bytes(obj, [](udif::DmgReader& r) { return r.main_partition_entry(); });
    });
}

PyObject* extract_main_partition_to(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Param params[] = {{"path"}};
        PyObject* argv[1];
        if (!match_args("DmgArchive.extract_main_partition_to()", args, nargs, kwnames, params, argv))
            return nullptr;
        Self* obj = as_stateful<Inner>(self);
        ExclusiveBorrow borrow(obj->borrow);
        if (!borrow) return nullptr;
        std::string path;
        if (!convert_str(argv[0], "path", path)) return nullptr;
        return extract_to_file(obj, [&](Inner& a) { return udif::extract_main_partition_to_file(a, path); });
    });
}

constexpr int kFlags = METH_FASTCALL | METH_KEYWORDS;

const PyMethodDef kMethods[] = {
    {"extract_partition", fastcall(extract_partition), kFlags,
     MORV_DOC("extract_partition($self, id)", "Extract a partition by ID, returning its data as bytes.")},
    {"extract_partition_by_name", fastcall(extract_partition_by_name), kFlags,
     MORV_DOC("extract_partition_by_name($self, name)", "Extract a partition by name, returning its data as bytes.")},
    {"extract_partition_to", fastcall(extract_partition_to), kFlags,
     MORV_DOC("extract_partition_to($self, id, path)", "Extract a partition to a file on disk.")},
    {"extract_main_partition", fastcall(extract_main_partition), kFlags,
     MORV_DOC("extract_main_partition($self)", "Extract the main partition, returning its data as bytes.")},
    {"extract_main_partition_to", fastcall(extract_main_partition_to), kFlags,
     MORV_DOC("extract_main_partition_to($self, path)", "Extract the main partition to a file on disk.")},
};

}  // namespace

std::span<const PyMethodDef> dmg_archive_extraction_methods() { return kMethods; }

}  // namespace morvpy
