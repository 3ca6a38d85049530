#pragma once

#include <string>

namespace nodra::testing {

// Redirects a descriptor (standard error by default) of this process to a
// temporary file for the life of the object; text() reads what was written.
class DescriptorCapture {
public:
    explicit DescriptorCapture(int fd = 2);
    ~DescriptorCapture();
    DescriptorCapture(const DescriptorCapture&) = delete;
    DescriptorCapture& operator=(const DescriptorCapture&) = delete;
    std::string text() const;

private:
    int fd_;
    int saved_;
    std::string path_;
};

}  // namespace nodra::testing
