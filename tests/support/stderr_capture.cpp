/*
 * Puts a temporary file under the descriptor's number with dup2 and restores the saved duplicate
 * at destruction, so code that writes to that number needs no change while text() rereads the file
 * by its path.
 */
#include "stderr_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "server_process.h"

namespace nodra::testing {

DescriptorCapture::DescriptorCapture(int fd) : fd_(fd), saved_(dup(fd)) {
    char tmpl[] = "/tmp/nodra-capture-XXXXXX";
    int file = mkstemp(tmpl);
    if (file < 0 || saved_ < 0) throw std::runtime_error("cannot capture descriptor");
    path_ = tmpl;
    dup2(file, fd_);
    close(file);
}

DescriptorCapture::~DescriptorCapture() {
    dup2(saved_, fd_);
    close(saved_);
    unlink(path_.c_str());
}

std::string DescriptorCapture::text() const { return read_file(path_); }

}  // namespace nodra::testing
