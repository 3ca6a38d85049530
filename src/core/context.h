#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace nodra {

// A cancellable context: cancelling it cancels every context derived from it.
// Waiters block until it is cancelled.
class Context : public std::enable_shared_from_this<Context> {
public:
    static std::shared_ptr<Context> background();
    static std::shared_ptr<Context> with_cancel(const std::shared_ptr<Context>& parent);

    void cancel();
    bool cancelled() const;
    void wait() const;

private:
    Context() = default;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool cancelled_ = false;
    std::vector<std::weak_ptr<Context>> children_;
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
