#include "apfs/extents.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "common/checked.hpp"

namespace apfs::extents {

namespace {

Result<void> write_zeros(common::Sink& sink, std::uint64_t count) {
    if (count == 0) return {};
    if (auto r = sink.write_zeros(count); !r) return std::unexpected(ApfsError::io(std::move(r.error())));
    return {};
}

}  // namespace

Result<std::uint64_t> read_file_data(common::ByteSource& source, std::uint32_t block_size,
                                     std::span<const catalog::FileExtent> extents, std::uint64_t size,
                                     common::Sink& sink) {
    if (size == 0) return 0;
    if (block_size == 0) return std::unexpected(ApfsError::corrupted_data("block size 0"));
    // Nothing on the volume can make a file produce more bytes than the image holds except zeros and
    // extents that share blocks; a size beyond the image is refused before the first byte, so neither
    // can turn a small hostile image into an unbounded amount of output (or memory for read_file).
    if (size > source.size())
        return std::unexpected(ApfsError::corrupted_data(
            fmt::format("file size {} exceeds the image's {} bytes", size, source.size())));

    std::vector<std::uint8_t> buffer(block_size);
    std::uint64_t written = 0;
    for (const auto& extent : extents) {
        if (written >= size) break;
        const std::uint64_t length = extent.value.length();
        if (length == 0) continue;
        // A gap before this extent's logical offset is a hole the file never wrote.
        if (extent.logical_offset > written) {
            const std::uint64_t gap = std::min(extent.logical_offset, size) - written;
            if (auto r = write_zeros(sink, gap); !r) return std::unexpected(r.error());
            written += gap;
            if (written >= size) break;
        }
        const std::uint64_t take = std::min(length, size - written);
        // Physical block 0 is the container superblock, never file data: the APFS reference uses it to
        // mark a sparse extent.
        if (extent.value.phys_block == 0) {
            if (auto r = write_zeros(sink, take); !r) return std::unexpected(r.error());
            written += take;
            continue;
        }
        auto base = common::checked_mul<std::uint64_t>(extent.value.phys_block, block_size);
        if (!base) return std::unexpected(ApfsError::io(common::short_read()));
        for (std::uint64_t done = 0; done < take;) {
            const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(take - done, block_size));
            auto position = common::checked_add<std::uint64_t>(*base, done);
            if (!position) return std::unexpected(ApfsError::io(common::short_read()));
            auto piece = std::span<std::uint8_t>(buffer).first(chunk);
            if (auto r = source.read_exact_at(*position, piece); !r) return std::unexpected(ApfsError::io(std::move(r.error())));
            if (auto r = sink.write(piece); !r) return std::unexpected(ApfsError::io(std::move(r.error())));
            done += chunk;
            written += chunk;
        }
    }
    return written;
}

}  // namespace apfs::extents
