// The OpenStep (NeXTSTEP "old-style") text form: { key = value; }, ( a, b ), "quoted" or bare strings and
// <hex> data, with C comments. Every scalar is a string, apart from GNUstep's <*I..>, <*R..>, <*B.> and
// <*D..> extensions; GNUstep's <[Base64]> data is read too. A top level of bare "key = value;" pairs (a
// .strings file) is a dictionary.

#include <fmt/format.h>

#include "parsers.hpp"

namespace udif::plist::detail {

namespace {

// These are the characters allowed in an unquoted string. '/' and ':' let paths stay bare, and
// digits and '-' let numbers stay bare strings.
bool is_bare_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           c == '+' || c == '/' || c == ':' || c == '.' || c == '-';
}

// Form feed and vertical tab are added to the shared plist whitespace set.
bool is_ascii_space(char c) { return is_plist_space(c) || c == '\f' || c == '\v'; }

// A result of -1 marks a non-hex character, which callers use both to stop a digit run and to
// reject input.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_high_surrogate(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// The byte is shown in hex so control bytes stay readable; a ';' where a value should start
// reports as 0x3b.
std::string unexpected_char(char c) {
    return fmt::format("unexpected character {:#04x}", static_cast<unsigned char>(c));
}

// This is a one-pass recursive-descent parser over borrowed text. pos_ is the single cursor every
// method advances, and budget_ counts values and payload bytes across the whole document, failing
// the parse when it refuses one.
class AsciiReader {
public:
    explicit AsciiReader(std::string_view text) : text_(text) {}

    // One value is parsed first. If it is a string followed by '=', the text is a .strings file,
    // so parsing restarts from the first token as an unbraced dictionary.
    Parsed<Value> document() {
        if (auto skipped = skip_space(); !skipped) return std::unexpected(skipped.error());
        const std::size_t start = pos_;
        auto top = value(1);
        if (!top) return top;
        if (auto skipped = skip_space(); !skipped) return std::unexpected(skipped.error());
        if (!at_end() && peek() == '=' && top->type == Value::Type::String) {
            pos_ = start;
            // The budget is reset because the first attempt already counted the first string,
            // which the second pass reads again.
            budget_ = Budget{};
            Value dictionary;
            // The dictionary itself counts as one value, as value() counts a braced one.
            if (auto counted = budget_.add_value(); !counted) return std::unexpected(counted.error());
            if (auto filled = dictionary_body(1, false, dictionary); !filled) return std::unexpected(filled.error());
            return dictionary;
        }
        // Only trailing whitespace and comments may follow the top value.
        if (!at_end()) return std::unexpected("unexpected data after the property list");
        return top;
    }

private:
    bool at_end() const { return pos_ >= text_.size(); }
    // There is no bounds check here; callers test at_end first.
    char peek() const { return text_[pos_]; }

    static std::string end_of_data() { return "unexpected end of data"; }

    // Whitespace and comments between tokens. Inside a bare string "//" is part of the string (paths).
    Parsed<void> skip_space() {
        // A single '/' does not start a comment and is left for string_token as a bare character.
        // An unterminated block comment is an error, while a line comment may run to the end of
        // the text.
        while (!at_end()) {
            const char c = peek();
            if (is_ascii_space(c)) {
                ++pos_;
            } else if (c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '/') {
                const std::size_t eol = text_.find('\n', pos_);
                pos_ = eol == std::string_view::npos ? text_.size() : eol + 1;
            } else if (c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '*') {
                const std::size_t close = text_.find("*/", pos_ + 2);
                if (close == std::string_view::npos) return std::unexpected("unterminated comment");
                pos_ = close + 2;
            } else {
                break;
            }
        }
        return {};
    }

    Parsed<Value> value(unsigned depth) {
        // Every value is counted before it is parsed, containers and strings alike.
        if (at_end()) return std::unexpected(end_of_data());
        if (auto counted = budget_.add_value(); !counted) return std::unexpected(counted.error());
        const char c = peek();
        Value out;
        if (c == '{' || c == '(') {
            // Depth is 1 for the top value and grows by one per container level; only containers
            // are refused for depth, never scalars.
            if (depth > kMaxDepth) return std::unexpected(nesting_error());
            ++pos_;
            auto filled = c == '{' ? dictionary_body(depth, true, out) : array_body(depth, out);
            if (!filled) return std::unexpected(filled.error());
            return out;
        }
        // '<' opens three forms: '<*' typed extensions, '<[' Base64 data and, otherwise, hex data.
        if (c == '<') {
            ++pos_;
            if (!at_end() && peek() == '*') {
                ++pos_;
                return extension();
            }
            if (!at_end() && peek() == '[') {
                ++pos_;
                return base64_data();
            }
            return data();
        }
        // Anything else is a string, and numbers are not converted, so 42 and "42" give the same
        // string value.
        auto text = string_token();
        if (!text) return std::unexpected(text.error());
        out.type = Value::Type::String;
        out.string = std::move(*text);
        return out;
    }

    // A quoted or bare string, as a value or a dictionary key.
    Parsed<std::string> string_token() {
        // A bare string takes the longest run of bare characters, so a=b stops at '='. The payload
        // budget is charged with the decoded length.
        if (at_end()) return std::unexpected(end_of_data());
        const char c = peek();
        std::string out;
        if (c == '"' || c == '\'') {
            auto quoted = quoted_string();
            if (!quoted) return quoted;
            out = std::move(*quoted);
        } else if (is_bare_char(c)) {
            const std::size_t start = pos_;
            while (!at_end() && is_bare_char(peek())) ++pos_;
            out.assign(text_.substr(start, pos_ - start));
        } else {
            return std::unexpected(unexpected_char(c));
        }
        if (auto paid = budget_.add_payload(out.size()); !paid) return std::unexpected(paid.error());
        return out;
    }

    // \a \b \f \n \r \t \v, \Uxxxx (UTF-16 units, pairs joined; an unpaired surrogate becomes U+FFFD),
    // \ooo (octal, taken as a Latin-1 code point) and \ followed by any other character for that character.
    Parsed<std::string> quoted_string() {
        // Either quote character opens a string and only the same one closes it, so a single quote
        // inside double quotes is literal.
        const char quote = text_[pos_++];
        std::string out;
        // pending_high holds a high surrogate waiting for its low half; flush writes U+FFFD in its
        // place when anything else arrives.
        char32_t pending_high = 0;
        const auto flush = [&] {
            if (pending_high != 0) append_utf8(out, 0xFFFD);
            pending_high = 0;
        };
        for (;;) {
            // Plain runs are copied whole; long strings should not cost a call per byte.
            std::size_t run = pos_;
            while (run < text_.size() && text_[run] != quote && text_[run] != '\\') ++run;
            if (run > pos_) {
                // Literal text arriving after a pending high surrogate leaves that surrogate
                // unpaired.
                flush();
                out.append(text_.substr(pos_, run - pos_));
                pos_ = run;
            }
            if (at_end()) return std::unexpected("unterminated quoted string");
            const char c = text_[pos_++];
            if (c == quote) break;
            // A backslash as the last character leaves the string unterminated.
            if (at_end()) return std::unexpected("unterminated quoted string");
            const char e = text_[pos_++];
            if (e == 'U' || e == 'u') {
                char32_t unit = 0;
                int digits = 0;
                // One to four hex digits are taken, so \U41 is 'A'; a fifth hex digit stays in the
                // string as a literal character.
                while (digits < 4 && !at_end() && hex_value(peek()) >= 0) {
                    unit = unit * 16 + static_cast<char32_t>(hex_value(text_[pos_++]));
                    ++digits;
                }
                // A \U with no hex digits after it keeps the letter itself.
                if (digits == 0) {
                    flush();
                    out += e;
                } else if (is_high_surrogate(unit)) {
                    flush();
                    pending_high = unit;
                } else if (is_low_surrogate(unit) && pending_high != 0) {
                    // Example: \UD83D\UDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                    append_utf8(out, 0x10000 + ((pending_high - 0xD800) << 10) + (unit - 0xDC00));
                    pending_high = 0;
                } else {
                    flush();
                    append_utf8(out, unit);  // a lone low surrogate comes out as U+FFFD
                }
                continue;
            }
            flush();
            // Up to three octal digits are read: \101 is 'A', and \377 is U+00FF, written as two
            // UTF-8 bytes.
            if (e >= '0' && e <= '7') {
                char32_t code = static_cast<char32_t>(e - '0');
                for (int i = 1; i < 3 && !at_end() && peek() >= '0' && peek() <= '7'; ++i)
                    code = code * 8 + static_cast<char32_t>(text_[pos_++] - '0');
                append_utf8(out, code);
                continue;
            }
            switch (e) {
                case 'a': out += '\a'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'v': out += '\v'; break;
                // This covers \\, \" and \', and any unlisted character maps to itself, so \q
                // gives q.
                default: out += e; break;
            }
        }
        // A high surrogate right before the closing quote is flushed as U+FFFD.
        flush();
        return out;
    }

    Parsed<Value> data() {
        Value out;
        out.type = Value::Type::Data;
        // high is -1 between bytes and holds the first nibble of a byte in progress. Whitespace
        // may fall anywhere, even between the two nibbles, so <4 1> is the byte 0x41.
        int high = -1;
        for (;;) {
            if (at_end()) return std::unexpected(end_of_data());
            const char c = text_[pos_++];
            if (c == '>') break;
            if (is_ascii_space(c)) continue;
            const int nibble = hex_value(c);
            if (nibble < 0) return std::unexpected("invalid character in <hex> data");
            if (high < 0) {
                high = nibble;
            } else {
                out.data.push_back(static_cast<std::uint8_t>(high << 4 | nibble));
                high = -1;
            }
        }
        if (high >= 0) return std::unexpected("odd number of hex digits in <hex> data");
        // The payload is charged once the whole run is known.
        if (auto paid = budget_.add_payload(out.data.size()); !paid) return std::unexpected(paid.error());
        return out;
    }

    // GNUstep's <[Base64]> data.
    Parsed<Value> base64_data() {
        // Everything up to the first "]>" goes to base64_decode, and the cursor moves only after a
        // successful decode.
        const std::size_t close = text_.find("]>", pos_);
        if (close == std::string_view::npos) return std::unexpected(end_of_data());
        auto decoded = base64_decode(text_.substr(pos_, close - pos_));
        if (!decoded) return std::unexpected(decoded.error());
        pos_ = close + 2;
        if (auto paid = budget_.add_payload(decoded->size()); !paid) return std::unexpected(paid.error());
        Value out;
        out.type = Value::Type::Data;
        out.data = std::move(*decoded);
        return out;
    }

    // GNUstep's typed scalars: <*I-12>, <*R1.5>, <*BY>, <*BN>, <*D2001-01-01 00:00:00 +0000>.
    Parsed<Value> extension() {
        // The body runs to the first '>' after "<*". Its first character picks the type, and the
        // rest is trimmed of surrounding whitespace.
        const std::size_t close = text_.find('>', pos_);
        if (at_end() || close == std::string_view::npos) return std::unexpected(end_of_data());
        const char kind = text_[pos_];
        const std::string_view body = trim_space(text_.substr(pos_ + 1, close - pos_ - 1));
        pos_ = close + 1;
        Value out;
        if (kind == 'I') {
            auto parsed = parse_integer_text(body);
            if (!parsed) return std::unexpected("invalid <*I> integer");
            out.type = Value::Type::Integer;
            out.integer = *parsed;
        } else if (kind == 'R') {
            auto parsed = parse_real_text(body);
            if (!parsed) return std::unexpected("invalid <*R> real");
            out.type = Value::Type::Real;
            out.real = *parsed;
        } else if (kind == 'B') {
            // Only the exact bodies Y and N are accepted.
            if (body != "Y" && body != "N") return std::unexpected("invalid <*B> boolean");
            out.type = Value::Type::Boolean;
            out.boolean = body == "Y";
        } else if (kind == 'D') {
            auto seconds = parse_gnustep_date(body);
            if (!seconds) return std::unexpected("invalid <*D> date");
            out.type = Value::Type::Date;
            // A date keeps its seconds in real and an ISO 8601 rendering of them in string.
            out.real = *seconds;
            out.string = format_iso8601(*seconds);
        } else {
            return std::unexpected("unknown <*> extension");
        }
        return out;
    }

    // A comma before ')' is accepted, so (a, b,) has two items and () has none.
    Parsed<void> array_body(unsigned depth, Value& out) {
        out.type = Value::Type::Array;
        for (;;) {
            if (auto skipped = skip_space(); !skipped) return skipped;
            if (at_end()) return std::unexpected(end_of_data());
            if (peek() == ')') {
                ++pos_;
                return {};
            }
            auto item = value(depth + 1);
            if (!item) return std::unexpected(item.error());
            out.array.push_back(std::move(*item));
            if (auto skipped = skip_space(); !skipped) return skipped;
            if (at_end()) return std::unexpected(end_of_data());
            if (peek() == ',') {
                ++pos_;
            } else if (peek() != ')') {
                return std::unexpected("expected ',' or ')' in array");
            }
        }
    }

    // Pairs up to '}' (braced) or to the end of the text (a .strings file). The ';' after the last pair
    // may be left out.
    Parsed<void> dictionary_body(unsigned depth, bool braced, Value& out) {
        // A key must start with a quote or a bare character. This is checked before string_token
        // so that the error names the key.
        out.type = Value::Type::Dictionary;
        for (;;) {
            if (auto skipped = skip_space(); !skipped) return skipped;
            if (at_end()) {
                if (braced) return std::unexpected(end_of_data());
                return {};
            }
            if (braced && peek() == '}') {
                ++pos_;
                return {};
            }
            if (peek() != '"' && peek() != '\'' && !is_bare_char(peek()))
                return std::unexpected("dictionary key is not a string");
            auto key = string_token();
            if (!key) return std::unexpected(key.error());
            if (auto skipped = skip_space(); !skipped) return skipped;
            if (at_end()) return std::unexpected(end_of_data());
            if (peek() != '=') return std::unexpected("expected '=' after dictionary key");
            ++pos_;
            if (auto skipped = skip_space(); !skipped) return skipped;
            auto item = value(depth + 1);
            if (!item) return std::unexpected(item.error());
            out.dictionary.emplace_back(std::move(*key), std::move(*item));
            if (auto skipped = skip_space(); !skipped) return skipped;
            if (at_end()) {
                if (braced) return std::unexpected(end_of_data());
                return {};
            }
            // In a braced dictionary '}' may stand in for the last ';'. Without braces, pairs end
            // only at the end of the text.
            if (peek() == ';') {
                ++pos_;
            } else if (!(braced && peek() == '}')) {
                return std::unexpected("expected ';' after dictionary value");
            }
        }
    }

    // The text is borrowed, not owned, so the bytes given to parse_ascii must outlive the reader.
    std::string_view text_;
    std::size_t pos_ = 0;
    Budget budget_;
};

}  // namespace

Parsed<Value> parse_ascii(Bytes bytes) {
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // A UTF-8 byte-order mark is dropped before parsing.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    return AsciiReader(text).document();
}

}  // namespace udif::plist::detail
