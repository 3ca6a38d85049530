#include "core/context.h"

namespace nodra {

std::shared_ptr<Context> Context::background() { return std::shared_ptr<Context>(new Context()); }

std::shared_ptr<Context> Context::with_cancel(const std::shared_ptr<Context>& parent) {
    auto child = std::shared_ptr<Context>(new Context());
    std::lock_guard lock(parent->mu_);
    if (parent->cancelled_) {
        child->cancelled_ = true;
    } else {
        parent->children_.push_back(child);
    }
    return child;
}

void Context::cancel() {
    std::vector<std::weak_ptr<Context>> children;
    {
        std::lock_guard lock(mu_);
        if (cancelled_) return;
        cancelled_ = true;
        children.swap(children_);
    }
    cv_.notify_all();
    for (auto& weak : children) {
        if (auto child = weak.lock()) child->cancel();
    }
}

bool Context::cancelled() const {
    std::lock_guard lock(mu_);
    return cancelled_;
}

void Context::wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return cancelled_; });
}

}  // namespace nodra
