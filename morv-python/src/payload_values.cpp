// FileEntry, ChunkInfo and ArchiveStats.

#include <fmt/format.h>

#include "binding.hpp"
#include "common/text.hpp"
#include "classes.hpp"
#include "payload_values.hpp"

namespace morvpy {

namespace {

using pbzx::FileEntry;

using EntryFields = ValueFields<FileEntry>;

// Each entry pairs a FileEntry member with the attribute name it is exposed under. The table order
// is the order of the properties.
auto file_entry_fields =
    EntryFields::table(EntryFields::field<&FileEntry::path>("path"), EntryFields::field<&FileEntry::size>("size"),
                       EntryFields::field<&FileEntry::mode>("mode"), EntryFields::field<&FileEntry::mtime>("mtime"),
                       EntryFields::field<&FileEntry::uid>("uid"), EntryFields::field<&FileEntry::gid>("gid"),
                       EntryFields::field<&FileEntry::is_dir>("is_dir"),
                       EntryFields::field<&FileEntry::is_symlink>("is_symlink"),
                       EntryFields::field<&FileEntry::link_target>("link_target"));

// The kind is tested dir first, then symlink, so an entry with both flags set reports "dir". An
// entry with neither flag reports "file". Both path and kind go through quoted, and size is
// printed as a plain number.
std::string file_entry_repr(const FileEntry& v) {
    const char* kind = v.is_dir ? "dir" : v.is_symlink ? "symlink" : "file";
    return fmt::format("FileEntry(path={}, kind={}, size={})", quoted(v.path), quoted(kind), v.size);
}

using ChunkFields = ValueFields<ChunkInfoValue>;

// All six ChunkInfoValue members are exposed, including offset and is_compressed, which the repr
// leaves out.
auto chunk_info_fields =
    ChunkFields::table(ChunkFields::field<&ChunkInfoValue::index>("index"),
                       ChunkFields::field<&ChunkInfoValue::offset>("offset"),
                       ChunkFields::field<&ChunkInfoValue::compressed_size>("compressed_size"),
                       ChunkFields::field<&ChunkInfoValue::uncompressed_size>("uncompressed_size"),
                       ChunkFields::field<&ChunkInfoValue::is_compressed>("is_compressed"),
                       ChunkFields::field<&ChunkInfoValue::compression_ratio>("compression_ratio"));

// Shows index and both sizes. The ratio is formatted by common::two_decimals rather than printed
// at full double precision.
std::string chunk_info_repr(const ChunkInfoValue& v) {
    return fmt::format("ChunkInfo(index={}, compressed={}, uncompressed={}, ratio={})", v.index, v.compressed_size,
                       v.uncompressed_size, common::two_decimals(v.compression_ratio));
}

using StatsFields = ValueFields<ArchiveStatsValue>;

// All eight ArchiveStatsValue members are exposed. compression_ratio and space_savings are
// doubles, while the rest are 64-bit counts.
auto archive_stats_fields =
    StatsFields::table(StatsFields::field<&ArchiveStatsValue::chunk_count>("chunk_count"),
                       StatsFields::field<&ArchiveStatsValue::compressed_size>("compressed_size"),
                       StatsFields::field<&ArchiveStatsValue::uncompressed_size>("uncompressed_size"),
                       StatsFields::field<&ArchiveStatsValue::file_count>("file_count"),
                       StatsFields::field<&ArchiveStatsValue::directory_count>("directory_count"),
                       StatsFields::field<&ArchiveStatsValue::total_file_size>("total_file_size"),
                       StatsFields::field<&ArchiveStatsValue::compression_ratio>("compression_ratio"),
                       StatsFields::field<&ArchiveStatsValue::space_savings>("space_savings"));

// Only the counts and the ratio appear here. The sizes and space_savings are reachable only
// through the properties.
std::string archive_stats_repr(const ArchiveStatsValue& v) {
    return fmt::format("ArchiveStats(chunks={}, files={}, dirs={}, ratio={})", v.chunk_count, v.file_count,
                       v.directory_count, common::two_decimals(v.compression_ratio));
}

using FileEntryClass = ValueClass<FileEntry, "FileEntry", file_entry_repr, file_entry_fields>;
using ChunkInfoClass = ValueClass<ChunkInfoValue, "ChunkInfo", chunk_info_repr, chunk_info_fields>;
using ArchiveStatsClass = ValueClass<ArchiveStatsValue, "ArchiveStats", archive_stats_repr, archive_stats_fields>;

}  // namespace

// These are the getters that exec_module calls to register the three value classes. Each one
// delegates to its ValueClass instantiation.
PyTypeObject* type_FileEntry() { return FileEntryClass::type(); }
PyTypeObject* type_ChunkInfo() { return ChunkInfoClass::type(); }
PyTypeObject* type_ArchiveStats() { return ArchiveStatsClass::type(); }

// These overloads let a bound method that returns one of these C++ values hand it back as the
// matching Python object.
PyObject* to_python(PyResult, const pbzx::FileEntry& entry) { return FileEntryClass::wrap(entry); }
PyObject* to_python(PyResult, const ChunkInfoValue& chunk) { return ChunkInfoClass::wrap(chunk); }
PyObject* to_python(PyResult, const ArchiveStatsValue& stats) { return ArchiveStatsClass::wrap(stats); }

}  // namespace morvpy
