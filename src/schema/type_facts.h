#pragma once

#include <memory>
#include <optional>
#include <unordered_map>

#include <google/protobuf/descriptor.h>

namespace nodra::schema {

// Whether the facts of `type` are kept for the thread: it is of the generated pool.
inline bool facts_kept(const google::protobuf::Descriptor& type) {
    static const auto* const generated_pool = google::protobuf::DescriptorPool::generated_pool();
    return type.file()->pool() == generated_pool;
}

// What a reader or printer needs to know of a message type, worked out from
// its descriptor by `Facts(const Descriptor&)`. Types of the generated pool
// live as long as the process, so theirs are worked out once per thread and
// kept: asking the descriptors again each time costs more than the work they
// serve, as the accessors of a lazily built pool pass a once-guard on every
// call. Facts of another pool's types are made each time, in `scratch`.
template <class Facts>
const Facts& facts_of(const google::protobuf::Descriptor& type, std::optional<Facts>& scratch) {
    if (!facts_kept(type)) return scratch.emplace(type);
    thread_local std::unordered_map<const google::protobuf::Descriptor*, std::unique_ptr<const Facts>> known;
    auto& facts = known[&type];
    if (!facts) facts = std::make_unique<const Facts>(type);
    return *facts;
}

// The facts of `type`, the message type of a field, as facts_of gives them;
// remembered in `remembered`, beside the field's own facts, when those are
// kept too (`field_facts_kept`).
template <class Facts>
const Facts& field_type_facts(const google::protobuf::Descriptor& type, bool field_facts_kept,
                              const Facts*& remembered, std::optional<Facts>& scratch) {
    if (remembered) return *remembered;
    const Facts& facts = facts_of(type, scratch);
    if (field_facts_kept) remembered = &facts;
    return facts;
}

}  // namespace nodra::schema
