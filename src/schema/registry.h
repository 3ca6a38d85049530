#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "core/error.h"
#include "schema/schema_files.h"

// The schema registry: both schemas' files, enumerations and message types, as registered in protobuf's generated
// pool, checked at start-up against the types this build provides.
namespace nodra::schema {

// A schema after registration, with its files in the order they were registered.
struct RegisteredSchema {
    const Schema* schema = nullptr;
    std::vector<const google::protobuf::FileDescriptor*> files;

    int enum_count() const;
    int message_count() const;  // message types at any depth; map entries are not message types
};

// Registers `schema` from `pool`: its files in ascending order of name, each after the files of the same schema it
// imports (in import order), a file already registered skipped. Each file must be found in the pool and declare
// exactly the top-level enumerations and messages the build provides for it. Returns the first problem, naming the
// file and the name in question; `out` then holds the files registered before it.
MaybeError register_schema(const google::protobuf::DescriptorPool& pool, const Schema& schema, RegisteredSchema& out);

// Registers the back-office schema and then the identity schema from the generated pool, once per process. Must
// complete before serving; a problem is written as a fatal record, which ends the process.
void register_schemas();

// Both schemas as registered, back-office first; empty before register_schemas().
const std::vector<RegisteredSchema>& registered_schemas();

// Lookups in the generated pool, which holds both schemas besides the well-known and annotation files. Each returns
// nullptr when nothing of that kind has the name.
const google::protobuf::FileDescriptor* find_file(std::string_view registered_name);  // "Tamsel/model/user.proto"
const google::protobuf::Descriptor* find_message(std::string_view full_name);  // map entries give nullptr
const google::protobuf::EnumDescriptor* find_enum(std::string_view full_name);

// An empty message of a generated type; nullptr for a descriptor from outside the generated pool.
std::unique_ptr<google::protobuf::Message> new_message(const google::protobuf::Descriptor& type);

}  // namespace nodra::schema
