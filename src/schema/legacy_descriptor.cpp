#include "schema/legacy_descriptor.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include <google/protobuf/descriptor.pb.h>
#include <zlib.h>

namespace nodra::schema {

namespace {

void append_le32(std::string& out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

void append_le16(std::string& out, uint16_t value) {
    out.push_back(static_cast<char>(value & 0xff));
    out.push_back(static_cast<char>(value >> 8));
}

std::vector<int> index_path(const google::protobuf::Descriptor* message) {
    std::vector<int> path;
    for (; message; message = message->containing_type()) path.insert(path.begin(), message->index());
    return path;
}

}  // namespace

// zlib's deflate at level 0 also writes stored blocks, but it sizes them by its own buffers and writes its own gzip
// header; the stream here must come out byte for byte the same, so it is framed by hand and only the CRC-32 is zlib's.
std::string gzip_stored(std::string_view data) {
    constexpr size_t max_block = 65535;
    static constexpr unsigned char header[] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff};

    std::string out(reinterpret_cast<const char*>(header), sizeof header);
    out.reserve(sizeof header + data.size() + (data.size() / max_block + 1) * 5 + 8);
    size_t offset = 0;
    do {
        const size_t length = std::min(max_block, data.size() - offset);
        const bool final = offset + length == data.size();
        out.push_back(final ? 0x01 : 0x00);  // BFINAL, then BTYPE 00 (stored); the rest of the byte pads to a boundary
        append_le16(out, static_cast<uint16_t>(length));
        append_le16(out, static_cast<uint16_t>(~length));
        out.append(data.substr(offset, length));
        offset += length;
    } while (offset < data.size());

    uLong crc = crc32_z(0L, Z_NULL, 0);
    crc = crc32_z(crc, reinterpret_cast<const Bytef*>(data.data()), data.size());
    append_le32(out, static_cast<uint32_t>(crc));
    append_le32(out, static_cast<uint32_t>(data.size()));  // ISIZE is the length modulo 2^32
    return out;
}

std::string_view gzipped_descriptor(const google::protobuf::FileDescriptor& file) {
    static std::mutex mutex;
    static std::unordered_map<const google::protobuf::FileDescriptor*, std::string> made;  // elements never move

    std::lock_guard lock(mutex);
    auto [entry, inserted] = made.try_emplace(&file);
    if (inserted) {
        google::protobuf::FileDescriptorProto proto;
        file.CopyTo(&proto);
        entry->second = gzip_stored(proto.SerializeAsString());
    }
    return entry->second;
}

LegacyDescriptor legacy_descriptor(const google::protobuf::Descriptor& message) {
    return {gzipped_descriptor(*message.file()), index_path(&message)};
}

LegacyDescriptor legacy_descriptor(const google::protobuf::EnumDescriptor& enumeration) {
    std::vector<int> path = index_path(enumeration.containing_type());
    path.push_back(enumeration.index());
    return {gzipped_descriptor(*enumeration.file()), path};
}

}  // namespace nodra::schema
