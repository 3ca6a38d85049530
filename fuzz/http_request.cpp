// The HTTP request path: the input is the bytes a client sends on one
// connection. They go to the real server, in this process, over loopback,
// and through the real router with the real handlers, exactly as from a
// peer; the target then reads every reply until the server closes the
// connection. All the input is sent before the server reads it, and the
// client's side is shut down after it, so a run depends on the bytes alone.
// Captured bodies go to cam.cml in the working directory.
//
// What follows the first kReplyMark in the input is what the plate receiver,
// also in this process, answers to every plate event the alarms post, before
// it closes the connection: so reading and logging a receiver's reply is
// fuzzed too. An input without the mark has the receiver close at once.
// Redirects are kept to the receiver: every Location header it sends is
// rewritten to its own path.
//
// Beyond crashes, sanitizer reports and hangs (libFuzzer's -timeout), it
// checks that no request with both Transfer-Encoding and Content-Length
// reaches a handler, and what handlers put into a reply: header names are
// tokens, values hold no CR, LF or NUL, and a redirect's Location has a path
// escaped as a URL path. Inputs that ask for a scan are left out: its reply
// waits three seconds, which fuzzing cannot afford.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "camera/plate_receiver.h"
#include "check.h"
#include "core/http.h"
#include "core/server.h"
#include "routes.h"
#include "schema/registry.h"

namespace {

using nodra::fuzz::require;

bool is_token_char(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// A path as a URL carries it: only the bytes a path may hold as they are,
// everything else, "?" and "#" among them, as "%" and two hex digits.
bool is_escaped_path(std::string_view path) {
    for (size_t i = 0; i < path.size(); ++i) {
        const unsigned char c = path[i];
        if (c == '%') {
            if (i + 2 >= path.size() || !is_hex(path[i + 1]) || !is_hex(path[i + 2])) return false;
            i += 2;
            continue;
        }
        const bool plain = std::isalnum(c) || std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) !=
                                                  std::string_view::npos;
        if (!plain) return false;
    }
    return true;
}

void check_reply(const nodra::http::ResponseWriter& w) {
    for (const auto& h : w.headers()) {
        bool token = !h.name.empty();
        for (unsigned char c : h.name) token = token && is_token_char(c);
        require(token, "a reply header's name is a token", h.name);
        require(h.value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos,
                "a reply header's value holds no CR, LF or NUL", h.value);
        if (h.name == "Location") {
            const std::string_view location = h.value;
            const std::string_view path = location.substr(0, location.find('?'));
            require(path.starts_with('/') && is_escaped_path(path), "a Location's path is escaped as a URL path",
                    location);
        }
    }
}

// The service's own handler, watched: what reaches it and every reply it
// makes are checked.
nodra::http::Handler checked(nodra::http::Handler inner) {
    return [inner = std::move(inner)](nodra::http::Request& r,
                                      nodra::http::ResponseWriter& w) -> boost::asio::awaitable<void> {
        // Framed two ways, its body could be read as a request.
        require(!(r.header("Transfer-Encoding") && r.header("Content-Length")),
                "a request with both Transfer-Encoding and Content-Length is refused before any handler",
                r.target());
        co_await inner(r, w);
        check_reply(w);
    };
}

unsigned short server_port = 0;

int connect_to_server() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    require(fd >= 0, "a client socket can be made");
    // The client closes first, so each connection leaves its port waiting a
    // minute (TIME_WAIT): at hundreds of inputs a second one source address
    // runs out of ports. Each connection comes from the next of the 65,534
    // loopback addresses 127.1.0.1 to 127.1.255.254, each with ports of its own.
    static std::uint16_t source = 0;
    if (++source == 0xffff) source = 1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7f010000u | source);
    require(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0, "a loopback source address is free");
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(server_port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int error = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 ? 0 : errno;
    if (error == EINTR) {
        // libFuzzer's alarm for its time limit interrupted the connect, which
        // goes on meanwhile: wait for it to end and take its outcome.
        pollfd p{fd, POLLOUT, 0};
        while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
        socklen_t size = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
    }
    require(error == 0, "the server takes a connection", std::strerror(error));
    return fd;
}

// Sends `request`, then shuts the sending side; reads replies all along
// (a pipelined input's replies could otherwise fill the socket and stall
// the server) until the server closes the connection.
std::string exchange(std::string_view request) {
    const int fd = connect_to_server();
    std::string replies;
    bool sending = true;
    if (request.empty()) {
        ::shutdown(fd, SHUT_WR);
        sending = false;
    }
    for (;;) {
        pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
        ::poll(&p, 1, -1);
        if (sending && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t n = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) request.remove_prefix(static_cast<size_t>(n));
            // A server that has closed the connection takes no more.
            if (request.empty() || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                ::shutdown(fd, SHUT_WR);
                sending = false;
            }
        }
        if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
            char buf[16384];
            const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
            if (n > 0) replies.append(buf, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    return replies;
}

constexpr std::string_view kReplyMark = "\n=== receiver ===\n";

// Every header line naming a Location, in any case, made to name the
// receiver's own path, so that no redirect leaves it.
std::string kept_to_the_receiver(std::string_view reply) {
    constexpr std::string_view kName = "location:";
    std::string out;
    for (size_t start = 0; start < reply.size();) {
        size_t end = reply.find('\n', start);
        end = end == std::string_view::npos ? reply.size() : end + 1;
        const std::string_view line = reply.substr(start, end - start);
        const bool location = line.size() >= kName.size() &&
                              std::equal(kName.begin(), kName.end(), line.begin(), [](char name, char seen) {
                                  return name == std::tolower(static_cast<unsigned char>(seen));
                              });
        if (location) {
            out += "Location: /new-plate\r\n";
        } else {
            out += line;
        }
        start = end;
    }
    return out;
}

// The plate receiver: one connection at a time, each request read whole by
// its Content-Length, answered with the current input's reply, then closed.
class Receiver {
public:
    Receiver() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        require(listener_ >= 0 && ::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
                    ::listen(listener_, 16) == 0,
                "the receiver listens");
        socklen_t size = sizeof sa;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &size);
        port_ = ntohs(sa.sin_port);
        std::thread([this] { serve(); }).detach();
    }

    unsigned short port() const { return port_; }

    void answer_with(std::string_view reply) {
        std::lock_guard lock(mu_);
        reply_ = kept_to_the_receiver(reply);
    }

private:
    void serve() {
        for (;;) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            // A client that stops sending holds the receiver no longer than this.
            const timeval limit{5, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            if (read_request(fd)) {
                std::string reply;
                {
                    std::lock_guard lock(mu_);
                    reply = reply_;
                }
                ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
            }
            ::close(fd);
        }
    }

    static bool read_request(int fd) {
        std::string request;
        size_t head_end = std::string::npos;
        size_t length = 0;
        char buf[16384];
        while (head_end == std::string::npos || request.size() < head_end + length) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            request.append(buf, static_cast<size_t>(n));
            if (head_end == std::string::npos && (head_end = request.find("\r\n\r\n")) != std::string::npos) {
                head_end += 4;
                const size_t field = request.find("Content-Length: ");
                if (field < head_end) length = std::strtoul(request.c_str() + field + 16, nullptr, 10);
            }
        }
        return true;
    }

    int listener_ = -1;
    unsigned short port_ = 0;
    std::mutex mu_;
    std::string reply_;
};

Receiver* receiver = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Never destroyed: its thread still runs while the process exits.
    receiver = new Receiver;
    require(!nodra::camera::configure_plate_receiver("127.0.0.1:" + std::to_string(receiver->port())),
            "the plate receiver can be set");
    nodra::schema::register_schemas();

    // Serving until the process ends, and never destroyed: its loop thread
    // still runs while the process exits.
    static auto* const server = new nodra::http::Server("127.0.0.1:0", checked(nodra::NewRouter()));
    require(!server->listen(), "the server listens");
    server_port = server->port();
    std::thread([] { server->serve(); }).detach();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t mark = input.find(kReplyMark);
    const std::string_view request = input.substr(0, mark);
    if (request.find(" /rtscan ") != std::string_view::npos) return -1;
    receiver->answer_with(mark == std::string_view::npos ? "" : input.substr(mark + kReplyMark.size()));
    const std::string replies = exchange(request);
    require(replies.empty() || replies.starts_with("HTTP/1.1 "), "replies start with a status line", replies);
    return 0;
}
