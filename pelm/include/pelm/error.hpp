#pragma once
// XarError: the one error type of the XAR and installer-package reader.

#include <cstdint>
#include <expected>
#include <string>

#include "common/io_error.hpp"

namespace pelm {

class XarError {
public:
    enum class Kind {
        Io,
        InvalidMagic,
        XmlParse,
        FileNotFound,
        UnsupportedEncoding,
        Decompression,
        InvalidPath,
        InvalidHeader,
        InvalidToc,
    };

    static XarError io(common::IoError e) { return {Kind::Io, std::move(e.message)}; }
    static XarError io(std::string text) { return {Kind::Io, std::move(text)}; }
    static XarError invalid_magic(std::uint32_t found) { return {Kind::InvalidMagic, {}, found}; }
    static XarError xml_parse(std::string text) { return {Kind::XmlParse, std::move(text)}; }
    static XarError file_not_found(std::string text) { return {Kind::FileNotFound, std::move(text)}; }
    static XarError unsupported_encoding(std::string text) { return {Kind::UnsupportedEncoding, std::move(text)}; }
    static XarError decompression(std::string text) { return {Kind::Decompression, std::move(text)}; }
    static XarError invalid_path(std::string text) { return {Kind::InvalidPath, std::move(text)}; }
    static XarError invalid_header(std::string text) { return {Kind::InvalidHeader, std::move(text)}; }
    // A well-formed document that describes entries no reader can give faithfully (an undecodable name,
    // a hard link to nothing).
    static XarError invalid_toc(std::string text) { return {Kind::InvalidToc, std::move(text)}; }

    Kind kind;
    std::string text;
    std::uint32_t value = 0;

    std::string message() const;
};

template <class T>
using Result = std::expected<T, XarError>;

}  // namespace pelm
