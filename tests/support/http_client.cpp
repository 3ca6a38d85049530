/*
 * Speaks HTTP over a POSIX socket, with the request bytes sent exactly as given. Incoming bytes
 * pass through buffer_: fill() appends what arrives before a deadline, and read_reply() and
 * discard() take from the front, so bytes beyond one reply stay for the next call. A Connection
 * owns its descriptor and closes it when destroyed. exchange() covers the plain case of one
 * request and one reply.
 */
#include "http_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace nodra::testing {

std::optional<std::string> Reply::header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
        if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    }
    return std::nullopt;
}

Connection::Connection(unsigned short port, const std::string& host) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0)
        throw std::runtime_error("cannot resolve " + host);
    // Taking the family from the resolved address lets the host be IPv4 or IPv6. Only the first
    // address found is tried.
    fd_ = socket(res->ai_family, SOCK_STREAM, 0);
    int rc = fd_ < 0 ? -1 : ::connect(fd_, res->ai_addr, res->ai_addrlen);
    freeaddrinfo(res);
    if (rc != 0) throw std::runtime_error("cannot connect to " + host + ":" + std::to_string(port));
}

std::unique_ptr<Connection> Connection::adopt(int connected_fd) {
    // The default constructor is private and out of reach of std::make_unique, hence the plain
    // new. From here on the Connection closes the descriptor.
    std::unique_ptr<Connection> c(new Connection());
    c->fd_ = connected_fd;
    return c;
}

Connection::~Connection() {
    if (fd_ >= 0) ::close(fd_);
}

void Connection::send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // The kernel may accept only part of the bytes, so the loop goes on from `sent`.
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the test process.
        ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("send failed");
        sent += static_cast<size_t>(n);
    }
}

// Ends the sending side only, so a reply can still be read.
void Connection::close_write() { ::shutdown(fd_, SHUT_WR); }

unsigned short Connection::local_port() const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) throw std::runtime_error("getsockname failed");
    const auto port = address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                                    : reinterpret_cast<sockaddr_in*>(&address)->sin_port;
    return ntohs(port);
}

// Appends the bytes of one recv. False stands alike for time run out, the peer's close and an
// error. The deadline is a point in time, so repeated calls share one limit instead of each
// starting afresh.
bool Connection::fill(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // Polling first keeps recv from blocking past the deadline.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
}

Reply Connection::read_reply(bool head, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
        if (!fill(deadline)) throw std::runtime_error("no complete reply header; got: " + buffer_);
    }
    std::string head_text = buffer_.substr(0, end);
    // Drops the header and its four-byte blank line, leaving buffer_ at the start of the body.
    buffer_.erase(0, end + 4);

    Reply reply;
    size_t line_end = head_text.find("\r\n");
    std::string status_line = head_text.substr(0, line_end);
    // Relies on the fixed layout of the status line: in "HTTP/1.1 200 OK" the code is the three
    // characters from 9 and the reason starts at 13.
    reply.status = std::stoi(status_line.substr(9, 3));
    reply.reason = status_line.size() > 13 ? status_line.substr(13) : "";
    // A reply with no header fields has no line break here, so pos goes to the end and the loop is
    // skipped.
    size_t pos = line_end == std::string::npos ? head_text.size() : line_end + 2;
    while (pos < head_text.size()) {
        size_t e = head_text.find("\r\n", pos);
        if (e == std::string::npos) e = head_text.size();
        std::string line = head_text.substr(pos, e - pos);
        size_t colon = line.find(':');
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        reply.headers.emplace_back(line.substr(0, colon), value);
        pos = e + 2;
    }
    // A 100 reply has no body and the final reply follows on the same connection, so the caller
    // reads again for it.
    if (reply.status == 100) return reply;
    size_t length = 0;
    // Without a Content-Length the body stays empty, and bytes that follow remain in buffer_ for
    // discard().
    if (auto cl = reply.header("Content-Length")) length = std::stoul(*cl);
    if (head) length = 0;
    while (buffer_.size() < length) {
        if (!fill(deadline)) throw std::runtime_error("reply body cut short");
    }
    reply.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return reply;
}

size_t Connection::discard(size_t bytes, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    size_t dropped = 0;
    while (dropped < bytes) {
        // Reads only once the buffer is used up, so a huge body is dropped in chunks of at most 64
        // KiB instead of piling up.
        if (buffer_.empty() && !fill(deadline)) break;
        const size_t n = std::min(bytes - dropped, buffer_.size());
        buffer_.erase(0, n);
        dropped += n;
    }
    return dropped;
}

bool Connection::closed_by_peer(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    pollfd p{fd_, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char c;
    // recv gives 0 only for an orderly close; a reset gives -1 and so false. When data is waiting,
    // this takes one byte of it, so a reply can't be read whole afterwards.
    return ::recv(fd_, &c, 1, 0) == 0 && buffer_.empty();
}

Reply exchange(const std::string& request, unsigned short port, bool head) {
    Connection c(port);
    c.send(request);
    return c.read_reply(head);
}

std::string make_request(const std::string& method, const std::string& target, const std::string& body,
                         const std::vector<std::pair<std::string, std::string>>& headers) {
    std::string r = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
    for (const auto& [k, v] : headers) r += k + ": " + v + "\r\n";
    // Written even for an empty body, as "Content-Length: 0", and after the caller's headers,
    // which should therefore not bring their own unless a test wants two.
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return r;
}

}  // namespace nodra::testing
