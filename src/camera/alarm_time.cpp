/*
 * Turns the camera's time text into Unix seconds, and such seconds into readable local time; the
 * two steps share no state, and a parse failure comes back as an Error value.
 */
#include "camera/alarm_time.h"

#include <charconv>
#include <ctime>

namespace nodra::camera {

std::variant<std::int64_t, Error> alarm_seconds(std::string_view current_time) {
    // substr would quietly clamp a shorter text, so "123" would pass as second 123 without this
    // check.
    if (current_time.size() < 10) {
        return Error("currentTime \"" + std::string(current_time) + "\" is shorter than ten bytes");
    }
    std::string_view digits = current_time.substr(0, 10);
    std::string_view number = digits;
    bool negative = false;
    if (number[0] == '+' || number[0] == '-') {
        negative = number[0] == '-';
        // Only one sign is dropped: in "+-12345678" the "-" left over makes the parse fail.
        number.remove_prefix(1);
    }
    // from_chars accepts no sign and no blanks of its own, and must use every byte.
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), magnitude);
    if (ec != std::errc() || end != number.data() + number.size()) {
        return Error("parsing \"" + std::string(digits) + "\": invalid syntax");
    }
    // At most ten digits get here, so the magnitude is at most 9999999999 and neither the cast nor
    // the negation can overflow.
    return negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
}

std::string render_local_time(std::int64_t seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    localtime_r(&t, &local);
    char text[96];
    // The format's closing space separates the offset from the zone abbreviation appended below.
    size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z ", &local);
    std::string out(text, n);
    out += local.tm_zone != nullptr ? local.tm_zone : "";
    return out;
}

}  // namespace nodra::camera
