// An APFS container: checkpoints, object maps, B-trees, the filesystem tree walk and file reads.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "apfs/fletcher.hpp"
#include "apfs/volume.hpp"
#include "common/byte_source.hpp"
#include "common/sink.hpp"

// Every object carries a Fletcher-64 checksum, so almost every mutation would stop at the first object
// read. The target seals each 4 KiB block (the block size of every container seen) before opening:
// the checksum test itself is a few lines, the structures behind it are what needs the fuzzing.
constexpr std::size_t kBlockSize = 4096;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> bytes(data, data + size);
    for (std::size_t at = 0; at + kBlockSize <= bytes.size(); at += kBlockSize) {
        const std::span<std::uint8_t> block(bytes.data() + at, kBlockSize);
        const std::uint64_t sum = apfs::fletcher::checksum(block);
        for (int i = 0; i < 8; ++i) block[i] = static_cast<std::uint8_t>(sum >> (8 * i));
    }
    auto source = std::make_unique<common::MemorySource>(std::move(bytes));
    auto volume = apfs::ApfsVolume::open(std::move(source));
    if (volume) {
        auto walk = volume->walk();
        if (walk)
            for (const auto& entry : *walk) {
                common::CountingSink sink;
                (void)volume->read_file_to(entry.path, sink);
            }
    }
    return 0;
}
