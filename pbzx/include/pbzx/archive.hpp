#pragma once
// pbzx::Archive: a decompressed payload, that is the cpio bytes taken from a PBZX file, from PBZX bytes
// in memory, or given directly. It keeps no index: every request reads the cpio data from its start.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/byte_source.hpp"
#include "common/extract_stats.hpp"
#include "pbzx/buffer.hpp"
#include "pbzx/error.hpp"
#include "pbzx/format.hpp"

namespace pbzx {

class Archive {
public:
    // Reads and decodes a PBZX file (chunks in parallel); the file is closed before this returns.
    static Result<Archive> open(const std::string& path);
    // Decodes a PBZX stream from the start of `source` (a package's stored payload, for instance).
    static Result<Archive> from_reader(std::unique_ptr<common::ByteSource> source);
    // Copies raw cpio bytes; they are not examined.
    static Archive from_cpio(std::span<const std::uint8_t> cpio);

    Result<std::vector<FileEntry>> list() const;
    Result<std::vector<std::uint8_t>> extract_file(std::string_view path) const;
    // Everything under `base_path` ("/" or "" for the whole archive) into `dest`.
    Result<common::ExtractStats> extract_path(std::string_view base_path, const std::string& dest) const;
    Result<common::ExtractStats> extract_all(const std::string& dest) const { return extract_path("/", dest); }

    std::span<const std::uint8_t> data() const { return data_.span(); }
    std::uint64_t decompressed_size() const { return data_.size(); }

private:
    explicit Archive(ByteBuffer data) : data_(std::move(data)) {}
    ByteBuffer data_;
};

}  // namespace pbzx
