#include "udif/extract.hpp"

#include <unistd.h>

#include <cerrno>

#include "common/safe_extract.hpp"
#include "common/sink.hpp"
#include "udif/decompress.hpp"

namespace udif {

namespace {

MorvError target_failure(const common::ExtractError& e) { return MorvError::io(e.io); }

}  // namespace

Result<void> extract_entry_to_file(DmgReader& reader, const PartitionEntry& entry, const std::string& path) {
    // A refused block table must not leave a new or truncated file behind.
    if (auto plan = plan_partition(reader, entry); !plan) return std::unexpected(plan.error());

    auto target = common::TargetFile::open(path);
    if (!target) return std::unexpected(target_failure(target.error()));
    switch (target->way()) {
        case common::TargetFile::Way::Replace:
            // A new file of our own: written on the pool, and put in place only once complete.
            if (auto r = decompress_entry_to_file(reader, entry, target->fd()); !r) return std::unexpected(r.error());
            break;
        case common::TargetFile::Way::InPlace:
            // The old bytes go only for a partition that decoded and matched its checksum; what can still
            // fail after that is the writing itself (a full disk, a file-size limit).
            if (auto checked = check_entry(reader, entry); !checked) return checked;
            if (::ftruncate(target->fd(), 0) != 0) return std::unexpected(MorvError::io(common::os_error(errno)));
            if (auto r = decompress_entry_to_file(reader, entry, target->fd()); !r) return std::unexpected(r.error());
            break;
        case common::TargetFile::Way::Through: {
            // A FIFO or device takes the partition front to back.
            common::FdSink sink(target->fd());
            if (auto r = decompress_entry_to(reader, entry, sink); !r) return std::unexpected(r.error());
            break;
        }
    }
    if (auto kept = target->keep(); !kept) return std::unexpected(target_failure(kept.error()));
    return {};
}

Result<void> extract_partition_to_file(DmgArchive& archive, std::int32_t id, const std::string& path) {
    auto entry = archive.reader().find_by_id(id);
    if (!entry) return std::unexpected(entry.error());
    return extract_entry_to_file(archive.reader(), **entry, path);
}

Result<void> extract_main_partition_to_file(DmgArchive& archive, const std::string& path) {
    auto entry = archive.reader().main_partition_entry();
    if (!entry) return std::unexpected(entry.error());
    return extract_entry_to_file(archive.reader(), **entry, path);
}

}  // namespace udif
