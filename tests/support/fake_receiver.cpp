#include "fake_receiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace nodra::testing {

FakeReceiver::FakeReceiver(std::string reply, std::chrono::milliseconds delay)
    : reply_(std::move(reply)), delay_(delay) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(listener_, 512) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        throw std::runtime_error("fake receiver cannot listen");
    port_ = ntohs(sa.sin_port);
    acceptor_ = std::thread([this] {
        while (!stopping_) {
            pollfd p{listener_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            int client = accept(listener_, nullptr, nullptr);
            if (client < 0) continue;
            std::lock_guard lock(mu_);
            client_fds_.push_back(client);
            clients_.emplace_back([this, client] { serve(client); });
        }
    });
}

FakeReceiver::~FakeReceiver() {
    stopping_ = true;
    acceptor_.join();
    {
        std::lock_guard lock(mu_);
        for (int fd : client_fds_) shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : clients_) t.join();
    for (int fd : client_fds_) close(fd);
    close(listener_);
}

void FakeReceiver::serve(int client) {
    std::string data;
    char chunk[8192];
    size_t header_end;
    size_t need = std::string::npos;
    // Read one request: the header block, then Content-Length bytes.
    while (!stopping_) {
        header_end = data.find("\r\n\r\n");
        if (header_end != std::string::npos && need == std::string::npos) {
            size_t length = 0;
            auto at = data.find("Content-Length: ");
            if (at != std::string::npos && at < header_end) length = std::stoul(data.substr(at + 16));
            need = header_end + 4 + length;
        }
        if (need != std::string::npos && data.size() >= need) break;
        ssize_t n = recv(client, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        data.append(chunk, static_cast<size_t>(n));
    }
    {
        std::lock_guard lock(mu_);
        requests_.push_back(data);
    }
    cv_.notify_all();
    if (reply_.empty()) {
        while (!stopping_ && recv(client, chunk, sizeof chunk, 0) > 0) {
        }
        return;
    }
    auto until = std::chrono::steady_clock::now() + delay_;
    while (!stopping_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    send(client, reply_.data(), reply_.size(), MSG_NOSIGNAL);
}

bool FakeReceiver::wait_for_requests(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

std::vector<std::string> FakeReceiver::requests() {
    std::lock_guard lock(mu_);
    return requests_;
}

}  // namespace nodra::testing
