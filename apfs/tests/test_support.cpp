/*
 * Support routines for the APFS suites: they find the fixtures directory, take an MD5 digest of
 * bytes through the external md5sum tool, turn bodyfile listings into BodyLine records, wrap bytes
 * as an in-memory byte source and read whole files. md5_hex and apfs_fixtures give nothing when
 * their tool or directory is unavailable. The bodyfile, file and mode helpers throw
 * std::runtime_error on input they cannot read.
 */
#include "test_support.hpp"

#include "morv_testing/support.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace apfstest {

std::optional<fs::path> apfs_fixtures() { return morvtest::fixtures_dir("apfs"); }

std::optional<std::string> md5_hex(const std::vector<std::uint8_t>& bytes) {
    if (!morvtest::have_tool("md5sum")) return std::nullopt;
    morvtest::TempDir dir;
    const fs::path input = dir.path() / "data";
    morvtest::write_whole_file(input, bytes);
    std::string out;
    // Gives nothing if md5sum fails or prints fewer than 32 characters; the digest is the first 32
    // hex characters of its output.
    if (morvtest::run_tool({"md5sum", input.string()}, &out) != 0 || out.size() < 32) return std::nullopt;
    return out.substr(0, 32);
}

namespace {

std::uint32_t mode_from_text(const std::string& text) {
    if (text.size() != 10) throw std::runtime_error("unexpected mode text " + text);
    std::uint32_t mode = 0;
    switch (text[0]) {
        case 'd': mode = 0040000; break;
        case 'l': mode = 0120000; break;
        case '-': mode = 0100000; break;
        default: throw std::runtime_error("unexpected file type in " + text);
    }
    // Characters 1 to 9 set bits 8 down to 0, and any letter counts as set, so "drwxr-xr-x" gives
    // 0040000 | 0755.
    for (int i = 0; i < 9; ++i)
        if (text[static_cast<std::size_t>(1 + i)] != '-') mode |= 1u << (8 - i);
    return mode;
}

// "1782066056.599654675" -> nanoseconds.
std::uint64_t nanoseconds(const std::string& text) {
    const auto dot = text.find('.');
    const std::uint64_t seconds = std::stoull(text.substr(0, dot));
    std::string frac = dot == std::string::npos ? "" : text.substr(dot + 1);
    // Pads or cuts the fraction to nine digits: ".5" becomes 500000000 ns, and no dot gives 0.
    frac.resize(9, '0');
    return seconds * 1000000000ULL + std::stoull(frac);
}

}  // namespace

std::vector<BodyLine> parse_bodyfile(const fs::path& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::vector<BodyLine> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        std::vector<std::string> f;
        std::stringstream fields(line);
        std::string field;
        while (std::getline(fields, field, '|')) f.push_back(field);
        if (f.size() != 11) throw std::runtime_error("unexpected bodyfile line: " + line);
        BodyLine b;
        b.md5 = f[0];
        std::string name = f[1];
        // Every name starts with the volume's UUID in braces.
        const auto slash = name.find('/', 1);
        // Keeps everything from the first slash after the braces, so "{id}/a/b" becomes "/a/b"; a
        // name with no slash is the root.
        name = slash == std::string::npos ? "/" : name.substr(slash);
        if (const auto arrow = name.find(" -> "); arrow != std::string::npos) {
            b.link_target = name.substr(arrow + 4);
            name = name.substr(0, arrow);
        }
        // Drops a trailing slash except on the root itself.
        if (name.size() > 1 && name.back() == '/') name.pop_back();
        b.path = name;
        b.id = std::stoull(f[2]);
        b.mode = mode_from_text(f[3]);
        b.uid = static_cast<std::uint32_t>(std::stoul(f[4]));
        b.gid = static_cast<std::uint32_t>(std::stoul(f[5]));
        b.size = std::stoull(f[6]);
        // Field 8 is the modification time and field 10 the creation time; fields 7 and 9 are not
        // read.
        b.mtime_ns = nanoseconds(f[8]);
        b.crtime_ns = nanoseconds(f[10]);
        out.push_back(std::move(b));
    }
    return out;
}

std::unique_ptr<common::ByteSource> memory_source(std::vector<std::uint8_t> bytes) {
    return std::make_unique<common::MemorySource>(std::move(bytes));
}

std::vector<std::uint8_t> read_whole_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace apfstest
