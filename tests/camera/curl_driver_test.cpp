// The transfer thread when libcurl's multi interface fails under it.
//
// This binary defines curl_multi_perform and curl_multi_poll itself: the
// driver's calls reach these definitions, which fail on demand and otherwise
// pass on to libcurl's own (found with dlsym(RTLD_NEXT, ...)).
#include <curl/curl.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "camera/http_post.h"
#include "fake_receiver.h"

namespace {

std::atomic<CURLMcode> perform_failure{CURLM_OK};
std::atomic<CURLMcode> poll_failure{CURLM_OK};
std::atomic<long> multi_calls{0};

template <class Fn>
Fn libcurls(const char* name) {
    void* fn = dlsym(RTLD_NEXT, name);
    if (fn == nullptr) throw std::runtime_error(std::string("libcurl has no ") + name);
    return reinterpret_cast<Fn>(fn);
}

}  // namespace

extern "C" CURLMcode curl_multi_perform(CURLM* multi, int* running) {
    static const auto real = libcurls<decltype(&curl_multi_perform)>("curl_multi_perform");
    ++multi_calls;
    if (CURLMcode failure = perform_failure; failure != CURLM_OK) return failure;
    return real(multi, running);
}

extern "C" CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extra[], unsigned extra_count, int timeout_ms,
                                     int* ready) {
    static const auto real = libcurls<decltype(&curl_multi_poll)>("curl_multi_poll");
    ++multi_calls;
    if (CURLMcode failure = poll_failure; failure != CURLM_OK) return failure;
    return real(multi, extra, extra_count, timeout_ms, ready);
}

namespace nodra::camera {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Answer;
using testing::FakeReceiver;

// Guards against a transfer that never ends: it fails the test instead of
// hanging it.
constexpr auto kHangGuard = 15s;

SendResult post(const std::string& url) {
    static const std::string body = R"({"Plate":"AB123"})";
    SendResult out{{}, Error("the exchange did not end")};
    asio::io_context io;
    asio::co_spawn(io, sendRequest(url, "POST", body), [&](std::exception_ptr, SendResult result) {
        out = std::move(result);
    });
    io.run_for(kHangGuard);
    return out;
}

TEST(CurlDriver, AFailingMultiHandleEndsTheTransfersWithAnError) {
    FakeReceiver receiver([](const std::string&) {
        return Answer{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"};
    });
    const std::string url = "http://" + receiver.host() + "/new-plate";
    struct Case {
        const char* call;
        std::atomic<CURLMcode>& failure;
        CURLMcode code;
    } cases[] = {
        {"curl_multi_perform", perform_failure, CURLM_INTERNAL_ERROR},
        {"curl_multi_poll", poll_failure, CURLM_OUT_OF_MEMORY},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.call);
        c.failure = c.code;
        SendResult failed = post(url);
        ASSERT_TRUE(failed.error);
        EXPECT_EQ(failed.error->text(), "can't send request: Post \"" + url + "\": the transfer loop failed: " +
                                            curl_multi_strerror(c.code));

        // With nothing left to drive, the thread waits for the next transfer
        // rather than calling again into a multi handle that keeps failing.
        const long calls = multi_calls;
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(multi_calls, calls);

        // The next transfer after the failure is driven as usual.
        c.failure = CURLM_OK;
        SendResult next = post(url);
        EXPECT_FALSE(next.error) << next.error->text();
        EXPECT_EQ(next.body, "ok");
    }
}

}  // namespace
}  // namespace nodra::camera
