#include "camera/plate_receiver.h"

#include <algorithm>
#include <charconv>

namespace nodra::camera {
namespace {

std::string& receiver_address() {
    static std::string address = "localhost:80";
    return address;
}

// Host names hold letters, digits, hyphens and dots; so do IPv4 addresses.
bool is_host(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    });
}

bool is_port(std::string_view text) {
    unsigned port = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    return error == std::errc() && end == text.data() + text.size() && port >= 1 && port <= 65535;
}

}  // namespace

MaybeError configure_plate_receiver(std::string_view value) {
    const size_t colon = value.find(':');
    const bool has_port = colon != std::string_view::npos;
    if (!is_host(value.substr(0, colon)) || (has_port && !is_port(value.substr(colon + 1)))) {
        return Error("invalid PLATE_RECEIVER_HOST \"" + std::string(value) +
                     "\": want a host name or IPv4 address with an optional :port from 1 to 65535");
    }
    receiver_address() = value;
    return std::nullopt;
}

std::string plate_receiver_url() { return "http://" + receiver_address() + "/new-plate"; }

}  // namespace nodra::camera
