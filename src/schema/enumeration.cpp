/*
 * Turns enumeration numbers into text and back through protobuf descriptors. One-off lookups ask
 * the descriptor; bulk writing bisects a sorted vector built once, and both fall back to the
 * decimal number. The map builders copy the names, so their results do not depend on the
 * descriptor.
 */
#include "schema/enumeration.h"

#include <algorithm>

#include "core/digits.h"

namespace nodra::schema {

std::string enum_text(const google::protobuf::EnumDescriptor& type, int32_t number) {
    const google::protobuf::EnumValueDescriptor* value = type.FindValueByNumber(number);
    return value ? value->name() : std::to_string(number);
}

EnumTexts::EnumTexts(const google::protobuf::EnumDescriptor& type) {
    // Only pointers to the names are kept, so the descriptor must outlive this object.
    for (int i = 0; i < type.value_count(); ++i) names_.emplace_back(type.value(i)->number(), &type.value(i)->name());
    const auto by_number = [](const auto& a, const auto& b) { return a.first < b.first; };
    // Stable, so that of A = 1 and B = 1 declared in that order, unique keeps A.
    std::stable_sort(names_.begin(), names_.end(), by_number);
    const auto same_number = [](const auto& a, const auto& b) { return a.first == b.first; };
    names_.erase(std::unique(names_.begin(), names_.end(), same_number), names_.end());
}

void EnumTexts::append(std::string& out, int32_t number) const {
    const auto named = std::lower_bound(names_.begin(), names_.end(), number,
                                        [](const auto& name, int32_t n) { return name.first < n; });
    if (named != names_.end() && named->first == number) {
        out.append(*named->second);
    } else {
        append_number(out, number);
    }
}

std::map<int32_t, std::string> enum_names(const google::protobuf::EnumDescriptor& type) {
    std::map<int32_t, std::string> names;
    // emplace ignores a number already present, so the first declared alias wins.
    for (int i = 0; i < type.value_count(); ++i) names.emplace(type.value(i)->number(), type.value(i)->name());
    return names;
}

std::map<std::string, int32_t> enum_numbers(const google::protobuf::EnumDescriptor& type) {
    std::map<std::string, int32_t> numbers;
    for (int i = 0; i < type.value_count(); ++i) numbers.emplace(type.value(i)->name(), type.value(i)->number());
    return numbers;
}

}  // namespace nodra::schema
