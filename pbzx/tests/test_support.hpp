#pragma once
// What the payload suites add to the shared helpers: snapshots of extracted trees, hand-made cpio and
// PBZX bytes, memory-limited and unprivileged child processes, and listings in the reference tools' terms.

#include <lzma.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "morv_testing/support.hpp"

namespace pbzx_test {

using namespace morvtest;

// One entry of a regular file, directory or link in an extracted tree, as compared between extractors.
struct TreeNode {
    char kind;  // 'f', 'd', 'l'
    unsigned mode;
    std::string content;  // file data or link target
    bool operator==(const TreeNode&) const = default;
};

inline std::map<std::string, TreeNode> snapshot(const fs::path& root) {
    std::map<std::string, TreeNode> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        std::string rel = it->path().lexically_relative(root).string();  // fs::relative would resolve links
        if (S_ISLNK(st.st_mode)) out[rel] = {'l', 0, fs::read_symlink(it->path()).string()};
        else if (S_ISDIR(st.st_mode)) out[rel] = {'d', 0, {}};
        else out[rel] = {'f', static_cast<unsigned>(st.st_mode & 07777), text_of(read_whole_file(it->path()))};
    }
    return out;
}

inline std::ostream& operator<<(std::ostream& os, const TreeNode& n) {
    return os << n.kind << " " << std::oct << n.mode << std::dec << " " << n.content.size() << "B";
}

// ---- hand-made archives

// A newc entry with every field given (ino, mode, uid, gid, nlink, mtime, filesize, devmajor, devminor,
// rdevmajor, rdevminor, namesize, check), the raw name field and the data, padded the newc way.
inline Bytes newc_raw(const std::array<std::uint32_t, 13>& f, const Bytes& name_field, const Bytes& data,
                      std::string_view magic = "070701") {
    std::string h(magic);
    for (auto v : f) h += fmt::format("{:08X}", v);
    Bytes out = bytes_of(h);
    out.insert(out.end(), name_field.begin(), name_field.end());
    out.resize(out.size() + (4 - out.size() % 4) % 4, 0);
    out.insert(out.end(), data.begin(), data.end());
    out.resize(out.size() + (4 - data.size() % 4) % 4, 0);
    return out;
}

inline Bytes newc(std::uint32_t ino, const std::string& name, std::uint32_t mode, const Bytes& data = {},
                  std::uint32_t nlink = 1) {
    Bytes n = bytes_of(name);
    n.push_back(0);
    return newc_raw({ino, mode, 0, 0, nlink, 0, static_cast<std::uint32_t>(data.size()), 0, 0, 0, 0,
                     static_cast<std::uint32_t>(n.size()), 0},
                    n, data);
}

inline Bytes newc_trailer(std::uint32_t ino = 99) { return newc(ino, "TRAILER!!!", 0); }

// An odc entry from its ten field texts (each exactly as wide as the format says) and the name field.
inline Bytes odc_raw(const std::vector<std::string>& fields, const Bytes& name_field, const Bytes& data) {
    std::string h = "070707";
    for (const auto& f : fields) h += f;
    Bytes out = bytes_of(h);
    out.insert(out.end(), name_field.begin(), name_field.end());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

inline Bytes odc(const std::string& name, std::uint32_t mode, const Bytes& data = {}, std::uint64_t mtime = 0) {
    Bytes n = bytes_of(name);
    n.push_back(0);
    return odc_raw({fmt::format("{:06o}", 0), fmt::format("{:06o}", 1), fmt::format("{:06o}", mode), "000000", "000000",
                    "000001", "000000", fmt::format("{:011o}", mtime), fmt::format("{:06o}", n.size()),
                    fmt::format("{:011o}", data.size())},
                   n, data);
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// ---- PBZX pieces

inline Bytes be64(std::uint64_t v) {
    Bytes b(8);
    for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
    return b;
}

inline Bytes pbzx_header(std::uint64_t word = 0x1000000) { return concat({bytes_of("pbzx"), be64(word)}); }

inline Bytes pbzx_chunk(std::uint64_t uncompressed, const Bytes& data) {
    return concat({be64(uncompressed), be64(data.size()), data});
}

// One xz stream made by liblzma's one-shot encoder (independent of the writer under test).
inline Bytes xz(const Bytes& data, std::uint32_t preset = 6) {
    Bytes out(lzma_stream_buffer_bound(data.size()));
    std::size_t pos = 0;
    lzma_ret r = lzma_easy_buffer_encode(preset, LZMA_CHECK_CRC64, nullptr, data.data(), data.size(), out.data(), &pos,
                                         out.size());
    if (r != LZMA_OK) throw std::runtime_error("xz encode failed");
    out.resize(pos);
    return out;
}

// Decodes one xz stream with liblzma's one-shot decoder.
inline std::optional<Bytes> unxz(std::span<const std::uint8_t> data, std::size_t expected) {
    Bytes out(expected + 1);
    std::size_t in_pos = 0, out_pos = 0;
    std::uint64_t limit = UINT64_MAX;
    lzma_ret r = lzma_stream_buffer_decode(&limit, 0, nullptr, data.data(), &in_pos, data.size(), out.data(), &out_pos,
                                           out.size());
    if (r != LZMA_OK || in_pos != data.size()) return std::nullopt;
    out.resize(out_pos);
    return out;
}

// ---- child processes

// Runs `body` in a forked child whose address space is limited to what it uses now plus `headroom`
// bytes, and returns the child's exit code (body's result), or -signal when it died of a signal. A
// decoder that trusted a hostile size would fail to allocate (or be killed) there instead of succeeding.
inline int run_limited(std::uint64_t headroom, const std::function<int()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) {
        std::uint64_t vm_kib = 0;
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmSize:", 0) == 0) vm_kib = std::stoull(line.substr(7));
        rlimit lim{};
        lim.rlim_cur = lim.rlim_max = vm_kib * 1024 + headroom;
        ::setrlimit(RLIMIT_AS, &lim);
        int code = 99;
        try {
            code = body();
        } catch (...) {
            code = 98;
        }
        std::fflush(nullptr);
        ::_exit(code);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    if (WIFSIGNALED(st)) return -WTERMSIG(st);
    return WEXITSTATUS(st);
}

// Runs `body` in a forked child as user and group 65534 (nobody); same return convention.
inline int run_unprivileged(const std::function<int()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(97);
        int code = 99;
        try {
            code = body();
        } catch (...) {
            code = 98;
        }
        ::_exit(code);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    if (WIFSIGNALED(st)) return -WTERMSIG(st);
    return WEXITSTATUS(st);
}

}  // namespace pbzx_test

#include <ctime>

#include "pbzx/format.hpp"

namespace pbzx_test {

// One line of `cpio -itv -n` or `bsdtar -tvf`, reduced to what both tools and our listing share.
struct ListedLine {
    std::string mode;  // "-rwsr-xr-x"
    std::string uid, gid, size;
    std::string date;  // "Jan 1 2000" (month, day, year or time)
    std::string path;
    std::string link;  // symbolic-link target ("-> x"); bsdtar's "link to x" for hard links is dropped
    bool operator==(const ListedLine&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const ListedLine& l) {
    return os << l.mode << " " << l.uid << ":" << l.gid << " " << l.size << " [" << l.date << "] " << l.path
              << (l.link.empty() ? "" : " -> " + l.link);
}

inline std::vector<ListedLine> parse_tool_listing(const std::string& out) {
    std::vector<ListedLine> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        std::istringstream f(line);
        ListedLine l;
        std::string nlink, mon, day, year;
        if (!(f >> l.mode >> nlink >> l.uid >> l.gid >> l.size >> mon >> day >> year)) continue;
        l.date = mon + " " + day + " " + year;
        std::string rest;
        std::getline(f, rest);
        rest.erase(0, rest.find_first_not_of(' '));
        if (auto arrow = rest.find(" -> "); l.mode[0] == 'l' && arrow != std::string::npos) {
            l.link = rest.substr(arrow + 4);
            rest.resize(arrow);
        } else if (auto hard = rest.find(" link to "); hard != std::string::npos) {
            rest.resize(hard);
        }
        l.path = rest;
        lines.push_back(l);
    }
    return lines;
}

inline std::string mode_string(std::uint32_t mode) {
    std::string s = "?---------";
    switch (mode & 0xF000) {
        case 0x4000: s[0] = 'd'; break;
        case 0x8000: s[0] = '-'; break;
        case 0xA000: s[0] = 'l'; break;
        case 0x2000: s[0] = 'c'; break;
        case 0x6000: s[0] = 'b'; break;
        case 0x1000: s[0] = 'p'; break;
        case 0xC000: s[0] = 's'; break;
    }
    const char* rwx = "rwxrwxrwx";
    for (int i = 0; i < 9; ++i)
        if (mode & (0400 >> i)) s[1 + i] = rwx[i];
    auto special = [&](int pos, std::uint32_t bit, char on_x, char no_x) {
        if (mode & bit) s[pos] = s[pos] == 'x' ? on_x : no_x;
    };
    special(3, 04000, 's', 'S');
    special(6, 02000, 's', 'S');
    special(9, 01000, 't', 'T');
    return s;
}

// Our listing in the tools' terms (times in UTC, the year shown for anything older than six months).
inline std::vector<ListedLine> as_listed(const std::vector<pbzx::FileEntry>& entries) {
    std::vector<ListedLine> out;
    const std::time_t now = std::time(nullptr);
    for (const auto& e : entries) {
        std::time_t t = e.mtime;
        std::tm tm{};
        ::gmtime_r(&t, &tm);
        char mon[8], last[8];
        std::strftime(mon, sizeof mon, "%b", &tm);
        bool recent = now - t < 183 * 24 * 3600 && t <= now;
        std::strftime(last, sizeof last, recent ? "%H:%M" : "%Y", &tm);
        out.push_back({mode_string(e.mode), std::to_string(e.uid), std::to_string(e.gid), std::to_string(e.size),
                       fmt::format("{} {} {}", mon, tm.tm_mday, last), e.path, e.link_target.value_or("")});
    }
    return out;
}

}  // namespace pbzx_test
