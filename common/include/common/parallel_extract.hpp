#pragma once
// Writing the regular files of an extraction on the process-wide pool.
//
// An extractor goes through its entries in their order (walk order, archive order) on the calling
// thread: it checks each path, creates the directories, and hands every regular file to a FileBatch.
// The batch reserves the file's place at once (its parent directories created and held open by
// descriptor, so the checks of ExtractRoot apply unchanged) and hands the file to the pool, which
// creates and writes it while the extractor goes on with the next entries. The files are kept (their
// permissions set, their descriptors closed) in entry order, the oldest first, once a bounded window of
// queued files is full; each file's data goes to disk in pieces (a stream through its sink, bytes held in
// memory in 64 KiB writes), so memory and open descriptors stay bounded whatever the archive's size.
//
// Whatever fails, the failure reported is the first in entry order, and the disk is left as a
// sequential extraction stopping there would leave it: files are kept in entry order up to the first
// failure, and the queued files after it are removed. The extractor reports an error of its own (a bad
// path, a directory it could not create) through `first_error`, so that a file before it that failed
// on the pool is the one reported.

#include <cerrno>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <new>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/condition.hpp"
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
// Files queued at most at once, for the pool's size.
std::size_t batch_files();

}  // namespace detail

template <class E>
class FileBatch {
public:
    // Writes one file's data into the open descriptor, from any thread, and returns the bytes written.
    using Stream = std::function<std::expected<std::uint64_t, E>(int fd)>;
    using Lift = std::function<E(const ExtractError&)>;

    FileBatch(ExtractRoot& root, Lift lift) : root_(root), lift_(std::move(lift)), max_files_(detail::batch_files()) {}
    FileBatch(const FileBatch&) = delete;
    FileBatch& operator=(const FileBatch&) = delete;
    // Files not yet kept (an extraction that returns early) are waited for and removed.
    ~FileBatch() { abandon(); }

    // Call before creating anything at `rel` outside the batch (a directory, a file's parent folders):
    // when a queued file lies at `rel` or on its way, the queue is written first, so that the two meet
    // on disk in entry order.
    std::expected<void, E> before_touching(std::string_view rel) {
        if (!queued_places_.empty() && detail::passes_through(rel, queued_places_)) return flush();
        return {};
    }

    // A file whose data `stream` writes.
    std::expected<void, E> add_stream(std::string_view rel, Stream stream,
                                      std::optional<std::uint32_t> permissions = std::nullopt) {
        return add(rel, Job{{}, std::move(stream), {}, permissions, true});
    }

    // A file of bytes that stay alive until the batch is written (an archive held in memory).
    // `counts_as_file` false: the bytes are counted but not the file (a hard link written again).
    std::expected<void, E> add_bytes(std::string_view rel, std::span<const std::uint8_t> data,
                                     std::optional<std::uint32_t> permissions = std::nullopt,
                                     bool counts_as_file = true) {
        return add(rel, Job{{}, {}, data, permissions, counts_as_file});
    }

    // Writes every queued file. Call it once the entries are done.
    std::expected<void, E> flush() {
        while (!window_.empty())
            if (auto r = retire_oldest(); !r) return r;
        return {};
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
    };
    // A queued file and what became of it on the pool. Its address stays put while a task holds it.
    struct Slot {
        Job job;
        std::uint64_t place_hash = 0;
        std::optional<PendingFile> file;
        std::optional<E> error;
        std::uint64_t written = 0;
        bool done = false;  // guarded by FileBatch::mutex_
    };

    std::expected<void, E> add(std::string_view rel, Job job) {
        // The same place twice, or a file below a queued file: the earlier write must land first.
        if (auto r = before_touching(rel); !r) return r;
        auto place = root_.reserve_file(rel);
        if (!place) return std::unexpected(first_error(lift_(place.error())));
        auto slot = std::make_unique<Slot>();
        slot->job = std::move(job);
        slot->job.place = std::move(*place);
        slot->place_hash = detail::place_hash(rel);
        queued_places_.insert(slot->place_hash);
        Slot* s = slot.get();
        window_.push_back(std::move(slot));
        tasks_.submit([this, s] { run(*s); });
        // The oldest files are kept while the newest are being written: the window moves on without
        // waiting for a whole batch, so one large file holds up nothing but its own place in line.
        while (window_.size() > max_files_)
            if (auto r = retire_oldest(); !r) return r;
        return {};
    }

    // On a pool thread: create the file and write its data. Nothing may escape as an exception.
    void run(Slot& s) {
        Job& job = s.job;
        const auto failed = [&](const ExtractError& e) { s.error.emplace(lift_(e)); };
        try {
            auto file = job.place.create();
            if (!file) {
                failed(file.error());
            } else if (job.stream) {
                auto written = job.stream(file->fd());
                if (!written) s.error.emplace(std::move(written.error()));
                else s.written = *written;
            } else if (auto w = write_all(file->fd(), job.data); !w) {
                failed(ExtractError{ExtractError::Kind::Io, job.place.rel(), std::move(w.error())});
            } else {
                s.written = job.data.size();
            }
            if (!s.error) s.file.emplace(std::move(*file));
        } catch (const std::bad_alloc&) {
            failed(ExtractError{ExtractError::Kind::Io, job.place.rel(), os_error(ENOMEM)});
        } catch (...) {
            failed(ExtractError{ExtractError::Kind::Io, job.place.rel(), os_error(EIO)});
        }
        {
            std::lock_guard lock(mutex_);
            s.done = true;
        }
        done_.notify_all();
    }

    // In entry order: permissions after the data (writing clears setuid and setgid), then keep. From the
    // first failure on, files are dropped, which removes them.
    std::expected<void, E> retire_oldest() {
        Slot& s = *window_.front();
        {
            std::unique_lock lock(mutex_);
            done_.wait(lock, [&] { return s.done; });
        }
        std::optional<E> error = std::move(s.error);
        if (!error && s.job.permissions) {
            if (auto p = set_permissions(s.file->descriptor(), *s.job.permissions); !p) {
                ExtractError e = p.error();
                e.path = s.job.place.rel();
                error.emplace(lift_(e));
            }
        }
        if (!error) {
            if (auto k = s.file->keep(); !k) error.emplace(lift_(k.error()));
        }
        if (error) {
            abandon();
            return std::unexpected(std::move(*error));
        }
        files_ += s.job.counts_as_file ? 1 : 0;
        bytes_ += s.written;
        queued_places_.erase(s.place_hash);
        window_.pop_front();
        return {};
    }

    // Waits for the files being written and removes every file not kept.
    void abandon() {
        tasks_.wait();
        window_.clear();
        queued_places_.clear();
    }

    ExtractRoot& root_;
    Lift lift_;
    std::size_t max_files_;
    std::deque<std::unique_ptr<Slot>> window_;
    std::unordered_set<std::uint64_t> queued_places_;
    std::mutex mutex_;
    Condition done_;
    std::uint64_t files_ = 0;
    std::uint64_t bytes_ = 0;
    TaskStream tasks_;  // last: destroyed first, so no task outlives the slots it writes
};

}  // namespace common
