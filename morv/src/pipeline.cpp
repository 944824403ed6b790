/*
 * Implements FilesystemHandle and DmgPipeline. Data flows from udif::DmgArchive::open, through
 * choose_filesystem_partition, into partition_source, which turns the chosen partition into either
 * a mapped memory buffer or an anonymous temporary file. The resulting bytes are opened as an
 * HfsVolume or ApfsVolume and wrapped in a handle. Handle methods dispatch on the volume variant
 * with std::visit or get_if, wrap reader errors in MorvError, and convert results through to_fs.
 * Packages are opened in two steps: a 28-byte header check through PrefixSink, then a full copy
 * into memory or a temporary file before the XAR archive is opened.
 */
#include "morv/pipeline.hpp"

#include "common/file_util.hpp"
#include "common/lift.hpp"
#include "common/sink.hpp"
#include "morv/fs_convert.hpp"
#include "udif/decompress.hpp"
#include "udif/extract.hpp"
#include "udif/partition_choice.hpp"

namespace morv::pipeline {

namespace {

// Relies on a to_fs overload from fs_convert for each reader type `In`, which overload resolution
// picks.
template <class Out, class In>
std::vector<Out> convert_all(const std::vector<In>& items) {
    std::vector<Out> out;
    out.reserve(items.size());
    for (const auto& item : items) out.push_back(to_fs(item));
    return out;
}

// Keeps the first bytes written to it and then stops the copy: the readers end a read at the first
// failing write.
class PrefixSink final : public common::Sink {
public:
    explicit PrefixSink(std::span<std::uint8_t> buffer) : buffer_(buffer) {}
    // Takes only what still fits in the buffer. With a 28-byte buffer, a 20-byte write copies 20
    // and succeeds, and a following 16-byte write copies 8, drops the other 8 and returns the
    // stopping error.
    std::expected<void, common::IoError> write(std::span<const std::uint8_t> bytes) override {
        const std::size_t take = std::min(bytes.size(), buffer_.size() - filled_);
        std::copy_n(bytes.begin(), take, buffer_.begin() + static_cast<std::ptrdiff_t>(filled_));
        filled_ += take;
        if (full()) return std::unexpected(common::IoError{"prefix complete"});
        return {};
    }
    // Zero runs count toward the prefix just like data, so a file whose leading bytes are a hole
    // still fills the buffer.
    std::expected<void, common::IoError> write_zeros(std::uint64_t count) override {
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(count, buffer_.size() - filled_));
        std::fill_n(buffer_.begin() + static_cast<std::ptrdiff_t>(filled_), take, std::uint8_t{0});
        filled_ += take;
        if (full()) return std::unexpected(common::IoError{"prefix complete"});
        return {};
    }
    bool full() const { return filled_ == buffer_.size(); }
    std::size_t filled() const { return filled_; }

private:
    std::span<std::uint8_t> buffer_;
    std::size_t filled_ = 0;
};

}  // namespace

// ---------------------------------------------------------------------------------------------------
// FilesystemHandle

// The fixed XAR header is read and checked before the whole package is copied, so that a large file
// that is no package costs 28 bytes, not its size in memory or on disk.
Result<void> FilesystemHandle::check_pkg_header(std::string_view pkg_path) const {
    // kFixedSize is the 28 bytes of the fixed XAR header.
    std::array<std::uint8_t, pelm::header::kFixedSize> fixed{};
    PrefixSink sink(fixed);
    auto copied = read_file_to(pkg_path, sink);
    // Once the buffer is full, the read's failure is the sink's own deliberate stop and is
    // ignored; before that, it is a real read failure.
    if (!copied && !sink.full()) return std::unexpected(std::move(copied.error()));
    if (!sink.full()) return {};  // shorter than the header: copied whole, the archive reader says what is wrong
    // A full prefix that does not parse as a XAR header fails here, before any copy of the file.
    auto header = pelm::header::parse_fixed_header(fixed);
    if (!header) return std::unexpected(MorvError(std::move(header.error())));
    return {};
}

// volume_ is declared before input_size_, so it is constructed first, and the fallback reads the
// moved-in volume's source size; reordering the two fields would read an unconstructed variant.
FilesystemHandle::FilesystemHandle(Volume volume, std::optional<std::uint64_t> input_size)
    : volume_(std::move(volume)),
      input_size_(input_size.value_or(std::visit([](const auto& v) { return v.source().size(); }, volume_))) {}

FsType FilesystemHandle::fs_type() const {
    return std::holds_alternative<hfsplus::HfsVolume>(volume_) ? FsType::HfsPlus : FsType::Apfs;
}

FsVolumeInfo FilesystemHandle::volume_info() const {
    if (const auto* hfs = std::get_if<hfsplus::HfsVolume>(&volume_)) return to_fs(hfs->header());
    return to_fs(std::get<apfs::ApfsVolume>(volume_));
}

Result<std::vector<FsDirEntry>> FilesystemHandle::list_directory(std::string_view path) const {
    return std::visit(
        [&](const auto& v) -> Result<std::vector<FsDirEntry>> {
            auto r = v.list_directory(path);
            if (!r) return std::unexpected(MorvError(std::move(r.error())));
            return convert_all<FsDirEntry>(*r);
        },
        volume_);
}

Result<std::vector<FsWalkEntry>> FilesystemHandle::walk() const {
    return std::visit(
        [&](const auto& v) -> Result<std::vector<FsWalkEntry>> {
            auto r = v.walk();
            if (!r) return std::unexpected(MorvError(std::move(r.error())));
            return convert_all<FsWalkEntry>(*r);
        },
        volume_);
}

// APFS has no separate stat call, so the path is resolved and the resolved record converted.
Result<FsFileStat> FilesystemHandle::stat(std::string_view path) const {
    if (const auto* hfs = std::get_if<hfsplus::HfsVolume>(&volume_)) {
        auto r = hfs->stat(path);
        if (!r) return std::unexpected(MorvError(std::move(r.error())));
        return to_fs(*r);
    }
    auto r = std::get<apfs::ApfsVolume>(volume_).resolve(path);
    if (!r) return std::unexpected(MorvError(std::move(r.error())));
    return to_fs(*r);
}

// lift only changes the error type; a not-found answer arrives as false from the reader itself.
Result<bool> FilesystemHandle::exists(std::string_view path) const {
    // Both readers already answer false for their not-found errors only.
    return std::visit([&](const auto& v) { return common::lift<MorvError>(v.exists(path)); }, volume_);
}

Result<std::vector<std::uint8_t>> FilesystemHandle::read_file(std::string_view path) const {
    return std::visit([&](const auto& v) { return common::lift<MorvError>(v.read_file(path)); }, volume_);
}

Result<std::uint64_t> FilesystemHandle::read_file_to(std::string_view path, common::Sink& sink) const {
    return std::visit([&](const auto& v) { return common::lift<MorvError>(v.read_file_to(path, sink)); }, volume_);
}

Result<FilesystemHandle::OpenedFile> FilesystemHandle::open_file(std::string_view path) const {
    if (const auto* hfs = std::get_if<hfsplus::HfsVolume>(&volume_)) {
        auto file = hfs->resolve_path_to_file(path);
        if (!file) return std::unexpected(MorvError(std::move(file.error())));
        // The size is read before the record is moved into the result.
        const std::uint64_t size = file->data_fork.logical_size;
        return OpenedFile{size, std::move(*file)};
    }
    auto content = std::get<apfs::ApfsVolume>(volume_).open_content(path);
    if (!content) return std::unexpected(MorvError(std::move(content.error())));
    const std::uint64_t size = content->size;
    return OpenedFile{size, std::move(*content)};
}

// `file` must come from open_file on a handle of the same filesystem type; otherwise std::get
// throws std::bad_variant_access.
Result<std::uint64_t> FilesystemHandle::read_opened_to(const OpenedFile& file, std::string_view path,
                                                       common::Sink& sink) const {
    if (const auto* hfs = std::get_if<hfsplus::HfsVolume>(&volume_)) {
        const auto& record = std::get<hfsplus::catalog::CatalogFile>(file.record);
        return common::lift<MorvError>(hfs->read_record_to(record, path, sink));
    }
    const auto& content = std::get<apfs::ApfsVolume::Content>(file.record);
    return common::lift<MorvError>(std::get<apfs::ApfsVolume>(volume_).stream(content, path, sink));
}

Result<pelm::pkg::PkgReader> FilesystemHandle::open_pkg(std::string_view pkg_path) const {
    if (auto ok = check_pkg_header(pkg_path); !ok) return std::unexpected(std::move(ok.error()));
    auto bytes = read_file(pkg_path);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // The handle's input size is passed to the XAR reader, so a package inherits the image's size
    // bound.
    auto archive = pelm::XarArchive::open(std::make_unique<common::MemorySource>(std::move(*bytes)), input_size_);
    if (!archive) return std::unexpected(MorvError(std::move(archive.error())));
    return pelm::pkg::PkgReader(std::move(*archive));
}

Result<pelm::pkg::PkgReader> FilesystemHandle::open_pkg_streaming(std::string_view pkg_path) const {
    if (auto ok = check_pkg_header(pkg_path); !ok) return std::unexpected(std::move(ok.error()));
    const std::string folder = common::temp_directory();
    auto fd = common::anonymous_temp_file(folder);
    if (!fd) return std::unexpected(MorvError::io(fd.error()));
    {
        common::FdSink file(fd->get());
        common::WatchedSink sink(file);
        auto copied = read_file_to(pkg_path, sink);
        // A failed flush is kept by the watching sink, with every other failure of the file.
        if (copied) (void)sink.flush();
        // A write failure is checked before the read result because the read usually fails as a
        // consequence of the sink failing, and the temporary-file failure is the cause worth
        // reporting.
        if (sink.failure())
            return std::unexpected(MorvError::io(common::temp_file_write_failure(folder, *sink.failure())));
        if (!copied) return std::unexpected(std::move(copied.error()));
    }
    // release hands ownership of the descriptor to the FileSource, which now closes it.
    auto source = common::FileSource::adopt(fd->release());
    if (!source) return std::unexpected(MorvError::io(source.error()));
    auto archive = pelm::XarArchive::open(std::move(*source), input_size_);
    if (!archive) return std::unexpected(MorvError(std::move(archive.error())));
    return pelm::pkg::PkgReader(std::move(*archive));
}

// ---------------------------------------------------------------------------------------------------
// DmgPipeline

Result<DmgPipeline> DmgPipeline::open(const std::string& path) {
    auto archive = udif::DmgArchive::open(path);
    if (!archive) return std::unexpected(MorvError(std::move(archive.error())));
    return DmgPipeline(std::move(*archive));
}

Result<std::unique_ptr<common::ByteSource>> DmgPipeline::partition_source(const udif::PartitionEntry& entry,
                                                                          bool in_memory) {
    if (in_memory) {
        auto memory = udif::decompress_entry_mapped(archive_.reader(), entry);
        if (!memory) return std::unexpected(MorvError(std::move(memory.error())));
        // The shared owner keeps the mapping alive for as long as the MemorySource refers to its
        // bytes.
        auto owner = std::make_shared<const common::AnonymousMemory>(std::move(*memory));
        const std::span<const std::uint8_t> bytes = owner->span();
        return std::unique_ptr<common::ByteSource>(std::make_unique<common::MemorySource>(std::move(owner), bytes));
    }
    const std::string folder = common::temp_directory();
    auto fd = common::anonymous_temp_file(folder);
    if (!fd) return std::unexpected(MorvError::io(fd.error()));
    // The decompressor records a failure of the output file here, separately from its own result.
    std::optional<common::IoError> write_failure;
    auto written = udif::decompress_entry_to_file(archive_.reader(), entry, fd->get(), &write_failure);
    // A temporary-file write failure wins over the decompression error, because it is what made
    // the decompression fail.
    if (write_failure) return std::unexpected(MorvError::io(common::temp_file_write_failure(folder, *write_failure)));
    if (!written) return std::unexpected(MorvError(std::move(written.error())));
    auto source = common::FileSource::adopt(fd->release());
    if (!source) return std::unexpected(MorvError::io(source.error()));
    return std::unique_ptr<common::ByteSource>(std::move(*source));
}

Result<FilesystemHandle::Volume> DmgPipeline::open_volume(const udif::FilesystemPartition& chosen, bool in_memory) {
    auto source = partition_source(*chosen.entry, in_memory);
    if (!source) return std::unexpected(std::move(source.error()));
    // The variant alternative built always matches chosen.kind, which the typed openers below rely
    // on.
    if (chosen.kind == udif::FilesystemKind::Hfs)
        return common::lift<MorvError>(hfsplus::HfsVolume::open(std::move(*source)));
    return common::lift<MorvError>(apfs::ApfsVolume::open(std::move(*source)));
}

Result<hfsplus::HfsVolume> DmgPipeline::open_hfs_with_mode(bool in_memory) {
    auto chosen = udif::choose_filesystem_partition(archive_.reader(), udif::FilesystemKind::Hfs);
    if (!chosen) return std::unexpected(MorvError(std::move(chosen.error())));
    // A missing HFS+ partition is reported as a DMG file-not-found error, whereas the APFS and
    // general paths report NoFilesystemPartition.
    if (!*chosen) return std::unexpected(MorvError(udif::MorvError::file_not_found("no HFS+/HFSX partition found")));
    auto volume = open_volume(**chosen, in_memory);
    if (!volume) return std::unexpected(std::move(volume.error()));
    // An Hfs choice makes open_volume build the HFS alternative, so std::get finds it; these typed
    // openers return bare volumes with no input size attached.
    return std::get<hfsplus::HfsVolume>(std::move(*volume));
}

Result<apfs::ApfsVolume> DmgPipeline::open_apfs_with_mode(bool in_memory) {
    auto chosen = udif::choose_filesystem_partition(archive_.reader(), udif::FilesystemKind::Apfs);
    if (!chosen) return std::unexpected(MorvError(std::move(chosen.error())));
    if (!*chosen) return std::unexpected(MorvError::no_filesystem_partition());
    auto volume = open_volume(**chosen, in_memory);
    if (!volume) return std::unexpected(std::move(volume.error()));
    return std::get<apfs::ApfsVolume>(std::move(*volume));
}

Result<FilesystemHandle> DmgPipeline::open_filesystem_with_mode(bool in_memory) {
    // HFS+ first: when an HFS+ partition is chosen its failure is the answer, APFS is not tried.
    auto chosen = udif::choose_filesystem_partition(archive_.reader());
    if (!chosen) return std::unexpected(MorvError(std::move(chosen.error())));
    if (!*chosen) return std::unexpected(MorvError::no_filesystem_partition());
    auto volume = open_volume(**chosen, in_memory);
    if (!volume) return std::unexpected(std::move(volume.error()));
    // The input size is the whole image file's size, not the partition's, so extraction and
    // package bounds scale with what the caller handed in.
    return FilesystemHandle(std::move(*volume), archive_.reader().source().size());
}

}  // namespace morv::pipeline
