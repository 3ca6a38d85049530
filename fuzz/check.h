#pragma once

#include <sanitizer/common_interface_defs.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

// A property a fuzz target checks beyond "does not crash": when it does not
// hold, the target says which and what it saw, and aborts, which makes
// libFuzzer keep the input as a finding. The text goes where sanitizer
// reports go, which libFuzzer keeps open when it closes the target's output.
namespace nodra::fuzz {

inline void require(bool holds, std::string_view property, std::string_view seen = {}) {
    if (holds) return;
    const std::string report = "property broken: " + std::string(property) + "\n  seen: " + std::string(seen);
    __sanitizer_report_error_summary(report.c_str());
    std::abort();
}

}  // namespace nodra::fuzz

namespace nodra::fuzz {

// An input whose first byte picks what to do with the rest.
struct Picked {
    unsigned char pick;
    std::string_view rest;
};

inline std::optional<Picked> pick_by_first_byte(const std::uint8_t* data, size_t size) {
    if (size == 0) return std::nullopt;
    return Picked{data[0], std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1)};
}

}  // namespace nodra::fuzz
