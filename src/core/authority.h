#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nodra {

// A host with an optional port, as the authority of a URL writes them:
// "example.com", "10.0.0.1:80", "[::1]:9464". The one reading of an address
// the service is given; what each setting accepts of it is the setting's.
struct Authority {
    enum class Kind { name, ipv4, ipv6 };
    Kind kind = Kind::name;
    std::string host;  // as written; an IPv6 address without its brackets
    std::optional<std::uint16_t> port;  // from 1 to 65535 when given
};

// The authority `text` is, or nothing: user information, an empty port, a
// port outside 1 to 65535 and anything that is no authority are refused.
std::optional<Authority> parse_authority(std::string_view text);

}  // namespace nodra
