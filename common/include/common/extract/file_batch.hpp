#pragma once
// Writing the regular files of an extraction on the process-wide pool.
//
// The extraction goes through its entries in their order (walk order, archive order) on the calling
// thread: it checks each path, creates the directories, and hands every regular file to a FileBatch.
// The batch reserves the file's place at once (its parent directories created and held open by
// descriptor, so the checks of ExtractRoot apply unchanged) and hands the file to the pool, which
// creates and writes it while the extraction goes on with the next entries. The files are kept (their
// permissions set, their descriptors closed) in entry order, the oldest first, once a bounded window of
// queued files is full; each file's data goes to disk in pieces (a stream through its sink, bytes held in
// memory in 64 KiB writes, their zero blocks as holes), so memory and open descriptors stay bounded
// whatever the archive's size.
//
// Whatever fails, the failure reported is the first in entry order, and the disk is left as a
// sequential extraction stopping there would leave it: files are kept in entry order up to the first
// failure, and the queued files after it are dropped. A file is anonymous until kept (safe_extract.hpp),
// except that one whose name is still free takes it on the pool; dropping takes that name back while it
// names the same inode, so nothing that was at a name before is touched. The directories this call made
// for entries after the failure are removed again when they are still the directories it made and
// still empty. The extraction creates its directories through the batch for that reason, and reports an
// error of its own (a bad path) through `first_error`, so that a file before it that failed on the pool
// is the one reported.
//
// A hard link is an entry of the batch too: at its turn the place is made a link to a file kept
// earlier in this call (checked to be the inode that was written), or, where the system refuses the
// link, a copy written by the extraction's own stream.

#include <cerrno>
#include <cstdint>
#include <deque>
#include <unordered_map>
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
// Writes `data` into a fresh file, its whole zero blocks as holes.
std::expected<void, IoError> write_sparse(int fd, std::span<const std::uint8_t> data);

}  // namespace detail

template <class E>
class FileBatch {
public:
    // Writes one file's data into the open descriptor, from any thread, and returns the bytes written.
    using Stream = std::function<std::expected<std::uint64_t, E>(int fd)>;
    using Lift = std::function<E(const ExtractError&)>;
    // An entry's place in the batch, in entry order; a file's id names it as the target of later links.
    using EntryId = std::uint64_t;

    FileBatch(ExtractRoot& root, Lift lift) : root_(root), lift_(std::move(lift)), max_files_(detail::batch_files()) {}
    FileBatch(const FileBatch&) = delete;
    FileBatch& operator=(const FileBatch&) = delete;
    // Files not yet kept (an extraction that returns early) are waited for and dropped.
    ~FileBatch() { abandon(window_.empty() ? next_id_ : window_.front()->id); }

    // Call before creating anything at `rel` outside the batch: when a queued file lies at `rel` or on
    // its way, the queue is written first, so that the two meet on disk in entry order.
    std::expected<void, E> before_touching(std::string_view rel) {
        if (!queued_places_.empty() && detail::passes_through(rel, queued_places_)) return flush();
        return {};
    }

    // Creates every missing directory of `rel` (a directory entry, or the folders of an entry that is not
    // written), as an entry of its own.
    std::expected<void, E> create_directories(std::string_view rel) {
        if (auto r = before_touching(rel); !r) return r;
        const EntryId id = next_id_++;
        auto made = root_.create_directories(rel);
        if (auto n = note_created(id); !n) return n;
        if (!made) return std::unexpected(first_error(lift_(made.error())));
        return {};
    }

    // A file whose data `stream` writes. `linkable`: later links may name it.
    std::expected<EntryId, E> add_stream(std::string_view rel, Stream stream,
                                         std::optional<std::uint32_t> permissions = std::nullopt,
                                         bool linkable = false) {
        Job job;
        job.stream = std::move(stream);
        job.permissions = permissions;
        job.linkable = linkable;
        return add(rel, std::move(job));
    }

    // A file of bytes that stay alive until the batch is written (an archive held in memory).
    std::expected<EntryId, E> add_bytes(std::string_view rel, std::span<const std::uint8_t> data,
                                        std::optional<std::uint32_t> permissions = std::nullopt,
                                        bool linkable = false) {
        Job job;
        job.data = data;
        job.permissions = permissions;
        job.linkable = linkable;
        return add(rel, std::move(job));
    }

    // `rel` as a hard link to the linkable file `target` added earlier; `copy` writes the data instead
    // where the link is refused (its bytes are then counted; a link writes none).
    std::expected<void, E> add_link(std::string_view rel, EntryId target, Stream copy,
                                    std::optional<std::uint32_t> permissions) {
        Job job;
        job.link_target = target;
        job.stream = std::move(copy);
        job.permissions = permissions;
        auto r = add(rel, std::move(job));
        if (!r) return std::unexpected(std::move(r.error()));
        return {};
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
        Stream stream;  // a link's: the copy
        std::span<const std::uint8_t> data;
        std::optional<std::uint32_t> permissions;
        std::optional<EntryId> link_target;
        bool linkable = false;
    };
    // A queued entry and what became of it on the pool. Its address stays put while a task holds it.
    struct Slot {
        Job job;
        EntryId id = 0;
        std::uint64_t place_hash = 0;
        std::optional<PendingFile> file;
        std::optional<E> error;
        std::uint64_t written = 0;
        bool done = false;  // guarded by FileBatch::mutex_
    };
    // A file kept in this call that links may name.
    struct Kept {
        std::string rel;
        FileIdentity identity;
    };
    struct Made {
        EntryId id;
        CreatedDirectory dir;
    };
    // Directories made while files are queued are remembered (each holds its parent open) until no
    // queued file before them can fail; past this many the queue is written first.
    static constexpr std::size_t kMaxMade = 4096;

    std::expected<EntryId, E> add(std::string_view rel, Job job) {
        // The same place twice, or a file below a queued file: the earlier write must land first.
        if (auto r = before_touching(rel); !r) return std::unexpected(std::move(r.error()));
        const EntryId id = next_id_++;
        auto place = root_.reserve_file(rel);
        if (auto n = note_created(id); !n) return std::unexpected(std::move(n.error()));
        if (!place) return std::unexpected(first_error(lift_(place.error())));
        auto slot = std::make_unique<Slot>();
        slot->job = std::move(job);
        slot->job.place = std::move(*place);
        slot->id = id;
        slot->place_hash = detail::place_hash(rel);
        queued_places_.insert(slot->place_hash);
        Slot* s = slot.get();
        const bool link = s->job.link_target.has_value();
        if (link) s->done = true;  // made at its turn, on this thread, once its target is kept
        window_.push_back(std::move(slot));
        if (!link) tasks_.submit([this, s] { run(*s); });
        // The oldest files are kept while the newest are being written: the window moves on without
        // waiting for a whole batch, so one large file holds up nothing but its own place in line.
        while (window_.size() > max_files_)
            if (auto r = retire_oldest(); !r) return std::unexpected(std::move(r.error()));
        return id;
    }

    std::expected<void, E> note_created(EntryId id) {
        std::vector<CreatedDirectory> created = root_.take_created();
        // With nothing queued before it, no failure can take a directory back.
        if (window_.empty()) return {};
        for (CreatedDirectory& d : created) made_.push_back(Made{id, std::move(d)});
        if (made_.size() > kMaxMade) return flush();
        return {};
    }

    // Creates the file and writes its data, on a pool thread or (a refused link's copy) this one.
    // Nothing may escape as an exception.
    void write(Slot& s) {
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
            } else if (auto w = detail::write_sparse(file->fd(), job.data); !w) {
                failed(ExtractError{ExtractError::Kind::Io, job.place.rel(), std::move(w.error())});
            } else {
                s.written = job.data.size();
            }
            // Permissions after the data (writing clears setuid and setgid), then the name where it is
            // free, here on the pool; what stays is done at the file's turn.
            if (!s.error && job.permissions) {
                if (auto p = set_permissions(file->descriptor(), *job.permissions); !p) {
                    ExtractError e = p.error();
                    e.path = job.place.rel();
                    failed(e);
                }
            }
            if (!s.error) {
                if (auto named = file->name_if_free(); !named) failed(named.error());
            }
            if (!s.error) s.file.emplace(std::move(*file));
        } catch (const std::bad_alloc&) {
            failed(ExtractError{ExtractError::Kind::Io, job.place.rel(), os_error(ENOMEM)});
        } catch (...) {
            failed(ExtractError{ExtractError::Kind::Io, job.place.rel(), os_error(EIO)});
        }
    }

    void run(Slot& s) {
        write(s);
        {
            std::lock_guard lock(mutex_);
            s.done = true;
        }
        done_.notify_all();
    }

    // A link at its turn: to the target's inode, or a copy where that is refused.
    std::optional<E> make_link(Slot& s) {
        const auto found = kept_.find(*s.job.link_target);
        if (found != kept_.end()) {
            const Kept& target = found->second;
            // A target that can no longer be reached below the destination is copied instead.
            if (auto where = root_.locate_file(target.rel)) {
                auto linked = s.job.place.link_to(*where->first, where->second, target.identity);
                if (!linked) return lift_(linked.error());
                if (*linked) return std::nullopt;
            }
        }
        write(s);
        if (s.error) return std::move(s.error);
        return std::nullopt;
    }

    // In entry order: keep. From the first failure on, nothing more is kept, and the files after it that
    // were named on the pool are unnamed again as they are dropped.
    std::expected<void, E> retire_oldest() {
        Slot& s = *window_.front();
        {
            std::unique_lock lock(mutex_);
            done_.wait(lock, [&] { return s.done; });
        }
        std::optional<E> error = s.job.link_target ? make_link(s) : std::move(s.error);
        const FileIdentity identity = s.file ? s.file->identity() : FileIdentity{};
        if (!error && s.file) {
            if (auto k = s.file->keep(); !k) error.emplace(lift_(k.error()));
        }
        if (error) {
            abandon(s.id);
            return std::unexpected(std::move(*error));
        }
        if (s.job.linkable) kept_.emplace(s.id, Kept{s.job.place.rel(), identity});
        ++files_;
        bytes_ += s.written;
        queued_places_.erase(s.place_hash);
        window_.pop_front();
        const EntryId oldest = window_.empty() ? next_id_ : window_.front()->id;
        while (!made_.empty() && made_.front().id <= oldest) made_.pop_front();
        return {};
    }

    // After a failure at entry `failed`: waits for the files being written, drops every file not kept
    // and removes, deepest first, the directories made for the entries after it.
    void abandon(EntryId failed) {
        tasks_.wait();
        window_.clear();
        queued_places_.clear();
        for (auto it = made_.rbegin(); it != made_.rend(); ++it)
            if (it->id > failed) remove_if_unchanged(it->dir);
        made_.clear();
    }

    ExtractRoot& root_;
    Lift lift_;
    std::size_t max_files_;
    EntryId next_id_ = 0;
    std::deque<std::unique_ptr<Slot>> window_;
    std::unordered_set<std::uint64_t> queued_places_;
    std::deque<Made> made_;
    std::unordered_map<EntryId, Kept> kept_;
    std::mutex mutex_;
    Condition done_;
    std::uint64_t files_ = 0;
    std::uint64_t bytes_ = 0;
    TaskStream tasks_;  // last: destroyed first, so no task outlives the slots it writes
};

}  // namespace common
