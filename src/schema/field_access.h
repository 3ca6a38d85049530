#pragma once

#include <google/protobuf/message.h>

#include <cstdint>
#include <string>
#include <utility>

// Reading and writing one place of a schema message through reflection, a
// table per value type, shared by the code that walks messages field by field.
namespace nodra::schema {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Typed reflective access to one place of a message: a singular field
// (index < 0) or element `index` of a repeated field. `r` is the message's
// reflection, for callers that have it at hand.
template <class T>
struct Access {
    T (Reflection::*get)(const Message&, const FieldDescriptor*) const;
    T (Reflection::*get_element)(const Message&, const FieldDescriptor*, int) const;
    void (Reflection::*set)(Message*, const FieldDescriptor*, T) const;
    void (Reflection::*set_element)(Message*, const FieldDescriptor*, int, T) const;
    void (Reflection::*add_element)(Message*, const FieldDescriptor*, T) const;

    T load(const Reflection& r, const Message& m, const FieldDescriptor* f, int index) const {
        return index < 0 ? (r.*get)(m, f) : (r.*get_element)(m, f, index);
    }
    T load(const Message& m, const FieldDescriptor* f, int index) const { return load(*m.GetReflection(), m, f, index); }

    void store(const Reflection& r, Message& m, const FieldDescriptor* f, int index, T value) const {
        if (index < 0) return (r.*set)(&m, f, std::move(value));
        (r.*set_element)(&m, f, index, std::move(value));
    }

    // Appends an element to a repeated field.
    void add(const Reflection& r, Message& m, const FieldDescriptor* f, T value) const {
        (r.*add_element)(&m, f, std::move(value));
    }
};

constexpr Access<int32_t> kInt32{&Reflection::GetInt32, &Reflection::GetRepeatedInt32, &Reflection::SetInt32,
                                 &Reflection::SetRepeatedInt32, &Reflection::AddInt32};
constexpr Access<int64_t> kInt64{&Reflection::GetInt64, &Reflection::GetRepeatedInt64, &Reflection::SetInt64,
                                 &Reflection::SetRepeatedInt64, &Reflection::AddInt64};
constexpr Access<uint32_t> kUInt32{&Reflection::GetUInt32, &Reflection::GetRepeatedUInt32, &Reflection::SetUInt32,
                                   &Reflection::SetRepeatedUInt32, &Reflection::AddUInt32};
constexpr Access<uint64_t> kUInt64{&Reflection::GetUInt64, &Reflection::GetRepeatedUInt64, &Reflection::SetUInt64,
                                   &Reflection::SetRepeatedUInt64, &Reflection::AddUInt64};
constexpr Access<float> kFloat{&Reflection::GetFloat, &Reflection::GetRepeatedFloat, &Reflection::SetFloat,
                               &Reflection::SetRepeatedFloat, &Reflection::AddFloat};
constexpr Access<double> kDouble{&Reflection::GetDouble, &Reflection::GetRepeatedDouble, &Reflection::SetDouble,
                                 &Reflection::SetRepeatedDouble, &Reflection::AddDouble};
constexpr Access<bool> kBool{&Reflection::GetBool, &Reflection::GetRepeatedBool, &Reflection::SetBool,
                             &Reflection::SetRepeatedBool, &Reflection::AddBool};
// Enumerations are open: any int32 is kept, listed or not.
constexpr Access<int> kEnum{&Reflection::GetEnumValue, &Reflection::GetRepeatedEnumValue, &Reflection::SetEnumValue,
                            &Reflection::SetRepeatedEnumValue, &Reflection::AddEnumValue};
constexpr Access<std::string> kString{&Reflection::GetString, &Reflection::GetRepeatedString, &Reflection::SetString,
                                      &Reflection::SetRepeatedString, &Reflection::AddString};

}  // namespace nodra::schema
