#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nodra::testing {

struct Reply {
    int status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;  // in wire order
    std::string body;
    // The first value of a header, names compared without regard to case.
    std::optional<std::string> header(const std::string& name) const;
};

// A raw TCP connection for speaking HTTP byte for byte.
class Connection {
public:
    explicit Connection(unsigned short port, const std::string& host = "127.0.0.1");
    // Takes over a socket the caller has connected itself: one made
    // beforehand, connected while the process has no descriptor free, or one
    // with options of its own.
    static std::unique_ptr<Connection> adopt(int connected_fd);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void send(const std::string& bytes);
    // Reads one reply (a HEAD reply has no body, whatever its Content-Length).
    // Throws when the connection ends first or the time runs out.
    Reply read_reply(bool head = false, std::chrono::milliseconds limit = std::chrono::seconds(15));
    // True when the peer closes the connection within `limit` with nothing
    // more to read.
    bool closed_by_peer(std::chrono::milliseconds limit = std::chrono::seconds(5));
    void close_write();
    // Reads and drops up to `bytes` bytes, those left unread by read_reply
    // first; how many came before the connection ended or `limit` ran out.
    size_t discard(size_t bytes, std::chrono::milliseconds limit = std::chrono::seconds(15));
    // The port of this end of the connection.
    unsigned short local_port() const;

private:
    Connection() = default;
    bool fill(std::chrono::steady_clock::time_point deadline);
    int fd_ = -1;
    std::string buffer_;
};

// Sends one request on a new connection and reads its reply.
Reply exchange(const std::string& request, unsigned short port, bool head = false);

// A request with a Host header, a Content-Length and the body.
std::string make_request(const std::string& method, const std::string& target, const std::string& body = "",
                         const std::vector<std::pair<std::string, std::string>>& headers = {});

}  // namespace nodra::testing
