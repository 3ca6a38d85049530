#pragma once

#include <google/protobuf/descriptor.h>

#include <string>
#include <vector>

#include "schema/schema_files.h"

namespace nodra::schema {

// Every message type of both schemas, as the generated pool holds them;
// nullptr for a name the pool lacks.
inline std::vector<const google::protobuf::Descriptor*> every_message_type() {
    std::vector<const google::protobuf::Descriptor*> types;
    for (const Schema& schema : schemas()) {
        for (const SchemaFile& file : schema.files) {
            for (std::string_view name : file.messages) {
                types.push_back(google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(
                    std::string(schema.package) + "." + std::string(name)));
            }
        }
    }
    return types;
}

}  // namespace nodra::schema
