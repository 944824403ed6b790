// An HFS+/HFSX volume: header, B-trees, catalog walk and file reads.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/byte_source.hpp"
#include "common/sink.hpp"
#include "hfsplus/volume.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The input is copied into a vector that the MemorySource takes, since open takes the source
    // over as a unique_ptr.
    auto source = std::make_unique<common::MemorySource>(std::vector<std::uint8_t>(data, data + size));
    auto volume = hfsplus::HfsVolume::open(std::move(source));
    if (volume) {
        auto walk = volume->walk();
        // Each walked entry is both stat'ed and read by its path, with every result discarded:
        // only crashes and sanitizer reports count.
        if (walk)
            for (const auto& entry : *walk) {
                (void)volume->stat(entry.path);
                // A fresh sink for each entry.
                common::CountingSink sink;
                (void)volume->read_file_to(entry.path, sink);
            }
    }
    return 0;
}
