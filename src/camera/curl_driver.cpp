#include "camera/curl_driver.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "camera/curl_handles.h"

namespace nodra::camera::curl {
namespace {

// How long the transfer thread sleeps when no transfer needs it sooner;
// curl_multi_poll returns earlier for socket activity, for libcurl's own
// timers and for curl_multi_wakeup.
constexpr int kIdlePollMs = 60'000;

class Driver {
public:
    Driver() : multi_(make_multi()) {
        if (multi_) thread_ = std::thread([this] { run(); });
    }

    void start(CURL* easy, TransferCallback on_done) {
        {
            std::unique_lock lock(mu_);
            if (!multi_ || stopping_) {
                lock.unlock();
                return std::move(on_done)(TransferResult{CURLE_FAILED_INIT});
            }
            incoming_.emplace_back(easy, std::move(on_done));
        }
        arrived_.notify_one();
        curl_multi_wakeup(multi_.get());
    }

    // Ends the transfers under way, each as aborted, and the thread.
    void stop() {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        arrived_.notify_one();
        if (multi_) curl_multi_wakeup(multi_.get());
        if (thread_.joinable()) thread_.join();
    }

private:
    using Running = std::unordered_map<CURL*, TransferCallback>;

    // When driving the transfers fails, every transfer under way ends with
    // that failure, since which of them it concerns is unknown; the thread
    // then waits for the next transfer instead of calling again at once into
    // a multi handle that may keep failing.
    void run() {
        Running running;
        while (!stopping()) {
            add_incoming(running);
            int still_running = 0;
            CURLMcode code = curl_multi_perform(multi_.get(), &still_running);
            complete_finished(running);  // those that ended before a failure keep their own result
            if (code == CURLM_OK) code = curl_multi_poll(multi_.get(), nullptr, 0, kIdlePollMs, nullptr);
            if (code != CURLM_OK) {
                end_all(running, TransferResult{CURLE_OK, code});
                wait_for_incoming();
            }
        }
        add_incoming(running);
        end_all(running, TransferResult{CURLE_ABORTED_BY_CALLBACK});
    }

    bool stopping() {
        std::lock_guard lock(mu_);
        return stopping_;
    }

    void wait_for_incoming() {
        std::unique_lock lock(mu_);
        arrived_.wait(lock, [this] { return !incoming_.empty() || stopping_; });
    }

    void add_incoming(Running& running) {
        std::vector<std::pair<CURL*, TransferCallback>> incoming;
        {
            std::lock_guard lock(mu_);
            incoming.swap(incoming_);
        }
        for (auto& [easy, on_done] : incoming) {
            if (curl_multi_add_handle(multi_.get(), easy) == CURLM_OK) {
                running.emplace(easy, std::move(on_done));
            } else {
                std::move(on_done)(TransferResult{CURLE_FAILED_INIT});
            }
        }
    }

    void complete_finished(Running& running) {
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_.get(), &queued)) {
            if (message->msg != CURLMSG_DONE) continue;
            CURL* easy = message->easy_handle;
            const CURLcode result = message->data.result;
            end(running, easy, TransferResult{result});
        }
    }

    void end_all(Running& running, TransferResult result) {
        while (!running.empty()) end(running, running.begin()->first, result);
    }

    // Removing the handle ends its connection and gives the handle back to
    // its owner.
    void end(Running& running, CURL* easy, TransferResult result) {
        curl_multi_remove_handle(multi_.get(), easy);
        auto node = running.extract(easy);
        std::move(node.mapped())(result);
    }

    MultiHandle multi_;
    std::mutex mu_;
    std::condition_variable arrived_;
    std::vector<std::pair<CURL*, TransferCallback>> incoming_;
    bool stopping_ = false;
    std::thread thread_;
};

// Started with the first transfer and never destroyed: a callback of an
// aborted transfer may still hold what it completes while static objects
// are destroyed at exit.
std::atomic<Driver*> started{nullptr};

Driver& driver() {
    static Driver* const instance = [] {
        auto* made = new Driver;
        started = made;
        return made;
    }();
    return *instance;
}

}  // namespace

void start_transfer(CURL* easy, TransferCallback on_done) { driver().start(easy, std::move(on_done)); }

void stop_transfers() {
    if (Driver* running = started.load()) running->stop();
}

}  // namespace nodra::camera::curl
