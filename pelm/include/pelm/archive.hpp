#pragma once
// pelm::XarArchive: one opened XAR archive, its header and its entry list. The entry list is fixed once
// the archive is open; reading entries goes to the heap through positional reads.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/byte_source.hpp"
#include "pelm/error.hpp"
#include "pelm/header.hpp"
#include "pelm/toc.hpp"

namespace pelm {

class XarArchive {
public:
    // Reads the header and the whole table of contents from the start of `source`. On failure the
    // source is released. `input_size`: the size of what the caller was handed that holds the archive
    // (a disk image the package lies in); the source's own size when none is given.
    static Result<XarArchive> open(std::unique_ptr<common::ByteSource> source,
                                   std::optional<std::uint64_t> input_size = std::nullopt);

    const XarHeader& header() const { return header_; }
    // Every entry in table-of-contents post-order; the positions are the entry indexes used everywhere.
    const std::vector<toc::XarFile>& files() const { return files_; }
    std::uint64_t heap_start() const { return heap_start_; }
    common::ByteSource& source() { return *source_; }
    // What extraction bounds data written again by (repeat_budget.hpp), and what a payload decoded from
    // the archive inherits.
    std::uint64_t input_size() const { return input_size_; }

    // The decoded data of `entry` (any entry of this archive). An entry without data reads as empty.
    Result<std::vector<std::uint8_t>> read_file(const toc::XarFile& entry);
    // The decoded data of `entry` as a byte source. Data stored without encoding is a window onto the
    // archive's own source (nothing is copied, and the window keeps that source open); encoded data is
    // decoded into memory.
    Result<std::unique_ptr<common::ByteSource>> entry_source(const toc::XarFile& entry);

private:
    XarArchive(std::unique_ptr<common::ByteSource> source, XarHeader header, std::vector<toc::XarFile> files,
               std::uint64_t heap_start, std::uint64_t input_size)
        : source_(std::move(source)),
          header_(header),
          files_(std::move(files)),
          heap_start_(heap_start),
          input_size_(input_size) {}

    std::shared_ptr<common::ByteSource> source_;  // shared with the windows of entry_source
    XarHeader header_;
    std::vector<toc::XarFile> files_;
    std::uint64_t heap_start_;
    std::uint64_t input_size_;
};

}  // namespace pelm
