// The XML form (Apple's PropertyList-1.0 DTD): <plist> around one value of dict, array, string, data,
// integer, real, true, false or date.

#include <fmt/format.h>
#include <pugixml.hpp>

#include "parsers.hpp"

namespace udif::plist::detail {

namespace {

// Without parse_doctype pugixml skips the DOCTYPE, internal subset included, and keeps nothing of it. It
// never loads an external DTD or entity and expands only the five predefined entities and character
// references, so "&lol9;" of a billion-laughs subset stays the six characters it is. Comments and
// processing instructions are dropped; whitespace-only text is kept because it is content inside <string>.
constexpr unsigned kXmlOptions = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol | pugi::parse_ws_pcdata;

// Turns pugixml's status into a short phrase; parse_xml appends the byte offset to it.
std::string_view status_text(pugi::xml_parse_status status) {
    switch (status) {
        case pugi::status_out_of_memory: return "out of memory";
        case pugi::status_unrecognized_tag: return "unrecognised markup";
        case pugi::status_bad_pi: return "malformed XML declaration or processing instruction";
        case pugi::status_bad_comment: return "malformed XML comment";
        case pugi::status_bad_cdata: return "malformed CDATA section";
        case pugi::status_bad_doctype: return "malformed DOCTYPE";
        case pugi::status_bad_pcdata: return "malformed text";
        case pugi::status_bad_start_element: return "malformed start tag";
        case pugi::status_bad_attribute: return "malformed attribute";
        case pugi::status_bad_end_element: return "malformed end tag";
        case pugi::status_end_element_mismatch: return "mismatched or missing end tag";
        case pugi::status_no_document_element: return "no root element";
        default: return "malformed XML";
    }
}

// CDATA counts as text, so it is joined into a leaf's value and is held to the blank-only rule
// between container items.
bool is_text(const pugi::xml_node& node) { return node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata; }

bool all_space(std::string_view text) { return trim_space(text).empty(); }

class XmlReader {
public:
    explicit XmlReader(Budget& budget) : budget_(budget) {}

    // Every element is counted against the budget before its name is checked, containers and
    // unknown names included. The depth check guards only containers, so leaves never deepen the
    // recursion.
    Parsed<Value> value(const pugi::xml_node& element, unsigned depth) {
        if (auto counted = budget_.add_value(); !counted) return std::unexpected(counted.error());
        const std::string_view name = element.name();
        Value out;
        if (name == "dict" || name == "array") {
            // The root is depth 1 and each container passes depth + 1 to its children. A container
            // at depth 257 therefore fails before it recurses.
            if (depth > kMaxDepth) return std::unexpected(nesting_error());
            auto filled = name == "dict" ? dictionary(element, depth, out) : array(element, depth, out);
            if (!filled) return std::unexpected(filled.error());
            return out;
        }
        // storage is filled only when the text was split. Otherwise text views memory inside the
        // pugixml document, which outlives this call.
        std::string storage;
        auto text = text_of(element, storage);
        if (!text) return std::unexpected(text.error());
        if (name == "string") {
            out.type = Value::Type::String;
            // The payload is charged before the copy, so an oversized string fails without being
            // allocated again here.
            if (auto paid = budget_.add_payload(text->size()); !paid) return std::unexpected(paid.error());
            out.string = storage.empty() ? std::string(*text) : std::move(storage);
        } else if (name == "data") {
            out.type = Value::Type::Data;
            auto decoded = base64_decode(*text);
            if (!decoded) return std::unexpected(decoded.error());
            // Data is charged by its decoded size, not by the length of its base64 text.
            if (auto paid = budget_.add_payload(decoded->size()); !paid) return std::unexpected(paid.error());
            out.data = std::move(*decoded);
        } else if (name == "integer") {
            out.type = Value::Type::Integer;
            // Numbers may be padded with blanks, unlike <string>, whose text is kept exactly.
            auto parsed = parse_integer_text(trim_space(*text));
            if (!parsed) return std::unexpected("invalid <integer> value");
            out.integer = *parsed;
        } else if (name == "real") {
            out.type = Value::Type::Real;
            auto parsed = parse_real_text(trim_space(*text));
            if (!parsed) return std::unexpected("invalid <real> value");
            out.real = *parsed;
        } else if (name == "true" || name == "false") {
            out.type = Value::Type::Boolean;
            // A boolean may hold only blanks, so "<true>1</true>" is an error.
            if (!all_space(*text)) return std::unexpected(fmt::format("text inside <{}>", name));
            out.boolean = name == "true";
        } else if (name == "date") {
            out.type = Value::Type::Date;
            // The trimmed text is kept in string beside the seconds in real.
            out.string = std::string(trim_space(*text));
            auto seconds = parse_iso8601(out.string);
            if (!seconds) return std::unexpected("invalid <date> value");
            out.real = *seconds;
        } else {
            // The name is cut to 64 characters so that a huge tag cannot bloat the message.
            return std::unexpected(fmt::format("unknown element <{}>", name.substr(0, 64)));
        }
        return out;
    }

private:
    // The text of a leaf element. A single text node (the usual case, and the one that matters for large
    // <data>) is returned in place; split text (around a comment or CDATA) is joined into `storage`.
    Parsed<std::string_view> text_of(const pugi::xml_node& element, std::string& storage) {
        std::string_view single;
        std::size_t fragments = 0;
        for (const pugi::xml_node& child : element.children()) {
            // A nested element is an error even inside <key>. Comments are not element nodes and
            // are skipped below.
            if (child.type() == pugi::node_element)
                return std::unexpected(fmt::format("element inside <{}>", element.name()));
            if (!is_text(child)) continue;
            const std::string_view fragment = child.value();
            // The first fragment is only recorded, and copying starts when a second one appears.
            // The usual single-fragment case therefore allocates nothing.
            if (++fragments == 1) {
                single = fragment;
                continue;
            }
            if (fragments == 2) storage.assign(single);
            storage += fragment;
        }
        // With no text at all, as in <string/>, the view is empty.
        if (fragments <= 1) return single;
        return std::string_view(storage);
    }

    Parsed<void> array(const pugi::xml_node& element, unsigned depth, Value& out) {
        out.type = Value::Type::Array;
        for (const pugi::xml_node& child : element.children()) {
            // Blank text between items is indentation and is skipped; any other text is an error.
            if (is_text(child)) {
                if (!all_space(child.value())) return std::unexpected("text inside <array>");
                continue;
            }
            // Nodes that are neither text nor elements, such as comments, are passed over.
            if (child.type() != pugi::node_element) continue;
            auto item = value(child, depth + 1);
            if (!item) return std::unexpected(item.error());
            out.array.push_back(std::move(*item));
        }
        return {};
    }

    // Children alternate key and value. key holds a pending key until its value arrives, and any
    // element other than <key> in key position fails.
    Parsed<void> dictionary(const pugi::xml_node& element, unsigned depth, Value& out) {
        out.type = Value::Type::Dictionary;
        std::optional<std::string> key;
        for (const pugi::xml_node& child : element.children()) {
            if (is_text(child)) {
                if (!all_space(child.value())) return std::unexpected("text inside <dict>");
                continue;
            }
            if (child.type() != pugi::node_element) continue;
            if (!key) {
                if (std::string_view(child.name()) != "key") return std::unexpected("expected <key> in <dict>");
                std::string storage;
                auto text = text_of(child, storage);
                if (!text) return std::unexpected(text.error());
                // Keys are charged to the payload like strings, since each one is stored as its
                // own std::string.
                if (auto paid = budget_.add_payload(text->size()); !paid) return std::unexpected(paid.error());
                key = storage.empty() ? std::string(*text) : std::move(storage);
                continue;
            }
            auto item = value(child, depth + 1);
            if (!item) return std::unexpected(item.error());
            // Duplicate keys are all kept in order. Value::find then returns the first of them.
            out.dictionary.emplace_back(std::move(*key), std::move(*item));
            key.reset();
        }
        // A trailing key left pending means the dict ended without that key's value.
        if (key) return std::unexpected("<key> without a value in <dict>");
        return {};
    }

    Budget& budget_;
};

}  // namespace

Parsed<Value> parse_xml(Bytes bytes) {
    pugi::xml_document document;
    const pugi::xml_parse_result result =
        document.load_buffer(bytes.data(), bytes.size(), kXmlOptions, pugi::encoding_auto);
    // pugixml's byte offset points at where the document stopped parsing.
    if (!result) return std::unexpected(fmt::format("{} at byte {}", status_text(result.status), result.offset));

    pugi::xml_node root;
    // Any second top-level element is an error. Comments and the DOCTYPE are not element nodes, so
    // they are ignored.
    for (const pugi::xml_node& child : document.children()) {
        if (child.type() != pugi::node_element) continue;
        if (root) return std::unexpected("more than one root element");
        root = child;
    }
    // The <plist> wrapper is optional: a bare root value is parsed as it stands.
    if (std::string_view(root.name()) == "plist") {
        pugi::xml_node only;
        for (const pugi::xml_node& child : root.children()) {
            // Text is checked before the non-element skip, so stray text beside the single value
            // is reported as an error.
            if (is_text(child) && !all_space(child.value())) return std::unexpected("text inside <plist>");
            if (child.type() != pugi::node_element) continue;
            if (only) return std::unexpected("more than one value in <plist>");
            only = child;
        }
        if (!only) return std::unexpected("empty <plist> element");
        root = only;
    }
    // One budget per document, so the caps apply to the whole tree rather than to each subtree.
    Budget budget;
    return XmlReader(budget).value(root, 1);
}

}  // namespace udif::plist::detail
