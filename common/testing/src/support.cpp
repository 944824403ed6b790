/*
 * Test helpers for fixture paths, self-removing scratch folders, PATH lookup and running reference
 * tools. Tools run through posix_spawnp with stdin and stderr on /dev/null, and stdout goes to a
 * file, a string or nowhere. run_tool and run_shell wrap one spawn routine, and load_image
 * combines PATH lookup, run_tool and a TempDir to gunzip a fixture.
 */
#include "morv_testing/support.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

// Passed to posix_spawnp so each tool inherits the test's environment.
extern char** environ;

namespace morvtest {

namespace {

std::optional<fs::path> existing_dir(fs::path p) {
    std::error_code ec;
    // The error_code overload turns a missing or unreadable path into none instead of throwing.
    if (fs::is_directory(p, ec)) return p;
    return std::nullopt;
}

// Either a file that receives the tool's stdout, or a string that collects it, or neither (/dev/null).
int spawn_and_wait(const std::vector<std::string>& argv, const fs::path* stdout_path, std::string* captured) {
    if (argv.empty()) return -1;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    // Close-on-exec, so that no other child started meanwhile keeps the write end open and stalls the read.
    int pipefd[2] = {-1, -1};
    if (captured && ::pipe2(pipefd, O_CLOEXEC) != 0) return -1;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (captured) {
        // dup2 gives the child a stdout without close-on-exec, while both pipe ends themselves
        // close at exec.
        posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
    } else {
        const std::string out = stdout_path ? stdout_path->string() : "/dev/null";
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // glibc reports a program that cannot be executed here, not as an exit status of the child.
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);

    if (captured) {
        ::close(pipefd[1]);
        captured->clear();
        if (rc == 0) {
            // The pipe is drained before waitpid, so a child with a lot of output cannot block on
            // a full pipe.
            char buf[65536];
            for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;)
                captured->append(buf, static_cast<std::size_t>(n));
        }
        ::close(pipefd[0]);
    }
    if (rc != 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) < 0) return -1;
    // A child killed by a signal reports -1, the same as one that never started.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

fs::path fixtures_path(std::string_view sub) { return fs::path(MORV_FIXTURES_DIR) / sub; }

std::optional<fs::path> fixtures_dir(std::string_view sub) { return existing_dir(fixtures_path(sub)); }

std::optional<fs::path> data_dir() { return existing_dir(fs::path(MORV_DATA_DIR)); }

TempDir::TempDir() {
    std::string templ = (fs::temp_directory_path() / "morv-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place and creates the folder with mode 0700. A failure
    // throws, so no TempDir exists without its folder.
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

TempDir::~TempDir() {
    std::error_code ec;
    // remove_all needs write and search permission on every folder; tests make read-only ones. Each folder
    // is listed before it is entered, so giving it back its bits first lets the walk go on below it.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (!it->is_symlink(ec) && it->is_directory(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

// An empty sub returns the folder itself, since appending an empty path would add a trailing
// separator.
std::string TempDir::str(std::string_view sub) const { return sub.empty() ? path_.string() : (path_ / sub).string(); }

bool have_tool(const std::string& tool) {
    const char* path = std::getenv("PATH");
    // An unset PATH falls back to /usr/bin:/bin; empty entries are skipped.
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && ::access((fs::path(dir) / tool).c_str(), X_OK) == 0) return true;
    return false;
}

int run_tool(const std::vector<std::string>& argv, const fs::path& stdout_path) {
    return spawn_and_wait(argv, &stdout_path, nullptr);
}

int run_tool(const std::vector<std::string>& argv, std::string* out) { return spawn_and_wait(argv, nullptr, out); }

CommandResult run_shell(const std::string& command) {
    CommandResult r;
    r.status = run_tool({"/bin/sh", "-c", command}, &r.out);
    return r;
}

std::string shell_quote(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        // Each quote closes the word, adds an escaped quote and reopens it, so it's becomes
        // 'it'\''s'.
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

Bytes read_whole_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::string read_text_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_whole_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void write_whole_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::optional<Bytes> cut_apple_hfs_partition(const Bytes& iso) {
    auto be32 = [&](std::size_t at) {
        return (std::uint32_t{iso[at]} << 24) | (std::uint32_t{iso[at + 1]} << 16) | (std::uint32_t{iso[at + 2]} << 8) |
               iso[at + 3];
    };
    // Entries sit in blocks 1 to 15, and the scan stops at the first entry without the PM
    // signature. Each entry must lie wholly inside the image.
    for (std::size_t i = 1; i < 16 && (i + 1) * 512 <= iso.size(); ++i) {
        const std::size_t e = i * 512;
        if (iso[e] != 'P' || iso[e + 1] != 'M') break;
        // Start and count are big-endian block numbers at offsets 8 and 12, widened to 64 bits so
        // (start + count) * 512 cannot wrap. Start 64 and count 100 cut bytes 32768 to 83968. The
        // 32-byte type at offset 48 ends at its first NUL.
        const std::uint64_t start = be32(e + 8), count = be32(e + 12);
        std::string type(reinterpret_cast<const char*>(&iso[e + 48]), 32);
        type = type.substr(0, type.find('\0'));
        if (type == "Apple_HFS" && (start + count) * 512 <= iso.size())
            return Bytes(iso.begin() + static_cast<std::ptrdiff_t>(start * 512),
                         iso.begin() + static_cast<std::ptrdiff_t>((start + count) * 512));
    }
    return std::nullopt;
}

std::string text_of(std::span<const std::uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

std::optional<Bytes> load_image(const fs::path& path) {
    // A plain file is read as is; one that cannot be read gives empty bytes, not none.
    if (path.extension() != ".gz") return read_whole_file(path);
    if (!have_tool("gunzip")) return std::nullopt;
    TempDir tmp;
    const fs::path out = tmp.path() / "image";
    // gunzip writes into the scratch folder, which is removed with its output when tmp goes out of
    // scope after the read.
    if (run_tool({"gunzip", "-c", path.string()}, out) != 0) return std::nullopt;
    return read_whole_file(out);
}

}  // namespace morvtest
