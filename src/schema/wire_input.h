#pragma once

#include <google/protobuf/wire_format_lite.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace nodra::schema {

// Reads a message's wire form front to back, each value viewed where it
// lies. Written here rather than taken from the runtime's CodedInputStream,
// whose setup for every message, list and map entry costs more than the
// few values these messages hold. For bytes the runtime serialised, or that
// reading tag JSON wrote.
class WireInput {
public:
    using WireFormat = google::protobuf::internal::WireFormatLite;

    explicit WireInput(std::string_view bytes) : bytes_(bytes) {}

    size_t position() const { return at_; }
    bool at_end() const { return at_ == bytes_.size(); }

    // A tag; 0 at the end, or where no valid tag is.
    uint32_t tag() {
        uint64_t tag = 0;
        return varint(tag) && tag <= UINT32_MAX ? static_cast<uint32_t>(tag) : 0;
    }

    // One value of `wire_type` (not a group): a number, or the bytes of a
    // length-delimited value.
    bool value(WireFormat::WireType wire_type, uint64_t& number, std::string_view& bytes) {
        switch (wire_type) {
            case WireFormat::WIRETYPE_VARINT: return varint(number);
            case WireFormat::WIRETYPE_FIXED64: return little_endian(8, number);
            case WireFormat::WIRETYPE_FIXED32: return little_endian(4, number);
            case WireFormat::WIRETYPE_LENGTH_DELIMITED: {
                uint64_t size = 0;
                if (!varint(size) || size > bytes_.size() - at_) return false;
                bytes = bytes_.substr(at_, size);
                at_ += size;
                return true;
            }
            default: return false;
        }
    }

private:
    bool varint(uint64_t& out) {
        out = 0;
        for (int shift = 0; shift < 64 && at_ < bytes_.size(); shift += 7) {
            const auto byte = static_cast<uint8_t>(bytes_[at_++]);
            out |= uint64_t{byte & 0x7fu} << shift;
            if (byte < 0x80) return true;
        }
        return false;
    }

    bool little_endian(size_t width, uint64_t& out) {
        if (bytes_.size() - at_ < width) return false;
        out = 0;
        for (size_t i = 0; i < width; ++i) out |= uint64_t{static_cast<uint8_t>(bytes_[at_ + i])} << (8 * i);
        at_ += width;
        return true;
    }

    std::string_view bytes_;
    size_t at_ = 0;
};

}  // namespace nodra::schema
