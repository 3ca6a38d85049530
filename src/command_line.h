#pragma once

#include <optional>

namespace nodra {

// The service takes no argument; --version and --help are answered and end
// the process, anything else is refused with the usage. Returns the exit
// status when the process is to end, nothing when it is to serve.
std::optional<int> answer_command_line(int argc, char** argv);

}  // namespace nodra
