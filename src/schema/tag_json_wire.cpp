#include "schema/tag_json_wire.h"

#include <climits>

namespace nodra::schema {

bool merge_wire_form(google::protobuf::Message& message, const std::string& bytes) {
    if (message.MergeFromString(bytes)) return true;
    message.Clear();
    if (bytes.size() > INT_MAX) return false;
    google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes.data()),
                                              static_cast<int>(bytes.size()));
    in.SetRecursionLimit(INT_MAX);
    return message.MergeFromCodedStream(&in);
}

std::string WireForm::cut(size_t from) {
    std::string records = bytes_.substr(from);
    bytes_.resize(from);
    return records;
}

}  // namespace nodra::schema
