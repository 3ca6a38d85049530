#pragma once

#include <string_view>
#include <vector>

// The files of both schemas and, for each, the top-level types this build provides.
namespace nodra::schema {

struct SchemaFile {
    std::string_view name;                   // "user" is registered as the schema's directory + "user.proto"
    std::vector<std::string_view> enums;     // top-level enumerations, in declaration order
    std::vector<std::string_view> messages;  // top-level messages, in declaration order
};

struct Schema {
    std::string_view title;      // for messages: "identity", "back-office"
    std::string_view package;    // "Tamsel.model"
    std::string_view directory;  // "Tamsel/model/"
    std::vector<SchemaFile> files;
};

// Both schemas in the order they are registered: back-office, then identity.
const std::vector<Schema>& schemas();

}  // namespace nodra::schema
