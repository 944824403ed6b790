// The extraction methods of DmgArchive. Each holds the archive exclusively, moves the inner archive out
// and runs the decoder with the interpreter lock released. In-memory results are decoded straight into
// the buffer of the bytes object they return, so a partition is held in memory once.

#include <span>
#include <string>
#include <utility>

#include "common/memory.hpp"
#include "dmg_archive.hpp"
#include "udif/decompress.hpp"
#include "udif/extract.hpp"

namespace morvpy {

namespace {

using udif::DmgArchive;
using udif::DmgReader;
using Dmg = DmgArchiveClass;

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
PyObject* extract_to_bytes(DmgArchive& archive, Lookup&& lookup) {
    DmgReader& reader = archive.reader();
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
    if (size > static_cast<std::uint64_t>(PY_SSIZE_T_MAX) - kBytesHeader || !common::fits_in_memory(size))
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

const PyMethodDef kMethods[] = {
    Dmg::method<MORV_DOC("extract_partition($self, id)", "Extract a partition by ID, returning its data as bytes."),
                Borrow::Exclusive, Lock::ReleasedInSteps>([](DmgArchive& a, std::int32_t id) {
        return extract_to_bytes(a, [id](DmgReader& r) { return r.find_by_id(id); });
    }),
    Dmg::method<MORV_DOC("extract_partition_by_name($self, name)",
                         "Extract a partition by name, returning its data as bytes."),
                Borrow::Exclusive, Lock::ReleasedInSteps>([](DmgArchive& a, const std::string& name) {
        return extract_to_bytes(a, [&name](DmgReader& r) { return r.find_by_name(name); });
    }),
    Dmg::method<MORV_DOC("extract_partition_to($self, id, path)", "Extract a partition to a file on disk."),
                Borrow::Exclusive, Lock::Released>([](DmgArchive& a, std::int32_t id, const HostPath& path) {
        return udif::extract_partition_to_file(a, id, path.bytes);
    }),
    Dmg::method<MORV_DOC("extract_main_partition($self)", "Extract the main partition, returning its data as bytes."),
                Borrow::Exclusive, Lock::ReleasedInSteps>(
        [](DmgArchive& a) { return extract_to_bytes(a, [](DmgReader& r) { return r.main_partition_entry(); }); }),
    Dmg::method<MORV_DOC("extract_main_partition_to($self, path)", "Extract the main partition to a file on disk."),
                Borrow::Exclusive, Lock::Released>(
        [](DmgArchive& a, const HostPath& path) { return udif::extract_main_partition_to_file(a, path.bytes); }),
};

}  // namespace

std::span<const PyMethodDef> dmg_archive_extraction_methods() { return kMethods; }

}  // namespace morvpy
