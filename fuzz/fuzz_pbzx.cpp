// A PBZX payload and the cpio archive inside it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/byte_source.hpp"
#include "pbzx/archive.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto source = std::make_unique<common::MemorySource>(std::vector<std::uint8_t>(data, data + size));
    if (auto archive = pbzx::Archive::from_reader(std::move(source))) (void)archive->list();
    (void)pbzx::Archive::from_cpio(std::span<const std::uint8_t>(data, size)).list();
    return 0;
}
