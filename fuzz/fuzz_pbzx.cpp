// A PBZX stream: its header, chunk table and xz chunks, then the listing of the cpio archive inside.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/byte_source.hpp"
#include "pbzx/archive.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto source = std::make_unique<common::MemorySource>(std::vector<std::uint8_t>(data, data + size));
    if (auto archive = pbzx::Archive::from_reader(std::move(source))) (void)archive->list();
    return 0;
}
