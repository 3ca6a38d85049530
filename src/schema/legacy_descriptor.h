#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>

// The legacy descriptor of a type: its file's serialized descriptor wrapped in gzip, and the type's index path in
// that file.
namespace nodra::schema {

struct LegacyDescriptor {
    std::string_view gzipped_file;  // lives as long as the process
    std::vector<int> index_path;    // top-level position, then the position inside each outer message
};

LegacyDescriptor legacy_descriptor(const google::protobuf::Descriptor& message);
LegacyDescriptor legacy_descriptor(const google::protobuf::EnumDescriptor& enumeration);

// The serialized FileDescriptorProto of `file` in a gzip stream; made on first use, then shared by all threads.
std::string_view gzipped_descriptor(const google::protobuf::FileDescriptor& file);

// `data` uncompressed in a gzip stream: a fixed 10-byte header, stored deflate blocks of at most 65535 bytes (the
// last one final), then the CRC-32 and the length of `data`, both 32-bit little-endian.
std::string gzip_stored(std::string_view data);

}  // namespace nodra::schema
