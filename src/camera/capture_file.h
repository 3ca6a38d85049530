#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace nodra::camera {

// The file that holds the body of the last captured request, whole.
//
// Writers may arrive at the same time: one writes while the others leave
// their bodies behind, and only the newest waiting body is written next, so
// the file always holds exactly one whole body. store() returns once the
// given body, or a newer one that superseded it, is in the file. The file is
// kept open; it is created again (0644) when someone removed or replaced it.
class CaptureFile {
public:
    explicit CaptureFile(std::string path);
    ~CaptureFile();
    CaptureFile(const CaptureFile&) = delete;
    CaptureFile& operator=(const CaptureFile&) = delete;

    // The caller keeps `body` alive until store() returns.
    boost::asio::awaitable<MaybeError> store(std::string_view body);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace nodra::camera
