// Package discovery and the one-call payload extraction.

#include "morv/pipeline.hpp"

namespace morv::pipeline {

// Opens the image in its default temporary-file mode and walks the whole volume; every step's
// error is returned unchanged.
Result<FoundPackages> find_packages(const std::string& path) {
    auto pipeline = DmgPipeline::open(path);
    if (!pipeline) return std::unexpected(std::move(pipeline.error()));
    auto fs = pipeline->open_filesystem();
    if (!fs) return std::unexpected(std::move(fs.error()));
    auto walked = fs->walk();
    if (!walked) return std::unexpected(std::move(walked.error()));
    FoundPackages found{fs->fs_type(), {}};
    // The match is case-sensitive, and only regular files count, so a directory whose name ends in
    // ".pkg" is skipped.
    for (const auto& entry : *walked)
        if (entry.kind == FsEntryKind::File && entry.path.size() >= 4 && entry.path.ends_with(".pkg"))
            found.paths.push_back(entry.path);
    return found;
}

// The lambda ignores the filesystem type and returns the same view, so the caller's string must
// outlive the call.
Result<pbzx::Archive> extract_pkg_payload(const std::string& dmg_path, std::string_view pkg_path,
                                          std::string_view component) {
    return extract_pkg_payload(
        dmg_path, [pkg_path](FsType) { return pkg_path; }, component);
}

// The image, the filesystem and the package all live only for this call; the path callback is run
// only after the filesystem is opened, because until then its type is unknown.
Result<pbzx::Archive> extract_pkg_payload(const std::string& dmg_path,
                                          const std::function<std::string_view(FsType)>& pkg_path,
                                          std::string_view component) {
    auto pipeline = DmgPipeline::open(dmg_path);
    if (!pipeline) return std::unexpected(std::move(pipeline.error()));
    auto fs = pipeline->open_filesystem();
    if (!fs) return std::unexpected(std::move(fs.error()));
    // open_pkg reads the whole package into memory after checking its XAR header.
    auto package = fs->open_pkg(pkg_path(fs->fs_type()));
    if (!package) return std::unexpected(std::move(package.error()));
    return decode_payload(*package, component);
}

Result<pbzx::Archive> decode_payload(pelm::pkg::PkgReader& package, std::string_view component) {
    // A stored payload is decoded where it lies: in the package's memory, or chunk by chunk from the
    // temporary file of a streamed package.
    auto payload = package.payload_source(component);
    if (!payload) return std::unexpected(MorvError(std::move(payload.error())));
    // The size the package archive was opened with is handed on, so payload decoding is bounded by
    // the same input size as the package.
    auto archive = pbzx::Archive::from_reader(std::move(*payload), package.archive().input_size());
    if (!archive) return std::unexpected(MorvError(std::move(archive.error())));
    return std::move(*archive);
}

}  // namespace morv::pipeline
