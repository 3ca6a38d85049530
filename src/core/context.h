#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

namespace nodra {

// A cancellable context: cancelling it cancels every context derived from it,
// and a context derived from a cancelled one starts cancelled. Waiters block
// until it is cancelled.
class Context {
public:
    static std::shared_ptr<Context> background();
    static std::shared_ptr<Context> with_cancel(const std::shared_ptr<Context>& parent);

    void cancel() { source_.request_stop(); }
    bool cancelled() const { return source_.stop_requested(); }
    void wait() const;

private:
    struct Cancel {
        std::stop_source source;
        void operator()() { source.request_stop(); }
    };
    Context() = default;
    std::stop_source source_;
    // Cancels this context when its parent is cancelled; gone with it.
    std::optional<std::stop_callback<Cancel>> parent_link_;
};

// A bounded queue handing values between threads; put blocks while it is
// full, take while it is empty.
template <class T>
class BoundedQueue {
public:
    explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}
    size_t capacity() const { return capacity_; }

    void put(T value) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return items_.size() < capacity_; });
        items_.push_back(std::move(value));
        cv_.notify_all();
    }

    T take() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !items_.empty(); });
        T value = std::move(items_.front());
        items_.pop_front();
        cv_.notify_all();
        return value;
    }

private:
    const size_t capacity_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<T> items_;
};

}  // namespace nodra
