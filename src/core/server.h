#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/head_budget.h"
#include "core/http.h"

namespace nodra::http {

// How long the server waits for a client before it ends the connection. Only
// waits for the client count: a handler's own waits (for a timer, or for
// another service) are never cut short.
struct ClientLimits {
    // For a request's head to be complete: from a new connection's start, or
    // from the first byte of a later request.
    std::chrono::milliseconds head = std::chrono::seconds(60);
    // For the next request to begin, from the reply before it.
    std::chrono::milliseconds keep_alive = std::chrono::seconds(75);
    // For a body, and for a reply's taking, to make any progress.
    std::chrono::milliseconds progress = std::chrono::seconds(60);
    // The most a request's head may hold, in bytes; a larger one is refused
    // with 431.
    size_t head_bytes = 1 << 20;
};

// An asynchronous HTTP/1.1 server: every connection runs as one coroutine on
// a small fixed set of threads, so a waiting request holds no thread.
class Server {
public:
    // `address` is "host:port"; port 0 picks a free port (for tests). The
    // unfinished heads of its connections share `head_budget` with those of
    // every other server given it.
    Server(std::string address, Handler handler, ClientLimits limits = {},
           HeadBudget& head_budget = HeadBudget::process());
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Opens the listener. A wildcard IPv4 host listens dual-stack where the
    // system allows. The error reads like "listen tcp 0.0.0.0:80: bind:
    // address already in use".
    MaybeError listen();
    // Takes over a listening socket opened elsewhere (handed over by the
    // service manager) instead of opening one; the server closes it.
    MaybeError listen_on(int fd);
    unsigned short port() const;

    // Serves on the listener until shut down (then ServerClosed()) or until
    // accepting fails. Blocks the calling thread. When accepting finds no
    // descriptor free, every server in the process closes its longest-idle
    // kept-alive connections to make room, and then, if that was not
    // enough, those that have waited longest for a head.
    MaybeError serve();

    // Graceful shutdown, callable from any thread: stops accepting, closes
    // idle connections and lets requests in progress finish.
    void shutdown();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace nodra::http
