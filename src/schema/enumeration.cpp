#include "schema/enumeration.h"

namespace nodra::schema {

std::string enum_text(const google::protobuf::EnumDescriptor& type, int32_t number) {
    const google::protobuf::EnumValueDescriptor* value = type.FindValueByNumber(number);
    return value ? value->name() : std::to_string(number);
}

std::map<int32_t, std::string> enum_names(const google::protobuf::EnumDescriptor& type) {
    std::map<int32_t, std::string> names;
    for (int i = 0; i < type.value_count(); ++i) names.emplace(type.value(i)->number(), type.value(i)->name());
    return names;
}

std::map<std::string, int32_t> enum_numbers(const google::protobuf::EnumDescriptor& type) {
    std::map<std::string, int32_t> numbers;
    for (int i = 0; i < type.value_count(); ++i) numbers.emplace(type.value(i)->name(), type.value(i)->number());
    return numbers;
}

}  // namespace nodra::schema
