#pragma once

#include <cstdint>
#include <map>
#include <string>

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

// Exactly the listed values of `type`: number to name, and name to number.
std::map<int32_t, std::string> enum_names(const google::protobuf::EnumDescriptor& type);
std::map<std::string, int32_t> enum_numbers(const google::protobuf::EnumDescriptor& type);

}  // namespace nodra::schema
