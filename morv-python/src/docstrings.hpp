#pragma once
// Docstrings and the signatures read from them at compile time: parameter names, defaults, the name a
// function is shown with.

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

#include "arguments.hpp"

namespace morvpy {

// Docstring layout understood by CPython's text-signature parser: "sig\n--\n\ntext".
#define MORV_DOC(signature, text) signature "\n--\n\n" text

// A string literal usable as a template argument (docstrings and class names).
template <std::size_t N>
struct FixedString {
    char text[N]{};
    constexpr FixedString(const char (&s)[N]) { std::copy_n(s, N, text); }
};

// More parameters than any method has; a signature with more fails to compile.
inline constexpr std::size_t kMaxParams = 6;

template <std::size_t N>
struct ParsedSignature {
    // The docstring with a NUL after the function name and after each parameter name.
    char text[N]{};
    std::size_t param_at[kMaxParams]{};
    bool has_default[kMaxParams]{};
    std::size_t count = 0;
};

// Reads "name($self, a, b=1)" at the front of a docstring. Runs at compile time only: a malformed
// signature stops the build at the throw.
template <std::size_t N>
consteval ParsedSignature<N> parse_signature(const char (&doc)[N]) {
    ParsedSignature<N> out;
    std::copy_n(doc, N, out.text);
    std::size_t i = 0;
    while (i < N && out.text[i] != '(') ++i;
    if (i == N) throw "a docstring must start with its signature";
    out.text[i++] = '\0';
    while (i < N && out.text[i] != ')') {
        while (out.text[i] == ' ') ++i;
        const std::size_t start = i;
        while (i < N && out.text[i] != ',' && out.text[i] != ')' && out.text[i] != '=') ++i;
        const std::size_t end = i;
        const bool has_default = i < N && out.text[i] == '=';
        while (i < N && out.text[i] != ',' && out.text[i] != ')') ++i;
        if (i == N) throw "unterminated signature";
        const char stop = out.text[i];
        out.text[end] = '\0';
        if (std::string_view(out.text + start) != "$self") {
            if (out.count == kMaxParams) throw "too many parameters";
            out.param_at[out.count] = start;
            out.has_default[out.count] = has_default;
            ++out.count;
        }
        if (stop == ')') break;
        ++i;
    }
    return out;
}

template <FixedString Doc>
struct Signature {
    static constexpr auto parsed = parse_signature(Doc.text);
    static constexpr std::size_t count = parsed.count;
    static constexpr const char* name = parsed.text;
    static constexpr std::array<Param, count> params = [] {
        std::array<Param, count> out{};
        for (std::size_t i = 0; i < count; ++i) out[i] = {parsed.text + parsed.param_at[i], !parsed.has_default[i]};
        return out;
    }();
};

// "Owner.name()" (or "name()" without an owner): how argument matching names the function.
template <FixedString Owner, FixedString Doc>
inline constexpr auto function_name = [] {
    constexpr std::string_view owner(Owner.text);
    constexpr std::string_view name(Signature<Doc>::name);
    std::array<char, owner.size() + name.size() + 4> out{};
    std::size_t at = 0;
    for (char c : owner) out[at++] = c;
    if (!owner.empty()) out[at++] = '.';
    for (char c : name) out[at++] = c;
    out[at++] = '(';
    out[at++] = ')';
    return out;
}();

}  // namespace morvpy
