#pragma once
// pbzx::Archive: a decompressed payload, that is the cpio bytes taken from a PBZX file, from PBZX bytes
// in memory, or given directly. It keeps no index: every request reads the cpio data from its start.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/byte_source.hpp"
#include "common/extract_stats.hpp"
#include "pbzx/buffer.hpp"
#include "pbzx/error.hpp"
#include "pbzx/format.hpp"
#include "pbzx/reader.hpp"

namespace pbzx {

class Archive {
public:
    // Reads and decodes a PBZX file (chunks in parallel); the file is closed before this returns.
    static Result<Archive> open(const std::string& path);
    // Decodes a PBZX stream from the start of `source` (a package's stored payload, for instance).
    // `input_size`: the size of what the caller was handed that holds the stream (the package's file,
    // the disk image it lies in); the source's own size when none is given.
    static Result<Archive> from_reader(std::unique_ptr<common::ByteSource> source,
                                       std::optional<std::uint64_t> input_size = std::nullopt);
    // Copies raw cpio bytes; they are not examined.
    static Archive from_cpio(std::span<const std::uint8_t> cpio);

    Result<std::vector<FileEntry>> list() const;
    Result<std::vector<std::uint8_t>> extract_file(std::string_view path) const;
    // Everything under `base_path` ("/" or "" for the whole archive) into `dest`.
    Result<common::ExtractStats> extract_path(std::string_view base_path, const std::string& dest) const;
    Result<common::ExtractStats> extract_all(const std::string& dest) const { return extract_path("/", dest); }

    std::span<const std::uint8_t> data() const { return data_.span(); }
    std::uint64_t decompressed_size() const { return data_.size(); }
    // What the archive came from as the caller handed it over: the PBZX file, the cpio bytes, the
    // package or disk image holding the payload. Extraction bounds data written again by it, never by
    // the decompressed size, which the input itself decides.
    std::uint64_t input_size() const { return input_size_; }

private:
    static Result<Archive> decode(Result<PbzxReader> reader, std::optional<std::uint64_t> input_size);
    Archive(ByteBuffer data, std::uint64_t input_size) : data_(std::move(data)), input_size_(input_size) {}
    ByteBuffer data_;
    std::uint64_t input_size_;
};

}  // namespace pbzx
