#pragma once
// Writing the regular files of an extraction on the process-wide pool.
//
// An extractor goes through its entries in their order (walk order, archive order) on the calling
// thread: it checks each path, creates the directories, and hands every regular file to a FileBatch.
// The batch reserves the file's place at once (its parent directories created and held open by
// descriptor, so the checks of ExtractRoot apply unchanged) and creates and writes the file later, on
// the pool, together with the other files of its batch. A batch holds a bounded number of files, and
// each file's data goes to disk in pieces (a stream through its sink, bytes held in memory in 1 MiB
// writes), so memory and open descriptors stay bounded whatever the archive's size.
//
// Whatever fails, the failure reported is the first in entry order, and the disk is left as a
// sequential extraction stopping there would leave it: a batch's files are kept in entry order up to its
// first failure, and the files after it are removed. The extractor reports an error of its own (a bad
// path, a directory it could not create) through `first_error`, so that a file before it that failed
// on the pool is the one reported.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/file_util.hpp"
#include "common/io_error.hpp"
#include "common/pool.hpp"
#include "common/safe_extract.hpp"

namespace common {

namespace detail {

// A path's place in a batch, as a hash of its components without "" and "." pieces (a/./b and a//b are
// the place a/b is). Two places that collide only make the batch be written earlier than needed.
std::uint64_t place_hash(std::string_view rel);
// True when `rel` or one of the folders on its way is among `places`. Linear in the length of `rel`,
// however deep it is.
bool passes_through(std::string_view rel, const std::unordered_set<std::uint64_t>& places);
// Batch limits for the pool's size.
std::size_t batch_files();
std::uint64_t batch_bytes();

}  // namespace detail

template <class E>
class FileBatch {
public:
    // Writes one file's data into the open descriptor, from any thread, and returns the bytes written.
    using Stream = std::function<std::expected<std::uint64_t, E>(int fd)>;
    using Lift = std::function<E(const ExtractError&)>;

    FileBatch(ExtractRoot& root, Lift lift)
        : root_(root), lift_(std::move(lift)), max_files_(detail::batch_files()), max_bytes_(detail::batch_bytes()) {}
    FileBatch(const FileBatch&) = delete;
    FileBatch& operator=(const FileBatch&) = delete;

    // Call before creating anything at `rel` outside the batch (a directory, a file's parent folders):
    // when a queued file lies at `rel` or on its way, the queue is written first, so that the two meet
    // on disk in entry order.
    std::expected<void, E> before_touching(std::string_view rel) {
        if (!queued_places_.empty() && detail::passes_through(rel, queued_places_)) return flush();
        return {};
    }

    // A file whose data `stream` writes; `size_hint` (the size the entry declares) only balances batches.
    std::expected<void, E> add_stream(std::string_view rel, std::uint64_t size_hint, Stream stream,
                                      std::optional<std::uint32_t> permissions = std::nullopt) {
        return add(rel, Job{{}, std::move(stream), {}, permissions, true, size_hint});
    }

    // A file of bytes that stay alive until the batch is written (an archive held in memory).
    // `counts_as_file` false: the bytes are counted but not the file (a hard link written again).
    std::expected<void, E> add_bytes(std::string_view rel, std::span<const std::uint8_t> data,
                                     std::optional<std::uint32_t> permissions = std::nullopt,
                                     bool counts_as_file = true) {
        return add(rel, Job{{}, {}, data, permissions, counts_as_file, data.size()});
    }

    // Writes every queued file. Call it once the entries are done.
    std::expected<void, E> flush() {
        if (jobs_.empty()) return {};
        std::vector<Job> jobs = std::move(jobs_);
        jobs_.clear();
        queued_places_.clear();
        queued_bytes_ = 0;
        return write(jobs);
    }

    // `later` (a failure of the extractor's own, at an entry after everything queued), unless a queued
    // file fails first.
    E first_error(E later) {
        if (auto r = flush(); !r) return std::move(r.error());
        return later;
    }

    std::uint64_t files() const { return files_; }
    std::uint64_t bytes() const { return bytes_; }

private:
    struct Job {
        ReservedFile place;
        Stream stream;
        std::span<const std::uint8_t> data;
        std::optional<std::uint32_t> permissions;
        bool counts_as_file;
        std::uint64_t size;
    };

    std::expected<void, E> add(std::string_view rel, Job job) {
        // The same place twice, or a file below a queued file: the earlier write must land first.
        if (auto r = before_touching(rel); !r) return r;
        auto place = root_.reserve_file(rel);
        if (!place) return std::unexpected(first_error(lift_(place.error())));
        job.place = std::move(*place);
        queued_places_.insert(detail::place_hash(rel));
        // Sizes come from the archive: a sum past 2^64 saturates (the batch is then written at once).
        queued_bytes_ = job.size > UINT64_MAX - queued_bytes_ ? UINT64_MAX : queued_bytes_ + job.size;
        jobs_.push_back(std::move(job));
        if (jobs_.size() >= max_files_ || queued_bytes_ >= max_bytes_) return flush();
        return {};
    }

    std::expected<void, E> write(std::vector<Job>& jobs) {
        struct Outcome {
            std::optional<PendingFile> file;
            std::optional<E> error;
            std::uint64_t written = 0;
        };
        std::vector<Outcome> out(jobs.size());
        const auto failed = [&](std::size_t i, const ExtractError& e) { out[i].error.emplace(lift_(e)); };
        const auto io_failed = [&](std::size_t i, IoError e) {
            failed(i, ExtractError{ExtractError::Kind::Io, jobs[i].place.rel(), std::move(e)});
        };

        // A file is one task, however large: buffered writes to one file take its inode's lock, so
        // pieces of it written by several threads would only wait for each other. Data is written in
        // 1 MiB pieces (streams through their sink), so no task holds a file whole.
        parallel_for_each_index(jobs.size(), [&](std::size_t i) {
            Job& job = jobs[i];
            auto file = job.place.create();
            if (!file) return failed(i, file.error());
            if (job.stream) {
                auto written = job.stream(file->fd());
                if (!written) return void(out[i].error.emplace(std::move(written.error())));
                out[i].written = *written;
            } else {
                if (auto w = write_all(file->fd(), job.data); !w) return io_failed(i, w.error());
                out[i].written = job.data.size();
            }
            out[i].file.emplace(std::move(*file));
        });

        // In entry order: permissions after the data (writing clears setuid and setgid), then keep.
        // From the first failure on, files are dropped, which removes them.
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            if (out[i].error) return std::unexpected(std::move(*out[i].error));
            if (jobs[i].permissions) {
                if (auto p = set_permissions(out[i].file->descriptor(), *jobs[i].permissions); !p) {
                    ExtractError e = p.error();
                    e.path = jobs[i].place.rel();
                    return std::unexpected(lift_(e));
                }
            }
            if (auto k = out[i].file->keep(); !k) return std::unexpected(lift_(k.error()));
            files_ += jobs[i].counts_as_file ? 1 : 0;
            bytes_ += out[i].written;
        }
        return {};
    }

    ExtractRoot& root_;
    Lift lift_;
    std::size_t max_files_;
    std::uint64_t max_bytes_;
    std::vector<Job> jobs_;
    std::unordered_set<std::uint64_t> queued_places_;
    std::uint64_t queued_bytes_ = 0;
    std::uint64_t files_ = 0;
    std::uint64_t bytes_ = 0;
};

}  // namespace common
