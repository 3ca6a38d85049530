#pragma once

#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "json/failure.h"
#include "json/node.h"

// Binding checked JSON (see parser.h) to records. A reader walks the nodes
// with the help of the record's own code, keeps the path of declared keys it
// is under, and collects faults: wrong types, unknown keys and faults of a
// value's own reader are recorded and reading goes on, so that the first in
// document order is the one reported; stop() ends the reading at once.
namespace nodra::json {

enum class UnknownKeys { refuse, skip };

// How one member's value is read: a small callable, usually a lambda that
// captures by reference, held by value. Unlike std::function it has nothing
// to manage or destroy, which counts where every request reads a record.
class ValueReader {
public:
    template <class F>
        requires std::is_invocable_v<const F&, const Node&>
    ValueReader(F read)
        : call_([](const void* held, const Node& value) { (*std::launder(static_cast<const F*>(held)))(value); }) {
        static_assert(sizeof(F) <= sizeof(held_) && alignof(F) <= alignof(void*), "capture less, or by reference");
        static_assert(std::is_trivially_copyable_v<F> && std::is_trivially_destructible_v<F>, "capture by reference");
        ::new (static_cast<void*>(held_)) F(read);
    }
    void operator()(const Node& value) const { call_(held_, value); }

private:
    alignas(void*) unsigned char held_[4 * sizeof(void*)];
    void (*call_)(const void*, const Node&);
};

// A declared key of a record and how its value is read.
struct Field {
    std::string_view key;  // ASCII
    ValueReader read;
};

class Reader {
public:
    explicit Reader(UnknownKeys unknown_keys = UnknownKeys::refuse);

    // A reader under this one's field path, with an unknown-key rule of its
    // own and no faults yet, for a value whose faults are dealt with apart.
    Reader nested(UnknownKeys unknown_keys) const;

    // An object into a record: each member goes to the field whose key it
    // matches (exactly, else by Unicode simple case folding; the first such
    // field in table order), with that key on the field path. The keys of a
    // table are distinct. A member that matches no field is an unknown key, a
    // fault unless unknown keys are skipped. Members are read in document
    // order, so a key given twice is applied twice. null leaves the record as
    // it is.
    void read_object(const Node& node, std::span<const Field> fields);

    // The same for a record whose keys are kept apart from their reading: a
    // member that matches keys[i] is read by read_member(i, value).
    template <class ReadMember>
    void read_object(const Node& node, std::span<const std::string_view> keys, ReadMember read_member);

    // An array into a list: null empties the list; element i is read into the
    // list's existing element i, new elements start default-constructed, and
    // the list is cut to the array's length. List levels add nothing to the path.
    template <class List, class ReadElement>
    void read_list(const Node& node, List& list, ReadElement read_element);

    // Scalars, true when the value was stored. null leaves the value as it
    // is; a value of another JSON type, or a number that does not fit, is a
    // wrong-type fault and leaves it too. Integers take numbers written as
    // integers (no fraction, no exponent); floating point takes any number
    // within range.
    bool read(const Node& node, std::string& out);
    bool read(const Node& node, bool& out);
    bool read(const Node& node, int32_t& out);
    bool read(const Node& node, int64_t& out);
    bool read(const Node& node, uint32_t& out);
    bool read(const Node& node, uint64_t& out);
    bool read(const Node& node, float& out);
    bool read(const Node& node, double& out);

    // Bytes: standard padded base64 text (carriage returns and line feeds
    // skipped), or an array of integers 0 to 255. null empties them. Text that
    // is not base64 is a fault of kind other.
    void read_bytes(const Node& node, std::string& out);

    // True when `node` has `kind`; otherwise records a wrong type.
    bool expect(const Node& node, Kind kind);

    // Faults. wrong_type() names the current field path.
    void wrong_type(const Node& node);
    void fault(std::string text);
    // A fault that ends the reading at once and wins over any fault before it.
    void stop(Failure failure);

    bool stopped() const { return stopped_; }
    // The fault to report, if any.
    const std::optional<Failure>& failure() const { return failure_; }

private:
    // read_object() over `count` keys, key i being key_at(i).
    template <class KeyAt, class ReadMember>
    void read_members(const Node& node, size_t count, KeyAt key_at, ReadMember read_member);
    void unknown_key(std::string_view key);
    void record(Failure failure);
    template <class T>
    bool read_number(const Node& node, T& out);

    UnknownKeys unknown_keys_;
    boost::container::small_vector<std::string_view, 8> path_;  // deeper records than this are rare
    std::optional<Failure> failure_;
    bool stopped_ = false;
};

namespace detail {
// Whether `key` equals the ASCII `name` under Unicode simple case folding.
bool folds_to(std::string_view key, std::string_view name);
}  // namespace detail

template <class ReadMember>
void Reader::read_object(const Node& node, std::span<const std::string_view> keys, ReadMember read_member) {
    read_members(node, keys.size(), [keys](size_t i) { return keys[i]; }, read_member);
}

template <class KeyAt, class ReadMember>
void Reader::read_members(const Node& node, size_t count, KeyAt key_at, ReadMember read_member) {
    if (node.is_null() || !expect(node, Kind::object)) return;
    // Members mostly come in table order, so the exact search starts at the
    // field after the last one matched and goes round; the keys of a table are
    // distinct, so it finds the same field as a search from the first.
    size_t next = 0;
    for (const Node& member : node.members()) {
        if (stopped_) return;
        size_t i = next;
        size_t tried = 0;
        while (tried < count && key_at(i) != member.key) {
            ++tried;
            if (++i == count) i = 0;
        }
        if (tried == count) {
            i = 0;
            while (i < count && !detail::folds_to(member.key, key_at(i))) ++i;
        }
        if (i == count) {
            unknown_key(member.key);
            continue;
        }
        next = i + 1 == count ? 0 : i + 1;
        path_.push_back(key_at(i));
        read_member(i, member);
        path_.pop_back();
    }
}

template <class List, class ReadElement>
void Reader::read_list(const Node& node, List& list, ReadElement read_element) {
    if (node.is_null()) {
        list.clear();
        return;
    }
    if (!expect(node, Kind::array)) return;
    const auto items = node.items();
    list.resize(items.size());
    for (size_t i = 0; i < items.size() && !stopped_; ++i) read_element(items[i], list[i]);
}

}  // namespace nodra::json
