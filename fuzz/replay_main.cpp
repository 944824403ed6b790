// Runs a fuzz target over the files named on the command line, for compilers without libFuzzer. With
// "-mutate=N" (and "-seed=S") each input is also fed N times with random damage (flipped bits, overwritten bytes and
// words, truncation): a crude but useful search for crashes under the sanitizers. "-max_total_time=S" stops the
// mutations once S seconds have passed (every input is still run as it is), and "-timeout=S" ends the run as
// a failure when one input takes longer than S seconds: a small file must not cost the clock either.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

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
                for (int k = 0; k < 4 && at + k < bytes.size(); ++k)
                    bytes[at + k] = static_cast<std::uint8_t>(w >> (8 * k));
                break;
            }
            case 3: bytes.resize(at + 1); return;
            default: bytes[at] = 0xFF; break;
        }
    }
}

const char* g_current = "";  // the input being run, named when it runs out of time

extern "C" void on_timeout(int) {
    const char prefix[] = "replay: timeout on input derived from ";
    (void)!::write(2, prefix, sizeof prefix - 1);
    (void)!::write(2, g_current, std::strlen(g_current));
    (void)!::write(2, "\n", 1);
    std::abort();
}

const char* option(const char* arg, const char* name) {
    const std::size_t n = std::strlen(name);
    return std::strncmp(arg, name, n) == 0 ? arg + n : nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    long mutations = 0;
    unsigned timeout = 0;
    double max_seconds = 0;
    std::mt19937_64 rng(12345);
    int first_input = argc;
    for (int i = 1; i < argc && first_input == argc; ++i) {
        if (const char* v = option(argv[i], "-mutate=")) mutations = std::strtol(v, nullptr, 10);
        else if (const char* v = option(argv[i], "-seed=")) rng.seed(std::strtoull(v, nullptr, 10));
        else if (const char* v = option(argv[i], "-timeout="))
            timeout = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
        else if (const char* v = option(argv[i], "-max_total_time=")) max_seconds = std::strtod(v, nullptr);
        else first_input = i;
    }
    std::signal(SIGALRM, on_timeout);
    const auto started = std::chrono::steady_clock::now();
    const auto out_of_time = [&] {
        return max_seconds > 0 &&
               std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() > max_seconds;
    };
    // A folder stands for the files in it, as a corpus does for libFuzzer.
    std::vector<std::string> names;
    for (int i = first_input; i < argc; ++i) {
        if (std::filesystem::is_directory(argv[i])) {
            std::vector<std::string> inside;
            for (const auto& entry : std::filesystem::directory_iterator(argv[i]))
                if (entry.is_regular_file()) inside.push_back(entry.path().string());
            std::sort(inside.begin(), inside.end());
            names.insert(names.end(), inside.begin(), inside.end());
        } else {
            names.emplace_back(argv[i]);
        }
    }
    std::vector<std::vector<std::uint8_t>> inputs;
    for (const std::string& name : names) {
        g_current = name.c_str();
        std::ifstream in(name, std::ios::binary);
        inputs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        ::alarm(timeout);
        LLVMFuzzerTestOneInput(inputs.back().data(), inputs.back().size());
        ::alarm(0);
    }
    // Mutations go round the inputs, one each per round, so that a time budget covers all of them.
    long mutated = 0;
    for (long round = 0; round < mutations && !out_of_time(); ++round)
        for (std::size_t i = 0; i < inputs.size() && !out_of_time(); ++i, ++mutated) {
            g_current = names[i].c_str();
            std::vector<std::uint8_t> copy = inputs[i];
            damage(copy, rng);
            ::alarm(timeout);
            LLVMFuzzerTestOneInput(copy.data(), copy.size());
            ::alarm(0);
        }
    std::printf("replay: %zu inputs, %ld mutations, ok\n", inputs.size(), mutated);
    return 0;
}
