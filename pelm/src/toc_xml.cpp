// The table-of-contents document as a stream of start, empty-element and end events, folded into the
// entry list. pugixml builds the tree; walking it in document order gives the events a pull parser
// would report (comments, processing instructions and the document type declaration skipped). A field's
// value is the whole text of its element: its text and CDATA children joined, white space kept, so a
// name is what the writer stored; numbers, types and checksums are read without the white space around
// them.

#include <pugixml.hpp>

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include <fmt/format.h>

#include "pelm/toc.hpp"
#include "common/checked.hpp"
#include "common/utf8.hpp"

namespace pelm::toc {

namespace {

XarError xml_error(std::string_view detail) { return XarError::xml_parse(fmt::format("XML error: {}", detail)); }

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim_xml_space(std::string_view text) {
    while (!text.empty() && is_xml_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_xml_space(text.back())) text.remove_suffix(1);
    return text;
}

// An unsigned decimal number: an optional "+", then digits only, no overflow. Anything else is none.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        if (__builtin_mul_overflow(value, 10u, &value) ||
            __builtin_add_overflow(value, static_cast<unsigned>(c - '0'), &value))
            return std::nullopt;
    }
    return value;
}

// A character reference's code point; none for a malformed one or for a surrogate or a value beyond
// U+10FFFF. U+0000, which XML cannot carry either, comes back as itself, so that a name holding it can
// be told from one that is merely malformed.
std::optional<char32_t> char_reference(std::string_view body) {
    int base = 10;
    if (!body.empty() && body.front() == 'x') base = 16, body.remove_prefix(1);
    if (body.empty()) return std::nullopt;
    std::uint32_t code = 0;
    for (char c : body) {
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return std::nullopt;
        code = code * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(digit);
        if (code > 0x10FFFF) return std::nullopt;
    }
    if (code >= 0xD800 && code <= 0xDFFF) return std::nullopt;
    return static_cast<char32_t>(code);
}

// Expands the five predefined entities and character references. A document type declaration can
// define no further entities here: an unknown reference makes the whole text undecodable.
std::optional<std::string> unescape(std::string_view raw) {
    if (raw.find('&') == std::string_view::npos) return std::string(raw);
    std::string out;
    out.reserve(raw.size());
    while (!raw.empty()) {
        const std::size_t amp = raw.find('&');
        out.append(raw.substr(0, amp));
        if (amp == std::string_view::npos) break;
        raw.remove_prefix(amp + 1);
        const std::size_t semi = raw.find(';');
        if (semi == std::string_view::npos) return std::nullopt;
        const std::string_view name = raw.substr(0, semi);
        raw.remove_prefix(semi + 1);
        if (name == "lt") out.push_back('<');
        else if (name == "gt") out.push_back('>');
        else if (name == "amp") out.push_back('&');
        else if (name == "apos") out.push_back('\'');
        else if (name == "quot") out.push_back('"');
        else if (!name.empty() && name.front() == '#') {
            auto c = char_reference(name.substr(1));
            if (!c) return std::nullopt;
            common::append_utf8(out, *c);
        } else {
            return std::nullopt;
        }
    }
    return out;
}

// The text of an element: its text and CDATA children in document order (comments between them are
// not part of it). `decoded` is none when a text child holds a reference that does not expand.
struct ElementText {
    std::string raw;
    std::optional<std::string> decoded;
    bool usable() const {
        return decoded && common::is_valid_utf8(*decoded) && decoded->find('\0') == std::string::npos;
    }
};

ElementText element_text(const pugi::xml_node& element) {
    ElementText t;
    t.decoded.emplace();
    for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
        const std::string_view value = child.value();
        if (child.type() == pugi::node_cdata) {
            t.raw.append("<![CDATA[").append(value).append("]]>");
            if (t.decoded) t.decoded->append(value);
        } else if (child.type() == pugi::node_pcdata) {
            t.raw.append(value);
            if (!t.decoded) continue;
            if (auto piece = unescape(value)) t.decoded->append(*piece);
            else t.decoded.reset();
        }
    }
    return t;
}

// The entry being read: one per open <file> element.
struct FileBuilder {
    std::uint64_t id = 0;
    std::string name;
    std::string parent_path;
    std::size_t depth = 0;  // element depth of the <file> itself
    std::string type_text;
    std::optional<std::string> encoding;
    std::optional<std::uint64_t> offset, length, size;
    // The first of the data's numbers that is not one: its element and its text as stored.
    std::optional<std::pair<std::string, std::string>> bad_number;
    std::optional<std::string> archived_checksum, extracted_checksum;
    std::optional<std::string> link;  // the `link` attribute of the file's own <type>
    std::vector<std::size_t> children;
    bool in_data = false;
};

class TocBuilder {
public:
    Result<void> start(const pugi::xml_node& element, std::size_t depth) {
        const std::string_view name = element.name();
        if (name == "toc") {
            inside_toc_ = true;
            return {};
        }
        if (name == "file" && inside_toc_) return push(element, depth);
        if (stack_.empty()) return {};
        FileBuilder& top = stack_.back();
        if (name == "data") {
            top.in_data = true;
        } else if (name == "encoding") {
            set_encoding(top, element);
        } else {
            return field(top, name, element, depth);
        }
        return {};
    }

    // <size/> and <name/> are empty texts, as <size></size> and <name></name> are.
    Result<void> empty(const pugi::xml_node& element, std::size_t depth) {
        if (stack_.empty()) return {};
        const std::string_view name = element.name();
        if (name == "encoding") set_encoding(stack_.back(), element);
        else if (name != "file" && name != "data" && name != "toc") return field(stack_.back(), name, element, depth);
        return {};
    }

    Result<void> end(const pugi::xml_node& element) {
        const std::string_view name = element.name();
        if (name == "toc") {
            inside_toc_ = false;
            return {};
        }
        if (stack_.empty()) return {};
        FileBuilder& top = stack_.back();
        if (name == "file") return finish();
        if (name == "data") top.in_data = false;
        return {};
    }

    Result<std::vector<XarFile>> take() {
        stack_.clear();
        for (std::size_t i = 0; i < files_.size(); ++i)
            for (std::size_t child : files_[i].children) files_[child].parent = i;
        if (auto r = resolve_hard_links(); !r) return std::unexpected(std::move(r.error()));
        if (auto r = check_heap_ranges(); !r) return std::unexpected(std::move(r.error()));
        return std::move(files_);
    }

private:
    Result<void> field(FileBuilder& top, std::string_view name, const pugi::xml_node& element, std::size_t depth) {
        if (top.in_data) {
            if (name == "archived-checksum") top.archived_checksum = plain_text(element);
            else if (name == "extracted-checksum") top.extracted_checksum = plain_text(element);
            else if (name == "size") read_number(top, name, element, top.size);
            else if (name == "offset") read_number(top, name, element, top.offset);
            else if (name == "length") read_number(top, name, element, top.length);
        } else if (depth == top.depth + 1) {
            // Only the file's own <name> and <type> describe it: extended-attribute blocks (<ea>) carry a
            // <name> of their own, written after the file's.
            if (name == "name") {
                ElementText text = element_text(element);
                // A name that cannot be a host file name would be skipped or cut short by extraction,
                // with the file lost and success reported; the whole document is refused instead.
                if (!text.usable()) return std::unexpected(bad_name(top, text));
                top.name = std::move(*text.decoded);
            } else if (name == "type") {
                top.type_text = plain_text(element);
                if (pugi::xml_attribute link = element.attribute("link")) top.link = common::utf8_lossy(link.value());
            }
        }
        return {};
    }

    Result<void> push(const pugi::xml_node& element, std::size_t depth) {
        if (stack_.size() >= kMaxFileDepth)
            return std::unexpected(xml_error(fmt::format("file elements nested deeper than {} levels", kMaxFileDepth)));
        FileBuilder b;
        b.depth = depth;
        if (pugi::xml_attribute id = element.attribute("id")) b.id = parse_u64(id.value()).value_or(0);
        if (!stack_.empty()) {
            const FileBuilder& top = stack_.back();
            b.parent_path = top.parent_path.empty() ? top.name : top.parent_path + "/" + top.name;
            if (auto r = spend(b.parent_path.size()); !r) return r;
        }
        stack_.push_back(std::move(b));
        return {};
    }

    static std::string where(const FileBuilder& b) {
        return b.parent_path.empty() ? std::string() : fmt::format(" in \"{}\"", b.parent_path);
    }

    static XarError bad_name(const FileBuilder& top, const ElementText& text) {
        const char* why = !text.decoded ? "holds an undefined entity or character reference"
                          : text.decoded->find('\0') != std::string::npos ? "holds U+0000"
                                                                          : "is not valid UTF-8";
        return XarError::invalid_toc(
            fmt::format("entry name \"{}\"{} {}", common::utf8_lossy(text.raw), where(top), why));
    }

    // Checksums and types are words: the white space around them is layout, and a text that does not
    // decode is empty.
    static std::string plain_text(const pugi::xml_node& element) {
        ElementText text = element_text(element);
        return text.usable() ? std::string(trim_xml_space(*text.decoded)) : std::string();
    }

    // An offset, length or size that is not a number would leave the entry without its data and extract
    // it as an empty file; the first such text is kept and refused once the entry's path is known.
    static void read_number(FileBuilder& top, std::string_view field, const pugi::xml_node& element,
                            std::optional<std::uint64_t>& slot) {
        ElementText text = element_text(element);
        slot = text.usable() ? parse_u64(trim_xml_space(*text.decoded)) : std::nullopt;
        if (!slot && !top.bad_number) top.bad_number.emplace(std::string(field), common::utf8_lossy(text.raw));
    }

    // Writers that share stored bytes between entries (coalesced heaps, hard links) give them the same
    // range. Ranges that overlap without being the same cannot come from one file's data, and would make
    // a small heap give many times its size.
    Result<void> check_heap_ranges() const {
        struct Range {
            std::uint64_t offset, end;
            std::size_t entry;
        };
        std::vector<Range> ranges;
        for (std::size_t i = 0; i < files_.size(); ++i) {
            const auto& d = files_[i].data;
            if (!d || d->length == 0) continue;
            // An end past 2^64 lies beyond every source; reading it fails on its own.
            ranges.push_back({d->offset, common::checked_add(d->offset, d->length).value_or(UINT64_MAX), i});
        }
        std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) {
            return a.offset != b.offset ? a.offset < b.offset : a.end < b.end;
        });
        const Range* widest = nullptr;  // the range reaching furthest among those before
        for (const Range& r : ranges) {
            if (widest && r.offset < widest->end && !(r.offset == widest->offset && r.end == widest->end)) {
                const XarFile& a = files_[widest->entry];
                const XarFile& b = files_[r.entry];
                return std::unexpected(XarError::invalid_toc(fmt::format(
                    "heap range of \"{}\" (offset {}, length {}) overlaps that of \"{}\" (offset {}, length {})",
                    a.path, a.data->offset, a.data->length, b.path, b.data->offset, b.data->length)));
            }
            if (!widest || r.end > widest->end) widest = &r;
        }
        return {};
    }

    // An entry of type "hardlink" whose `link` is an id rather than "original" shares the data of the
    // entry with that id; writers store the data once, on the original. Links are not followed further:
    // the original is always a file of its own.
    Result<void> resolve_hard_links() {
        if (links_.empty()) return {};
        std::unordered_map<std::uint64_t, std::size_t> by_id;
        for (std::size_t i = 0; i < files_.size(); ++i) by_id.try_emplace(files_[i].id, i);
        for (const auto& [index, link] : links_) {
            XarFile& f = files_[index];
            // A link with data of its own needs nothing from its original; it is a link only when the
            // original is a file it can name.
            const bool own_data = f.data.has_value();
            const auto id = parse_u64(link);
            const auto target = id ? by_id.find(*id) : by_id.end();
            const bool linkable = target != by_id.end() && !linked_[target->second] &&
                                  files_[target->second].file_type == XarFileType::File;
            if (own_data) {
                if (linkable) f.link_original = target->second;
                continue;
            }
            if (!id)
                return std::unexpected(XarError::invalid_toc(
                    fmt::format("hard link \"{}\" names \"{}\", which is neither \"original\" nor an entry id", f.path,
                                link)));
            if (target == by_id.end())
                return std::unexpected(XarError::invalid_toc(
                    fmt::format("hard link \"{}\" names id {}, which no entry has", f.path, *id)));
            const XarFile& original = files_[target->second];
            if (linked_[target->second])
                return std::unexpected(XarError::invalid_toc(
                    fmt::format("hard link \"{}\" names id {}, which is itself a link to another entry", f.path, *id)));
            if (original.file_type != XarFileType::File)
                return std::unexpected(
                    XarError::invalid_toc(fmt::format("hard link \"{}\" names id {}, which is not a file but a {}",
                                                      f.path, *id, to_string(original.file_type))));
            f.data = original.data;
            f.link_original = target->second;
        }
        return {};
    }

    Result<void> finish() {
        FileBuilder b = std::move(stack_.back());
        stack_.pop_back();
        const std::string path = b.parent_path.empty() ? b.name : b.parent_path + "/" + b.name;
        // An entry without a name has no path of its own: extraction would skip it or write its data
        // over its directory.
        if (b.name.empty())
            return std::unexpected(XarError::invalid_toc(fmt::format("entry name \"\"{} is empty", where(b))));
        if (b.bad_number)
            return std::unexpected(XarError::invalid_toc(
                fmt::format("entry \"{}\" has a data {} of \"{}\", which is not a decimal number below 2^64", path,
                            b.bad_number->first, b.bad_number->second)));
        if (b.type_text == "hardlink" && !b.link)
            return std::unexpected(XarError::invalid_toc(fmt::format(
                "hard link \"{}\" has no link attribute naming \"original\" or the entry it shares data with", path)));
        XarFile f;
        f.id = b.id;
        if (b.type_text == "directory") f.file_type = XarFileType::Directory;
        else if (b.type_text == "symlink") f.file_type = XarFileType::Symlink;
        // An entry without a type is taken for a file, as every writer gives one.
        else if (!b.type_text.empty() && b.type_text != "file" && b.type_text != "hardlink")
            f.file_type = XarFileType::Special;
        if (b.offset && b.length && b.size) {
            XarFileData d;
            if (b.encoding) d.encoding = std::move(*b.encoding);
            d.extracted_checksum = std::move(b.extracted_checksum);
            d.archived_checksum = std::move(b.archived_checksum);
            d.offset = *b.offset;
            d.length = *b.length;
            d.size = *b.size;
            f.data = std::move(d);
        }
        f.path = path;
        if (auto r = spend(f.path.size()); !r) return r;
        f.name = std::move(b.name);
        f.children = std::move(b.children);
        const std::size_t index = files_.size();
        if (!stack_.empty()) stack_.back().children.push_back(index);
        files_.push_back(std::move(f));
        const bool linked = b.type_text == "hardlink" && b.link && *b.link != "original";
        linked_.push_back(linked);
        if (linked) links_.emplace_back(index, std::move(*b.link));
        return {};
    }

    static void set_encoding(FileBuilder& top, const pugi::xml_node& element) {
        if (!top.in_data) return;
        if (pugi::xml_attribute style = element.attribute("style")) top.encoding = common::utf8_lossy(style.value());
    }

    Result<void> spend(std::size_t bytes) {
        path_bytes_ += bytes;
        if (path_bytes_ > kMaxPathBytes)
            return std::unexpected(xml_error(fmt::format("entry paths exceed {} bytes in total", kMaxPathBytes)));
        return {};
    }

    bool inside_toc_ = false;
    std::vector<FileBuilder> stack_;
    std::vector<XarFile> files_;
    std::vector<bool> linked_;                                // per entry: a hard link to another entry
    std::vector<std::pair<std::size_t, std::string>> links_;  // those entries and their `link` texts
    std::uint64_t path_bytes_ = 0;
};

// pugixml stores <a/> and <a></a> alike; the written form is read back from the document. The element
// name sits at offset_debug(); the tag ends at the first '>' outside a quoted attribute value.
bool is_self_closing(const pugi::xml_node& element, std::string_view document) {
    if (element.first_child()) return false;
    const std::ptrdiff_t at = element.offset_debug();
    if (at < 0) return false;
    std::size_t i = static_cast<std::size_t>(at) + std::strlen(element.name());
    char quote = 0;
    for (; i < document.size(); ++i) {
        const char c = document[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return i > 0 && document[i - 1] == '/';
        }
    }
    return false;
}

// What the parser may allocate for the document, counted before it runs.
Result<void> check_markup(std::string_view document) {
    const auto tags = static_cast<std::size_t>(std::count(document.begin(), document.end(), '<'));
    if (tags > kMaxTocMarkup)
        return std::unexpected(xml_error(fmt::format("document holds more than {} tags", kMaxTocMarkup)));
    const auto attributes = static_cast<std::size_t>(std::count(document.begin(), document.end(), '='));
    if (attributes > kMaxTocAttributes)
        return std::unexpected(xml_error(fmt::format("document holds more than {} attributes", kMaxTocAttributes)));
    return {};
}

}  // namespace

Result<std::vector<XarFile>> parse_toc_xml(std::string_view document) {
    if (auto ok = check_markup(document); !ok) return std::unexpected(std::move(ok.error()));
    pugi::xml_document tree;
    // No escapes: attribute values are taken raw and text is unescaped here, where an undecodable
    // reference can empty the text instead of failing the document. No end-of-line normalisation.
    // White-space-only text is kept: a name of blanks is a name.
    const unsigned options = pugi::parse_minimal | pugi::parse_cdata | pugi::parse_ws_pcdata;
    const pugi::xml_parse_result parsed =
        tree.load_buffer(document.data(), document.size(), options, pugi::encoding_utf8);
    if (parsed.status == pugi::status_no_document_element) return std::vector<XarFile>{};
    if (!parsed) return std::unexpected(xml_error(fmt::format("{} at offset {}", parsed.description(), parsed.offset)));

    TocBuilder builder;
    // Document order without recursion: down to the first child, else across to the next sibling, else
    // up (ending each element left) until a sibling exists.
    pugi::xml_node node = tree.first_child();
    std::size_t depth = 1;
    while (node) {
        bool descend = false;
        if (node.type() == pugi::node_element) {
            if (is_self_closing(node, document)) {
                if (auto r = builder.empty(node, depth); !r) return std::unexpected(std::move(r.error()));
            } else {
                if (auto r = builder.start(node, depth); !r) return std::unexpected(std::move(r.error()));
                if (node.first_child()) descend = true;
                else if (auto e = builder.end(node); !e) return std::unexpected(std::move(e.error()));
            }
        }
        if (descend) {
            node = node.first_child();
            ++depth;
            continue;
        }
        while (node && !node.next_sibling()) {
            node = node.parent();
            --depth;
            if (!node || node.type() == pugi::node_document) {
                node = pugi::xml_node();
                break;
            }
            if (auto e = builder.end(node); !e) return std::unexpected(std::move(e.error()));
        }
        if (node) node = node.next_sibling();
    }
    return builder.take();
}

}  // namespace pelm::toc
