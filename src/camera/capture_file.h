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
// A body is written to a file beside it, path + ".new" (0644), which is then
// renamed over it: a store that fails (a full disk, say) leaves the earlier
// capture as it was, and the file never holds part of a body. Stores that
// arrive at the same time are written one at a time, the newest waiting body
// superseding older ones (SupersedingWriter). Two descriptors are kept, so
// that a store needs no free descriptor: one is given up for the new file,
// which then takes the place of the other.
class CaptureFile {
public:
    explicit CaptureFile(std::string path);
    ~CaptureFile();
    CaptureFile(const CaptureFile&) = delete;
    CaptureFile& operator=(const CaptureFile&) = delete;

    // Opens the file for writing, creating it (0644) when missing; what it
    // holds stays until the next store. A file beside it that a store cut
    // short by a crash left is removed. Call it before the first store and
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
