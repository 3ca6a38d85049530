#include "tcp_queues.h"

#include <fcntl.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>
#include <thread>

namespace nodra::testing {
namespace {

// The whole table as it is now: read from the start again, which makes the
// kernel write it afresh.
std::string read_afresh(int fd) {
    std::string text;
    char chunk[16384];
    for (ssize_t n; (n = ::pread(fd, chunk, sizeof chunk, static_cast<off_t>(text.size()))) > 0;) text.append(chunk, n);
    return text;
}

// The port of an address as the tables write it, "0100007F:B741".
unsigned long port_of(const std::string& address) { return std::stoul(address.substr(address.rfind(':') + 1), nullptr, 16); }

}  // namespace

TcpTable::TcpTable() : tables_{::open("/proc/net/tcp", O_RDONLY | O_CLOEXEC), ::open("/proc/net/tcp6", O_RDONLY | O_CLOEXEC)} {
    if (tables_[0] < 0) throw std::runtime_error("cannot open /proc/net/tcp");
}

TcpTable::~TcpTable() {
    for (int fd : tables_) {
        if (fd >= 0) ::close(fd);
    }
}

std::optional<TcpQueues> TcpTable::queues(unsigned short local_port, unsigned short remote_port) const {
    constexpr const char* kListening = "0A";
    for (int fd : tables_) {
        if (fd < 0) continue;  // no IPv6
        std::istringstream table(read_afresh(fd));
        std::string line;
        std::getline(table, line);  // the column names
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues;
            fields >> slot >> local >> remote >> state >> queues;
            if (port_of(local) != local_port || port_of(remote) != remote_port) continue;
            if (remote_port == 0 && state != kListening) continue;
            const auto colon = queues.find(':');
            return TcpQueues{std::stoul(queues.substr(0, colon), nullptr, 16),
                             std::stoul(queues.substr(colon + 1), nullptr, 16)};
        }
    }
    return std::nullopt;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace nodra::testing
