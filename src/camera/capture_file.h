#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "camera/superseding_writer.h"
#include "core/error.h"

namespace nodra::camera {

// The file that holds the body of the last captured request, whole.
//
// Stores that arrive at the same time are written one at a time, the newest
// waiting body superseding older ones (SupersedingWriter), so the file always
// holds exactly one whole body. The file is kept open, and a second
// descriptor with it, so that a store needs no free descriptor, not even to
// create the file again (0644) when someone removed or replaced it.
class CaptureFile {
public:
    explicit CaptureFile(std::string path);
    ~CaptureFile();
    CaptureFile(const CaptureFile&) = delete;
    CaptureFile& operator=(const CaptureFile&) = delete;

    // Opens the file for writing, creating it (0644) when missing; what it
    // holds stays until the next store. Call it before the first store and
    // before the process may run out of descriptors; a store opens a file
    // that is not open yet itself. The error names the path.
    MaybeError open();

    // The caller keeps `body` alive until store() returns.
    boost::asio::awaitable<MaybeError> store(std::string_view body);

private:
    struct File;
    std::shared_ptr<File> file_;
    SupersedingWriter writer_;
};

}  // namespace nodra::camera
