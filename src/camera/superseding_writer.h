#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "core/error.h"

namespace nodra::camera {

// Writes whole bodies one at a time, on a thread of its own, where only the
// newest body matters.
//
// Writers may arrive at the same time: the writer's thread writes one body
// while the others leave theirs behind, and only the newest waiting body is
// written next; the older ones are superseded. A store's caller never waits
// for the disk on its own thread: store() returns, on the caller's executor,
// once the given body, or a newer one that superseded it, has been written,
// with the result of that write; when that write threw, store() rethrows it.
// Either way the next body waiting is written, so a write that throws holds
// up no later store.
class SupersedingWriter {
public:
    // Writes one body whole; called on the writer's thread only.
    using Write = std::function<MaybeError(std::string_view body)>;

    explicit SupersedingWriter(Write write);
    // Writes what still waits, then joins the writer's thread.
    ~SupersedingWriter();
    SupersedingWriter(const SupersedingWriter&) = delete;
    SupersedingWriter& operator=(const SupersedingWriter&) = delete;

    // The caller keeps `body` alive until store() returns.
    boost::asio::awaitable<MaybeError> store(std::string_view body);

private:
    struct State;
    std::shared_ptr<State> state_;
    std::jthread thread_;  // after state_: joined before the state goes
};

}  // namespace nodra::camera
