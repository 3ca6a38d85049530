/*
 * Turns checked JSON nodes into C++ values and keeps the one fault to be reported. read_object
 * passes its field table to read_members, which matches each key, using folds_to when no exact
 * match exists, and calls the field's reader with that key on path_. The scalar reads check the
 * kind first and store only on success. Faults go through record, which keeps the first, while
 * stop replaces it and sets the flag that read_members and read_list test between elements.
 */
#include "json/reader.h"

#include <algorithm>
#include <charconv>
#include <type_traits>
#include <utility>

#include "json/base64.h"
#include "json/utf8.h"

namespace nodra::json {

namespace {

char32_t ascii_lower(char32_t c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// Whether a number literal that does not fit a floating-point type is too
// small rather than too large: its first significant digit lies after the
// decimal point once the exponent is applied.
bool below_one(std::string_view literal) {
    if (literal.front() == '-') literal.remove_prefix(1);
    const size_t e_at = literal.find_first_of("eE");
    const std::string_view mantissa = literal.substr(0, e_at);
    // Without a '.', the point counts as lying just after the last digit.
    const size_t point = std::min(mantissa.find('.'), mantissa.size());
    const size_t first = mantissa.find_first_not_of("0.");
    if (first == std::string_view::npos) return true;
    // The power of ten of the first significant digit. In "0.00123e2", point is 1 and first is 4,
    // giving -3; the exponent makes it -1, so the value is below one. "12.5" gives 1.
    long long place =
        first < point ? static_cast<long long>(point - first) - 1 : -static_cast<long long>(first - point);
    if (e_at != std::string_view::npos) {
        std::string_view digits = literal.substr(e_at + 1);
        const bool negative = digits.front() == '-';
        if (digits.front() == '-' || digits.front() == '+') digits.remove_prefix(1);
        long long exponent = 0;
        // The cap keeps a very long exponent from overflowing long long.
        for (char c : digits) exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000'000LL);
        place += negative ? -exponent : exponent;
    }
    return place < 0;
}

}  // namespace

// Besides the ASCII letters only two characters fold to ASCII ones: KELVIN
// SIGN to k and LATIN SMALL LETTER LONG S to s.
bool detail::folds_to(std::string_view key, std::string_view name) {
    size_t j = 0;
    // i advances by the encoded length of a character and j by one byte of the ASCII name, so the
    // two may differ in length and still match: KELVIN SIGN takes three bytes against one for k.
    for (size_t i = 0; i < key.size(); ++j) {
        if (j == name.size()) return false;
        const utf8::Decoded d = utf8::decode(key, i);
        char32_t c = d.code_point;
        if (c == 0x212A) c = 'k';
        if (c == 0x017F) c = 's';
        if (ascii_lower(c) != ascii_lower(static_cast<unsigned char>(name[j]))) return false;
        i += d.length;
    }
    return j == name.size();
}

Reader::Reader(UnknownKeys unknown_keys) : unknown_keys_(unknown_keys) {}

Reader Reader::nested(UnknownKeys unknown_keys) const {
    Reader inner(unknown_keys);
    // Only the path is copied, and as views, so the key texts must outlive the inner reader too.
    inner.path_ = path_;
    return inner;
}

void Reader::read_object(const Node& node, std::span<const Field> fields) {
    read_members(
        node, fields.size(), [fields](size_t i) { return fields[i].key; },
        [fields](size_t i, const Node& value) { fields[i].read(value); });
}

void Reader::unknown_key(std::string_view key) {
    if (unknown_keys_ == UnknownKeys::refuse) record(Failure::unknown_field(key));
}

bool Reader::read(const Node& node, std::string& out) {
    // null is tested before expect, which would record it as a wrong type.
    if (node.is_null() || !expect(node, Kind::string)) return false;
    out = node.text;
    return true;
}

bool Reader::read(const Node& node, bool& out) {
    if (node.is_null() || !expect(node, Kind::boolean)) return false;
    out = node.boolean;
    return true;
}

bool Reader::read(const Node& node, int32_t& out) { return read_number(node, out); }
bool Reader::read(const Node& node, int64_t& out) { return read_number(node, out); }
bool Reader::read(const Node& node, uint32_t& out) { return read_number(node, out); }
bool Reader::read(const Node& node, uint64_t& out) { return read_number(node, out); }
bool Reader::read(const Node& node, float& out) { return read_number(node, out); }
bool Reader::read(const Node& node, double& out) { return read_number(node, out); }

template <class T>
bool Reader::read_number(const Node& node, T& out) {
    if (node.is_null() || !expect(node, Kind::number)) return false;
    const std::string_view literal = node.text;
    T value{};
    const auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
    // Parsing an integer from "1.5" or "1e3" succeeds but stops at the '.' or 'e', so the end must
    // be checked as well as the error code.
    bool fits = ec == std::errc{} && end == literal.data() + literal.size();
    if constexpr (std::is_floating_point_v<T>) {
        // Too large does not fit; too small rounds to zero.
        if (ec == std::errc::result_out_of_range && below_one(literal)) {
            // from_chars leaves value untouched when out of range, so the zero is set here, with
            // the literal's sign.
            value = literal.front() == '-' ? -T(0) : T(0);
            fits = true;
        }
    }
    if (!fits) {
        wrong_type(node);
        return false;
    }
    out = value;
    return true;
}

void Reader::read_bytes(const Node& node, std::string& out) {
    switch (node.kind) {
        case Kind::null: out.clear(); return;
        case Kind::string: {
            base64::Decoded decoded = base64::decode(node.text);
            if (decoded.error) return fault(std::move(*decoded.error));
            out = std::move(decoded.bytes);
            return;
        }
        // A null or unfit element leaves its byte alone: [1, null, 300] over "abc" gives byte 1,
        // then "bc", and records a wrong type for 300.
        case Kind::array:
            // Like any list: element i is read over the existing byte i.
            out.resize(node.items().size());
            for (size_t i = 0; i < node.items().size(); ++i) {
                auto byte = static_cast<uint8_t>(out[i]);
                read_number(node.items()[i], byte);
                out[i] = static_cast<char>(byte);
            }
            return;
        default: wrong_type(node);
    }
}

bool Reader::expect(const Node& node, Kind kind) {
    if (node.kind == kind) return true;
    wrong_type(node);
    return false;
}

void Reader::wrong_type(const Node& node) {
    std::string path;
    for (std::string_view key : path_) {
        if (!path.empty()) path.push_back('.');
        path.append(key);
    }
    const bool container = node.kind == Kind::object || node.kind == Kind::array;
    // A container is reported just past its opening bracket, any other value at its end: in
    // {"a":[1]} the array gives 6, and in {"a":12} the number gives 7.
    record(Failure::wrong_type(std::move(path), container ? node.start + 1 : node.end));
}

void Reader::fault(std::string text) { record(Failure::other(std::move(text))); }

void Reader::stop(Failure failure) {
    // The first stop wins; later faults cannot displace it either, since record writes only when
    // failure_ is empty.
    if (stopped_) return;
    failure_ = std::move(failure);
    stopped_ = true;
}

void Reader::record(Failure failure) {
    if (!failure_) failure_ = std::move(failure);
}

}  // namespace nodra::json
