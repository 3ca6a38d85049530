/*
 * Links a context made by with_cancel() to its parent's stop token, and lets a thread block until
 * a context is cancelled.
 */
#include "core/context.h"

namespace nodra {

std::shared_ptr<Context> Context::background() { return std::shared_ptr<Context>(new Context()); }

std::shared_ptr<Context> Context::with_cancel(const std::shared_ptr<Context>& parent) {
    auto child = background();
    // Runs at once when the parent is already cancelled.
    child->parent_link_.emplace(parent->source_.get_token(), Cancel{child->source_});
    return child;
}

void Context::wait() const {
    std::mutex mu;
    std::condition_variable_any cancelled;
    std::unique_lock lock(mu);
    // The predicate stays false, so only a stop request ends the wait.
    cancelled.wait(lock, source_.get_token(), [] { return false; });
}

}  // namespace nodra
