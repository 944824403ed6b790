#pragma once
// The one loop that writes the entries of an archive or a volume below a destination directory.
//
// A reader only says what each entry is (entries.hpp), in its own order; the loop does the rest the same
// way for every format. It selects the entries at and below the base and strips the base from their
// paths (a base naming a file extracts that file under its own name), checks each path in the format's
// words, creates directories, counts symbolic links, leaves special files out, and writes each file on
// the pool through a FileBatch, zero blocks as holes. The names of one file (one link key) become hard
// links to the first name written, within what is extracted; names whose data comes later wait for it,
// so that no name ever holds less than its file's data and a file whose data is refused touches none of
// its names. Data written again from data already written (copies where a link is refused, stored bytes
// named twice, what a reader charges) is bounded by the repeat budget of the input's size. Files are
// kept in entry order; a failure is reported once, as the first in entry order, and leaves the disk as a
// sequential extraction stopping there would (file_batch.hpp): what was written before it stays.
//
// A format supplies its error type and its words:
//   using Error = ...;
//   static Error refused(const ExtractError&);     a path refused below the destination (any kind but Io)
//   static Error io(IoError);                      a failed write or the budget's refusal, already named
//   static Error naming(Error, std::string_view);  a reader's failure, naming its entry (once)
//   static std::expected<std::string, Error> sanitize(std::string_view relative);
//                                                  the plain names of a relative path, or its refusal
// TextErrors gives the second and third to an error type with io(IoError) and a `text`.

#include <algorithm>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/extract/entries.hpp"
#include "common/extract/file_batch.hpp"
#include "common/extract/repeat_budget.hpp"
#include "common/extract_stats.hpp"
#include "common/safe_extract.hpp"
#include "common/sink.hpp"

namespace common::extract {

// The entries an extraction takes: all of them, or those at a base and below it. Paths and base are in
// the reader's terms (entries.hpp); matching is byte for byte, a whole component at a time.
class Selection {
public:
    // Every entry with a path (an empty path names the archive's own root).
    static Selection everything() { return Selection({}, true); }
    // `base` and everything below it; `base` has no leading or trailing '/'.
    static Selection below(std::string base) { return Selection(std::move(base), false); }

    bool matches(std::string_view path) const;
    // The path below the destination: the path itself, or what follows the base and its separator.
    std::string relative(std::string_view path) const;

private:
    Selection(std::string base, bool everything) : base_(std::move(base)), everything_(everything) {}
    std::string base_;
    bool everything_;
};

template <class E>
struct Options {
    Selection selection = Selection::everything();
    // The size of what the caller handed over (the file it opened, the bytes it gave), never a size
    // decoded from it: the repeat budget's measure.
    std::uint64_t input_size = 0;
    // Zero blocks of streamed data become holes in blocks of this size.
    std::size_t hole_block = 4096;
    // Symbolic links and special files still get their parent folders, as a listing of them suggests.
    bool parents_of_unwritten = false;
    // Set: the destination is made only once an entry matches, and an input where none does is this
    // error (a volume's walk is known whole before anything is written).
    std::function<E()> nothing_matched;
    // Set: two entries that reach one destination path are this error (a volume cannot hold them);
    // unset, the later entry replaces the earlier one, as an archive listing a name twice means.
    std::function<E(std::string_view relative, std::string_view label)> repeated_path;
};

// `text` with the entry it is about named in front, unless it names the entry already: a reader's
// failure while an entry is extracted ("fork data ends early") says which entry it was, once.
std::string naming_entry(std::string_view entry, std::string text);

std::string_view last_component(std::string_view path);
std::string_view parent_of(std::string_view path);

template <class E>
struct TextErrors {
    static E io(IoError e) { return E::io(std::move(e)); }
    static E naming(E e, std::string_view entry) {
        e.text = naming_entry(entry, std::move(e.text));
        return e;
    }
};

struct LinkKeyHash {
    std::size_t operator()(const LinkKey& key) const noexcept;
};

template <class Format>
class Extraction {
public:
    using Error = typename Format::Error;
    using Result = std::expected<ExtractStats, Error>;

    Extraction(std::string dest, Options<Error> options)
        : dest_(std::move(dest)), options_(std::move(options)), budget_(options_.input_size) {}
    Extraction(const Extraction&) = delete;
    Extraction& operator=(const Extraction&) = delete;

    // Takes the entries `next()` gives (std::expected<std::optional<Entry<Error>>, Error>: the next
    // entry, none at the end) and writes them. An entry's views must hold until the next call; its data
    // until the extraction returns.
    template <class Next>
    Result run(Next&& next) {
        if (!options_.nothing_matched)
            if (auto opened = open(); !opened) return std::unexpected(std::move(opened.error()));
        for (;;) {
            auto entry = next();
            if (!entry) return std::unexpected(fail(std::move(entry.error())));
            if (!*entry) break;
            if (auto added = add(**entry); !added) return std::unexpected(std::move(added.error()));
        }
        if (!batch_) return std::unexpected(options_.nothing_matched());
        // Groups whose data never came: their names are empty files.
        for (Group* group : waiting_)
            if (auto placed = place_waiting(*group); !placed) return std::unexpected(std::move(placed.error()));
        if (auto flushed = batch_->flush(); !flushed) return std::unexpected(std::move(flushed.error()));
        stats_.files = batch_->files();
        stats_.bytes = batch_->bytes();
        return stats_;
    }

private:
    using Batch = FileBatch<Error>;
    using Void = std::expected<void, Error>;

    // A name waiting for its file's data.
    struct Waiting {
        std::string relative;
        std::string label;
        std::optional<std::uint32_t> permissions;
    };
    struct Group {
        std::uint32_t seen = 0;                       // names met, inside the selection or not
        std::optional<typename Batch::EntryId> file;  // the first name written, which later names link to
        std::optional<Data<Error>> data;              // the file's data, from whichever name brought it
        std::vector<Waiting> waiting;
        std::uint32_t names = 0;
        bool complete() const { return names > 0 && seen >= names; }
    };

    // A failure below the destination: the system's, or a path refused there.
    static Error lift(const ExtractError& e) {
        if (e.kind == ExtractError::Kind::Io) return Format::io(IoError{e.message()});
        return Format::refused(e);
    }

    Void open() {
        auto root = ExtractRoot::open(dest_);
        if (!root) return std::unexpected(lift(root.error()));
        root_.emplace(std::move(*root));
        batch_.emplace(*root_, &Extraction::lift);
        return {};
    }

    // A failure of the loop's own, unless a file queued before it failed first.
    Error fail(Error later) { return batch_ ? batch_->first_error(std::move(later)) : std::move(later); }

    static std::string_view label_of(const Entry<Error>& e) { return e.label.empty() ? e.path : e.label; }

    Void add(const Entry<Error>& e) {
        Group* group = nullptr;
        if (e.link && e.kind == EntryKind::File) {
            group = &groups_[e.link->key];
            ++group->seen;
            group->names = e.link->names;
        }
        if (!options_.selection.matches(e.path)) return group ? outside(*group, e) : Void{};
        if (!batch_)
            if (auto opened = open(); !opened) return opened;

        std::string relative = options_.selection.relative(e.path);
        // A base naming a file extracts that file into the destination under its own name.
        if (relative.empty() && e.kind == EntryKind::File)
            relative = std::string(e.name.empty() ? last_component(e.path) : e.name);
        if (!relative.empty()) {
            auto clean = Format::sanitize(relative);
            if (!clean) return std::unexpected(fail(std::move(clean.error())));
            relative = std::move(*clean);
        }
        if (relative.empty()) {
            // The base itself: the destination stands for it, and a base directory counts.
            if (e.kind == EntryKind::Directory) ++stats_.dirs;
            return {};
        }
        if (options_.repeated_path && !paths_.insert(relative).second)
            return std::unexpected(fail(options_.repeated_path(relative, label_of(e))));

        switch (e.kind) {
            case EntryKind::Directory:
                if (auto made = batch_->create_directories(relative); !made) return made;
                ++stats_.dirs;
                return {};
            case EntryKind::Symlink:
            case EntryKind::Special:
                if (options_.parents_of_unwritten)
                    if (auto made = batch_->create_directories(parent_of(relative)); !made) return made;
                if (e.kind == EntryKind::Symlink) ++stats_.symlinks_skipped;
                return {};
            case EntryKind::File: break;
        }
        if (!group) return written(write_new(relative, e, false));
        return add_name(*group, relative, e);
    }

    // A name of a file with several names, inside the selection.
    Void add_name(Group& group, const std::string& relative, const Entry<Error>& e) {
        const bool carries_data = !e.link->data_elsewhere;
        if (group.file) {
            // odc stores the data with every name: a name holding other bytes is a file of its own.
            const bool differs = carries_data && group.data && !e.data.stream && !group.data->stream &&
                                 !std::ranges::equal(e.data.bytes, group.data->bytes);
            if (differs) return written(write_new(relative, e, false));
            return batch_->add_link(relative, *group.file, copy_of(carries_data ? e.data : *group.data, relative, e),
                                    e.permissions);
        }
        if (carries_data) {
            auto file = write_new(relative, e, true);
            if (!file) return std::unexpected(std::move(file.error()));
            group.file = *file;
            group.data = e.data;
            return place_waiting(group);
        }
        group.waiting.push_back(Waiting{relative, std::string(label_of(e)), e.permissions});
        if (group.waiting.size() == 1) waiting_.push_back(&group);
        if (group.data || group.complete()) return place_waiting(group);
        return {};
    }

    // A name outside the selection still brings its file's data to the names inside it.
    Void outside(Group& group, const Entry<Error>& e) {
        if (!e.link->data_elsewhere && !group.data) {
            group.data = e.data;
            return place_waiting(group);
        }
        if (group.complete()) return place_waiting(group);
        return {};
    }

    // The names that waited for `group`'s data, placed now: the first written with it (or empty, when
    // the file has no data), the others linked to it.
    Void place_waiting(Group& group) {
        if (group.waiting.empty()) return {};
        if (!group.data) group.data.emplace();
        std::vector<Waiting> waiting = std::exchange(group.waiting, {});
        for (Waiting& name : waiting) {
            if (!group.file) {
                auto file = batch_->add_stream(name.relative, writer(*group.data, name.relative, name.label, false),
                                               name.permissions, true);
                if (!file) return std::unexpected(std::move(file.error()));
                group.file = *file;
                continue;
            }
            typename Batch::Stream copy = writer(*group.data, name.relative, name.label, true);
            if (auto linked = batch_->add_link(name.relative, *group.file, std::move(copy), name.permissions); !linked)
                return linked;
        }
        return {};
    }

    // A file whose data `e` carries, written as new data.
    std::expected<typename Batch::EntryId, Error> write_new(const std::string& relative, const Entry<Error>& e,
                                                            bool linkable) {
        // Stored bytes named a second time are charged whole and in entry order, so the entry that
        // passes the budget is the same whatever the pool's timing.
        if (e.stored && e.stored->length > 0 && !written_ranges_.insert(*e.stored).second && !budget_.spend(e.size))
            return std::unexpected(fail(Format::io(budget_.refusal(relative))));
        if (!e.data.stream) return batch_->add_bytes(relative, e.data.bytes, e.permissions, linkable);
        return batch_->add_stream(relative, writer(e.data, relative, std::string(label_of(e)), false), e.permissions,
                                  linkable);
    }

    static Void written(const std::expected<typename Batch::EntryId, Error>& file) {
        if (!file) return std::unexpected(file.error());
        return {};
    }

    typename Batch::Stream copy_of(const Data<Error>& data, const std::string& relative, const Entry<Error>& e) {
        return writer(data, relative, std::string(label_of(e)), true);
    }

    // Writes `data` into a new file, zero blocks as holes; a copy (in place of a refused link) is charged
    // to the budget byte for byte. The failure names the entry once: a reader's by its label, a write's
    // or the budget's by the destination path.
    typename Batch::Stream writer(Data<Error> data, std::string relative, std::string label, bool copy) {
        return [this, data = std::move(data), relative = std::move(relative), label = std::move(label),
                copy](int fd) -> std::expected<std::uint64_t, Error> {
            FdSink file(fd, data.stream ? FdSink::Buffering::Pieces : FdSink::Buffering::None);
            SparseSink sparse(file, options_.hole_block);
            BudgetSink budgeted(sparse, budget_, relative);
            Sink& out = copy ? static_cast<Sink&>(budgeted) : sparse;
            std::expected<std::uint64_t, Error> written = data.bytes.size();
            if (data.stream) {
                written = data.stream(out, copy ? nullptr : &budgeted);
            } else if (auto w = out.write(data.bytes); !w) {
                if (budgeted.exceeded()) return std::unexpected(Format::io(budgeted.refusal()));
                return std::unexpected(Format::io(IoError{naming_entry(relative, std::move(w.error().message))}));
            }
            // The failure is the budget's, whatever the reader made of the refused write.
            if (budgeted.exceeded()) return std::unexpected(Format::io(budgeted.refusal()));
            if (!written) return std::unexpected(Format::naming(std::move(written.error()), label));
            if (auto flushed = out.flush(); !flushed)
                return std::unexpected(Format::io(IoError{naming_entry(relative, std::move(flushed.error().message))}));
            return *written;
        };
    }

    std::string dest_;
    Options<Error> options_;
    ExtractStats stats_;
    std::unordered_map<LinkKey, Group, LinkKeyHash> groups_;  // node-based: `waiting_` points into it
    std::vector<Group*> waiting_;  // groups with names waiting, in the order the first one came
    std::set<StoredRange> written_ranges_;
    std::unordered_set<std::string> paths_;
    RepeatBudget budget_;  // before the batch: its tasks charge it until the batch is gone
    std::optional<ExtractRoot> root_;
    std::optional<Batch> batch_;  // last: destroyed first, waiting for the files on the pool
};

}  // namespace common::extract
