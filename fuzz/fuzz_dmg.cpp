// A whole disk image: trailer, property list, block maps.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/byte_source.hpp"
#include "udif/archive.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto source = std::make_unique<common::MemorySource>(std::vector<std::uint8_t>(data, data + size));
    auto reader = udif::DmgReader::with_options(std::move(source), true);
    if (reader) {
        udif::DmgArchive archive(std::move(*reader));
        (void)archive.partitions();
        (void)archive.stats();
    }
    return 0;
}
