#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace nodra::testing {

// For its lifetime, leaves this process no free descriptor: the soft
// open-files limit is lowered (to at most `limit`) and every slot below it is
// taken, so that any open fails with EMFILE. The end gives the slots back and
// restores the limit, whatever the test did meanwhile.
class NoDescriptorFree {
public:
    explicit NoDescriptorFree(rlim_t limit = 256) {
        if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) throw std::runtime_error("getrlimit failed");
        rlimit lowered = saved_;
        lowered.rlim_cur = std::min(saved_.rlim_cur, limit);
        if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) throw std::runtime_error("setrlimit failed");
        for (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0; fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0)) {
            taken_.push_back(fd);
        }
    }
    ~NoDescriptorFree() {
        for (int fd : taken_) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    NoDescriptorFree(const NoDescriptorFree&) = delete;
    NoDescriptorFree& operator=(const NoDescriptorFree&) = delete;

private:
    rlimit saved_{};
    std::vector<int> taken_;
};

}  // namespace nodra::testing
