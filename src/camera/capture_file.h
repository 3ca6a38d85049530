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
// Room for a body is set aside in the file before it is written there in
// place, so a store that does not fit (a full disk, say) fails with the
// earlier capture as it was. Where the filesystem cannot set room aside, a
// body is written to a new file beside it, path + ".new" (0644), which is
// then renamed over it. No link is followed: a link in the place of the
// file, or of the file beside it where that is written, fails the store.
// Stores that arrive at the same time are written one at a time, on a
// thread of their own, the newest waiting body superseding older ones
// (SupersedingWriter). Two descriptors are kept, so that a store needs no
// free descriptor: one is given up for a file opened anew, which then takes
// the place of the other.
class CaptureFile {
public:
    explicit CaptureFile(std::string path);
    ~CaptureFile();
    CaptureFile(const CaptureFile&) = delete;
    CaptureFile& operator=(const CaptureFile&) = delete;

    // Opens the file for writing, never through a link, creating it (0644)
    // when missing; what it holds stays until the next store. A file beside
    // it that a store cut short by a crash left is removed (a link there
    // too). Call it before the first store and before the process may run
    // out of descriptors; a store opens a file that is not open yet itself.
    // The error names the path.
    MaybeError open();

    // The caller keeps `body` alive until store() returns.
    boost::asio::awaitable<MaybeError> store(std::string_view body);

private:
    struct File;
    std::shared_ptr<File> file_;
    SupersedingWriter writer_;
};

}  // namespace nodra::camera
