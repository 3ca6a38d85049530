/*
 * Guesses a body's content type from its leading bytes by tests in a fixed order, the first match
 * winning: exact signatures, then HTML tags and an XML declaration after leading blanks, then a
 * scan for control bytes that decides between binary and text. Every result views a string
 * literal, so it outlives the body.
 */
#include "core/sniff.h"

#include <array>
#include <cctype>

namespace nodra::http {
namespace {

// Only data is folded to upper case, so a lowercase letter in upper_prefix would never match.
bool starts_with_ci(std::string_view data, std::string_view upper_prefix) {
    if (data.size() < upper_prefix.size()) return false;
    for (size_t i = 0; i < upper_prefix.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(data[i])) != upper_prefix[i]) return false;
    }
    return true;
}

// An HTML tag counts when followed by a blank or ">".
bool html_tag(std::string_view data, std::string_view tag) {
    // A tag that ends the data has no following byte to check and does not count: "<B" alone
    // fails, "<B>" passes.
    if (!starts_with_ci(data, tag) || data.size() == tag.size()) return false;
    char next = data[tag.size()];
    return next == ' ' || next == '>';
}

// Tab, line feed, form feed, carriage return and escape (0x1B) are left out and so count as text,
// as do bytes from 0x20 up.
bool is_binary(unsigned char c) {
    return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

std::string_view detect_content_type(std::string_view body) {
    std::string_view data = body.substr(0, 512);
    struct Signature {
        std::string_view prefix;
        std::string_view type;
    };
    static constexpr std::array<Signature, 10> exact = {{
        {"%PDF-", "application/pdf"},
        {"%!PS-Adobe-", "application/postscript"},
        {"\xFE\xFF", "text/plain; charset=utf-16be"},
        {"\xFF\xFE", "text/plain; charset=utf-16le"},
        {"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
        {"GIF87a", "image/gif"},
        {"GIF89a", "image/gif"},
        {"\x89PNG\r\n\x1A\n", "image/png"},
        {"\xFF\xD8\xFF", "image/jpeg"},
        {"PK\x03\x04", "application/zip"},
    }};
    // Must run before the binary scan: the PNG and ZIP signatures hold control bytes that would
    // make them application/octet-stream.
    for (const auto& s : exact) {
        if (data.substr(0, s.prefix.size()) == s.prefix) return s.type;
    }
    if (data.substr(0, 3) == "\x1F\x8B\x08") return "application/x-gzip";

    std::string_view text = data;
    while (!text.empty() && (text[0] == ' ' || text[0] == '\t' || text[0] == '\n' || text[0] == '\r' || text[0] == '\f'))
        text.remove_prefix(1);
    static constexpr std::array<std::string_view, 17> html_tags = {
        "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
        "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
    for (auto tag : html_tags) {
        if (html_tag(text, tag)) return "text/html; charset=utf-8";
    }
    if (text.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";

    // An empty body has nothing to scan here and ends as plain text.
    for (unsigned char c : data) {
        if (is_binary(c)) return "application/octet-stream";
    }
    return "text/plain; charset=utf-8";
}

}  // namespace nodra::http
