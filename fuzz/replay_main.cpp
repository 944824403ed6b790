// Runs a fuzz target over the files named on the command line, for compilers without libFuzzer. With
// "-mutate=N" (and "-seed=S") each input is also fed N times with random damage (flipped bits, overwritten bytes and
// words, truncation): a crude but useful search for crashes under the sanitizers.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void damage(std::vector<std::uint8_t>& bytes, std::mt19937_64& rng) {
    if (bytes.empty()) return;
    const int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits; ++e) {
        std::size_t at = rng() % bytes.size();
        switch (rng() % 5) {
            case 0: bytes[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
            case 1: bytes[at] = static_cast<std::uint8_t>(rng()); break;
            case 2: {  // a big-endian or little-endian word set to an extreme value
                static const std::uint32_t words[] = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFFE};
                std::uint32_t w = words[rng() % 6];
                for (int k = 0; k < 4 && at + k < bytes.size(); ++k) bytes[at + k] = static_cast<std::uint8_t>(w >> (8 * k));
                break;
            }
            case 3: bytes.resize(at + 1); return;
            default: bytes[at] = 0xFF; break;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    long mutations = 0;
    std::mt19937_64 rng(12345);
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "-mutate=", 8) == 0) {
            mutations = std::strtol(argv[i] + 8, nullptr, 10);
            continue;
        }
        if (std::strncmp(argv[i], "-seed=", 6) == 0) {
            rng.seed(std::strtoull(argv[i] + 6, nullptr, 10));
            continue;
        }
        std::ifstream in(argv[i], std::ios::binary);
        const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
        for (long m = 0; m < mutations; ++m) {
            std::vector<std::uint8_t> copy = bytes;
            damage(copy, rng);
            LLVMFuzzerTestOneInput(copy.data(), copy.size());
        }
        std::printf("%s: ok\n", argv[i]);
    }
    return 0;
}
