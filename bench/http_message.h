#pragma once

#include <fstream>
#include <sstream>
#include <string>

// Small pieces the bench tools share.
namespace nodra::bench {

// Whether `data` holds one whole HTTP message: the header block and
// Content-Length bytes of body.
inline bool message_complete(const std::string& data) {
    const auto head_end = data.find("\r\n\r\n");
    if (head_end == std::string::npos) return false;
    const auto cl = data.find("Content-Length: ");
    const size_t length = cl < head_end ? std::stoul(data.substr(cl + 16)) : 0;
    return data.size() >= head_end + 4 + length;
}

inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace nodra::bench
