#include "camera/plate_receiver.h"

#include <algorithm>

#include "core/authority.h"

namespace nodra::camera {
namespace {

std::string& receiver_address() {
    static std::string address = "localhost:80";
    return address;
}

// A host name, of letters, digits, hyphens and dots (an authority's name may
// hold more), or an IPv4 address.
bool is_receiver(const Authority& authority) {
    const std::string& host = authority.host;
    return authority.kind != Authority::Kind::ipv6 && !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    });
}

}  // namespace

MaybeError configure_plate_receiver(std::string_view value) {
    const auto authority = parse_authority(value);
    if (!authority || !is_receiver(*authority)) {
        return Error("invalid PLATE_RECEIVER_HOST \"" + std::string(value) +
                     "\": want a host name or IPv4 address with an optional :port from 1 to 65535");
    }
    receiver_address() = value;
    return std::nullopt;
}

std::string plate_receiver_url() { return "http://" + receiver_address() + "/new-plate"; }

}  // namespace nodra::camera
