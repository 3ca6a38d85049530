#include "tcp_queues.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <stdexcept>
#include <string_view>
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

// A number the tables write in hexadecimal.
unsigned long hex_number(std::string_view text) {
    unsigned long value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value, 16);
    return value;
}

// The port of an address as the tables write it, "0100007F:B741".
unsigned long port_of(std::string_view address) { return hex_number(address.substr(address.rfind(':') + 1)); }

// The first `n` fields of a line, which runs of spaces separate. Plain
// string views rather than streams: a stream's calls are checked through its
// type at run time by the sanitizers, which needs descriptors that a test
// looking here may have left none of.
template <size_t n>
std::array<std::string_view, n> fields_of(std::string_view line) {
    std::array<std::string_view, n> fields{};
    for (auto& field : fields) {
        const size_t start = line.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        line.remove_prefix(start);
        const size_t end = std::min(line.find(' '), line.size());
        field = line.substr(0, end);
        line.remove_prefix(end);
    }
    return fields;
}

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
        const std::string table = read_afresh(fd);
        std::string_view rest = table;
        rest.remove_prefix(std::min(rest.find('\n'), rest.size()));  // the column names
        while (!rest.empty()) {
            rest.remove_prefix(1);  // the line feed before the line
            const std::string_view line = rest.substr(0, rest.find('\n'));
            rest.remove_prefix(line.size());
            const auto [slot, local, remote, state, queues] = fields_of<5>(line);
            if (queues.empty()) continue;
            if (port_of(local) != local_port || port_of(remote) != remote_port) continue;
            if (remote_port == 0 && state != kListening) continue;
            const auto colon = queues.find(':');
            return TcpQueues{hex_number(queues.substr(0, colon)), hex_number(queues.substr(colon + 1))};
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
