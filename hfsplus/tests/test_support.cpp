/*
 * Helpers shared by volume tests: opening an in-memory image as an HfsVolume, listing entry names,
 * and parsing a listing of "Path = ", "Folder = ", "Size = " and "Mode = " lines into
 * SevenZipEntry values.
 */
#include "test_support.hpp"

#include <cstring>
#include <sstream>
#include <stdexcept>

namespace hfstest {

hfsplus::HfsVolume open_image(std::vector<std::uint8_t> image) {
    auto v = hfsplus::HfsVolume::open(std::make_unique<common::MemorySource>(std::move(image)));
    // A failed open throws at once, carrying the reader's message, instead of returning an empty
    // volume.
    if (!v) throw std::runtime_error("open failed: " + v.error().message());
    return std::move(*v);
}

std::vector<std::string> names_of(const std::vector<hfsplus::DirEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
}

// A "Path = " line starts an entry and closes the previous one. Folder, Size and Mode lines fill
// the open entry and are ignored before the first Path line. Entries without a Folder line or
// without a "/" are dropped, and the first path component is cut off: "img/b1/shared" becomes
// "b1/shared".
std::vector<SevenZipEntry> parse_7z_slt(const std::string& text) {
    std::vector<SevenZipEntry> out;
    std::optional<SevenZipEntry> current;
    bool has_folder_line = false;
    auto finish = [&] {
        // The archive itself is listed first, without a Folder line; the volume's own folder has no "/".
        if (current && has_folder_line) {
            auto slash = current->path.find('/');
            if (slash != std::string::npos) {
                current->path = current->path.substr(slash + 1);
                out.push_back(*current);
            }
        }
        current.reset();
        has_folder_line = false;
    };
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        auto value = [&](const char* prefix) -> std::optional<std::string> {
            const std::size_t n = std::strlen(prefix);
            if (line.compare(0, n, prefix) == 0) return line.substr(n);
            return std::nullopt;
        };
        if (auto v = value("Path = ")) {
            finish();
            current = SevenZipEntry{*v};
        } else if (auto f = value("Folder = "); f && current) {
            current->folder = *f == "+";
            has_folder_line = true;
        } else if (auto s = value("Size = "); s && current) {
            // An empty Size counts as 0; any other text must start with a number, or std::stoull
            // throws.
            current->size = s->empty() ? 0 : std::stoull(*s);
        } else if (auto m = value("Mode = "); m && current) {
            current->mode = *m;
        }
    }
    finish();
    return out;
}

}  // namespace hfstest
