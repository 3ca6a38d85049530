#include "camera/plate_event.h"

#include "json/writer.h"

namespace nodra::camera {

std::string plate_event_json(const PlateEvent& event) {
    // std::map orders std::string keys by their bytes (char_traits<char>
    // compares as unsigned char), which is the order the object needs.
    std::string out = "{";
    for (const auto& [key, value] : event) {
        if (out.size() > 1) out += ',';
        json::append_string(out, key);
        out += ':';
        json::append_string(out, value);
    }
    out += '}';
    return out;
}

}  // namespace nodra::camera
