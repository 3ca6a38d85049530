#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace nodra::testing {

// What the kernel holds for one TCP socket.
struct TcpQueues {
    unsigned long unacknowledged = 0;  // sent and not yet acknowledged by the peer
    unsigned long unread = 0;          // received and not yet read; for a listener, connections not yet accepted
};

// The TCP sockets of this network namespace as /proc/net/tcp and
// /proc/net/tcp6 show them. The tables are opened once, with the object, so
// that looking later takes no descriptor: a test may look while it leaves
// none free.
class TcpTable {
public:
    TcpTable();
    ~TcpTable();
    TcpTable(const TcpTable&) = delete;
    TcpTable& operator=(const TcpTable&) = delete;

    // The socket bound to `local_port` and connected to `remote_port`, or the
    // listener on `local_port` when `remote_port` is 0; none when there is none.
    std::optional<TcpQueues> queues(unsigned short local_port, unsigned short remote_port = 0) const;

private:
    int tables_[2];
};

// Looks at `condition` every millisecond until it holds (true) or `limit`
// has passed (false): for states that the kernel keeps and tells nobody of.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace nodra::testing
