/*
 * Leaves the grammar to Boost.URL, then narrows what it accepts: user information, other kinds of
 * host and unusable ports all end in an empty result.
 */
#include "core/authority.h"

#include <boost/url/parse.hpp>
#include <charconv>

namespace nodra {

std::optional<Authority> parse_authority(std::string_view text) {
    const auto parsed = boost::urls::parse_authority(text);
    if (!parsed || parsed->has_userinfo()) return std::nullopt;
    Authority out;
    switch (parsed->host_type()) {
        case boost::urls::host_type::name: out.kind = Authority::Kind::name; break;
        case boost::urls::host_type::ipv4: out.kind = Authority::Kind::ipv4; break;
        case boost::urls::host_type::ipv6: out.kind = Authority::Kind::ipv6; break;
        default: return std::nullopt;  // none, or a future IP form
    }
    // Percent escapes in a name stay undecoded here.
    const auto host = parsed->encoded_host_address();
    out.host.assign(host.data(), host.size());
    if (parsed->has_port()) {
        // The grammar takes any run of digits, an empty one included.
        const auto digits = parsed->port();
        unsigned port = 0;
        const auto [end, failed] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
        // An empty port fails in from_chars, as does one too large for unsigned. "65536" still
        // fits there, so the range test catches it before the cast could wrap it to 0.
        if (failed != std::errc() || end != digits.data() + digits.size() || port < 1 || port > 65535) return std::nullopt;
        out.port = static_cast<std::uint16_t>(port);
    }
    return out;
}

}  // namespace nodra
