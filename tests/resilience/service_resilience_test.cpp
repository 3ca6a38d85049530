// The built service, started as a process under a low descriptor limit.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "http_client.h"
#include "server_process.h"

namespace nodra::testing {
namespace {

const std::string kStatusEvent =
    make_request("POST", "/api/v1/events/status", "{}", {{"Content-Type", "application/json"}});

// With more kept-alive terminals than the service has descriptors, every
// one of them is answered, and so is a new event: the longest idle make
// room, and learn so by finding their connection closed.
TEST(ServiceUnderDescriptorLimit, IdleTerminalsCannotKeepANewEventOut) {
    constexpr rlim_t kLimit = 256;
    ServerProcess service({.open_files = std::pair<rlim_t, rlim_t>{kLimit, kLimit}});
    std::vector<std::unique_ptr<Connection>> idle;
    for (rlim_t i = 0; i < kLimit + 44; ++i) {
        idle.push_back(std::make_unique<Connection>(kServicePort));
        idle.back()->send(kStatusEvent);
        ASSERT_EQ(idle.back()->read_reply().status, 200) << "terminal " << i;
    }
    Connection fresh(kServicePort);
    fresh.send(kStatusEvent);
    EXPECT_EQ(fresh.read_reply().status, 200);
    EXPECT_TRUE(idle.front()->closed_by_peer());
}

}  // namespace
}  // namespace nodra::testing
