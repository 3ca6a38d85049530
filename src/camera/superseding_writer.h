#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string_view>

#include "core/error.h"

namespace nodra::camera {

// Writes whole bodies one at a time where only the newest body matters.
//
// Writers may arrive at the same time: one writes while the others leave
// their bodies behind, and only the newest waiting body is written next; the
// older ones are superseded. store() returns once the given body, or a newer
// one that superseded it, has been written, with the result of that write;
// when that write threw, store() rethrows it. Either way the next body waiting
// is written, so a write that throws holds up no later store.
class SupersedingWriter {
public:
    // Writes one body whole; never called by two threads at once.
    using Write = std::function<MaybeError(std::string_view body)>;

    explicit SupersedingWriter(Write write);
    ~SupersedingWriter();
    SupersedingWriter(const SupersedingWriter&) = delete;
    SupersedingWriter& operator=(const SupersedingWriter&) = delete;

    // The caller keeps `body` alive until store() returns.
    boost::asio::awaitable<MaybeError> store(std::string_view body);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace nodra::camera
