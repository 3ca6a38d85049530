#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nodra::testing {

// A plate receiver for tests, on 127.0.0.1 with an ephemeral port: records
// every request it gets, byte for byte, and answers each with `reply` after
// `delay`. With an empty reply it keeps the connection open and never answers.
class FakeReceiver {
public:
    explicit FakeReceiver(std::string reply, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    ~FakeReceiver();

    unsigned short port() const { return port_; }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    // Waits until `n` requests have arrived (false when the time runs out).
    bool wait_for_requests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(15));
    std::vector<std::string> requests();

private:
    void serve(int client);

    int listener_ = -1;
    unsigned short port_ = 0;
    std::string reply_;
    std::chrono::milliseconds delay_;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> requests_;
    std::vector<std::thread> clients_;
    std::vector<int> client_fds_;
};

}  // namespace nodra::testing
