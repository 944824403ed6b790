#include "test_support.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace apfstest {

std::optional<fs::path> apfs_fixtures() {
    fs::path p = fs::path(MORV_FIXTURES_DIR) / "apfs";
    std::error_code ec;
    if (fs::is_directory(p, ec)) return p;
    return std::nullopt;
}

bool have_tool(const std::string& tool) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && ::access((fs::path(dir) / tool).c_str(), X_OK) == 0) return true;
    return false;
}

std::optional<std::string> md5_hex(const std::vector<std::uint8_t>& bytes) {
    if (!have_tool("md5sum")) return std::nullopt;
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/apfs-md5-XXXXXX";
    std::vector<char> in_name(templ.begin(), templ.end()), out_name(templ.begin(), templ.end());
    in_name.push_back('\0');
    out_name.push_back('\0');
    int in = mkstemp(in_name.data());
    int out = mkstemp(out_name.data());
    if (in < 0 || out < 0) throw std::runtime_error("mkstemp failed");
    for (std::size_t done = 0; done < bytes.size();) {
        ssize_t n = ::write(in, bytes.data() + done, bytes.size() - done);
        if (n <= 0) throw std::runtime_error("write failed");
        done += static_cast<std::size_t>(n);
    }
    ::lseek(in, 0, SEEK_SET);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    char arg0[] = "md5sum";
    char* argv[] = {arg0, nullptr};
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "md5sum", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (rc == 0) waitpid(pid, &status, 0);
    ::close(in);
    ::close(out);
    std::ifstream result(out_name.data());
    std::string hex;
    result >> hex;
    ::unlink(in_name.data());
    ::unlink(out_name.data());
    if (rc != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || hex.size() != 32) return std::nullopt;
    return hex;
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
    for (int i = 0; i < 9; ++i)
        if (text[static_cast<std::size_t>(1 + i)] != '-') mode |= 1u << (8 - i);
    return mode;
}

// "1782066056.599654675" -> nanoseconds.
std::uint64_t nanoseconds(const std::string& text) {
    const auto dot = text.find('.');
    const std::uint64_t seconds = std::stoull(text.substr(0, dot));
    std::string frac = dot == std::string::npos ? "" : text.substr(dot + 1);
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
        name = slash == std::string::npos ? "/" : name.substr(slash);
        if (const auto arrow = name.find(" -> "); arrow != std::string::npos) {
            b.link_target = name.substr(arrow + 4);
            name = name.substr(0, arrow);
        }
        if (name.size() > 1 && name.back() == '/') name.pop_back();
        b.path = name;
        b.id = std::stoull(f[2]);
        b.mode = mode_from_text(f[3]);
        b.uid = static_cast<std::uint32_t>(std::stoul(f[4]));
        b.gid = static_cast<std::uint32_t>(std::stoul(f[5]));
        b.size = std::stoull(f[6]);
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
