#include "test_support.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace hfstest {

std::optional<fs::path> hfsplus_fixtures() {
    fs::path p = fs::path(MORV_FIXTURES_DIR) / "hfsplus";
    std::error_code ec;
    if (fs::is_directory(p, ec)) return p;
    return std::nullopt;
}

std::optional<fs::path> shared_data() {
    fs::path p = fs::path(MORV_DATA_DIR);
    std::error_code ec;
    if (fs::is_directory(p, ec)) return p;
    return std::nullopt;
}

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/hfsplus-test-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

bool have_tool(const std::string& tool) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (dir.empty()) continue;
        if (::access((fs::path(dir) / tool).c_str(), X_OK) == 0) return true;
    }
    return false;
}

int run_tool(const std::vector<std::string>& argv, const std::optional<fs::path>& stdout_path) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = stdout_path ? stdout_path->string() : "/dev/null";
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::uint8_t> read_whole_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_whole_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string read_text_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::optional<std::vector<std::uint8_t>> load_image(const fs::path& path) {
    if (path.extension() != ".gz") return read_whole_file(path);
    if (!have_tool("gunzip")) return std::nullopt;
    TempDir tmp;
    const fs::path out = tmp.path() / "image";
    if (run_tool({"gunzip", "-c", path.string()}, out) != 0) return std::nullopt;
    return read_whole_file(out);
}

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
            current->size = s->empty() ? 0 : std::stoull(*s);
        } else if (auto m = value("Mode = "); m && current) {
            current->mode = *m;
        }
    }
    finish();
    return out;
}

std::optional<std::vector<std::uint8_t>> cut_apple_hfs_partition(const std::vector<std::uint8_t>& iso) {
    auto be32 = [&](std::size_t at) {
        return (std::uint32_t{iso[at]} << 24) | (std::uint32_t{iso[at + 1]} << 16) | (std::uint32_t{iso[at + 2]} << 8) |
               iso[at + 3];
    };
    for (std::size_t i = 1; i < 16 && (i + 1) * 512 <= iso.size(); ++i) {
        const std::size_t e = i * 512;
        if (iso[e] != 'P' || iso[e + 1] != 'M') break;
        const std::uint64_t start = be32(e + 8), count = be32(e + 12);
        std::string type(reinterpret_cast<const char*>(&iso[e + 48]), 32);
        type = type.substr(0, type.find('\0'));
        if (type == "Apple_HFS" && (start + count) * 512 <= iso.size())
            return std::vector<std::uint8_t>(iso.begin() + static_cast<std::ptrdiff_t>(start * 512),
                                             iso.begin() + static_cast<std::ptrdiff_t>((start + count) * 512));
    }
    return std::nullopt;
}

}  // namespace hfstest
