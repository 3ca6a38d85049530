#include "core/percent.h"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/string_token.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/pchars.hpp>

namespace nodra {

bool decode_percent(std::string_view escaped, std::string& decoded) {
    const auto valid = boost::urls::make_pct_string_view(escaped);
    if (!valid) return false;
    valid->decode({}, boost::urls::string_token::assign_to(decoded));
    return true;
}

std::string escape_path(std::string_view path) {
    // What may stand in a path segment as it is, and "/" between segments.
    constexpr auto kKept = boost::urls::pchars + '/';
    return boost::urls::encode(path, kKept);
}

}  // namespace nodra
