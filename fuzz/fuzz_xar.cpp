// A XAR archive or installer package: header, table of contents, package view.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/byte_source.hpp"
#include "pelm/pkg.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto source = std::make_unique<common::MemorySource>(std::vector<std::uint8_t>(data, data + size));
    auto archive = pelm::XarArchive::open(std::move(source));
    if (archive) {
        // The reader takes the archive over by move, so `*archive` must not be used after this
        // line.
        pelm::pkg::PkgReader reader(std::move(*archive));
        // Every component's payload is requested, then the distribution, and all results, failures
        // included, are discarded.
        for (const auto& component : reader.components()) (void)reader.payload(component);
        (void)reader.distribution();
    }
    return 0;
}
