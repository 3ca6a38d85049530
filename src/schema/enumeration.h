#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_enum_reflection.h>

// Text forms and tables of schema enumerations. Enumerations are open: a field holds any 32-bit number, listed or not.
namespace nodra::schema {

// The name of the value numbered `number` exactly as declared, or the number in decimal when no value has it.
std::string enum_text(const google::protobuf::EnumDescriptor& type, int32_t number);

template <typename Enum>
std::string enum_text(Enum value) {
    return enum_text(*google::protobuf::GetEnumDescriptor<Enum>(), static_cast<int32_t>(value));
}

// The value names of an enumeration by number, for writing many text forms:
// a lookup here costs a fraction of the descriptor's, which hashes.
class EnumTexts {
public:
    explicit EnumTexts(const google::protobuf::EnumDescriptor& type);

    // Appends the text form of `number` to `out`, as enum_text gives it.
    void append(std::string& out, int32_t number) const;

private:
    // By number; of values sharing a number, the first declared, as the descriptor gives it.
    std::vector<std::pair<int32_t, const std::string*>> names_;
};

// The text form of `value` of a generated enumeration appended to `out`.
template <typename Enum>
void append_enum_text(std::string& out, Enum value) {
    // Never destroyed, so that a request still running while the process ends can use it.
    static const EnumTexts& texts = *new EnumTexts(*google::protobuf::GetEnumDescriptor<Enum>());
    texts.append(out, static_cast<int32_t>(value));
}

// Exactly the listed values of `type`: number to name, and name to number.
std::map<int32_t, std::string> enum_names(const google::protobuf::EnumDescriptor& type);
std::map<std::string, int32_t> enum_numbers(const google::protobuf::EnumDescriptor& type);

}  // namespace nodra::schema
