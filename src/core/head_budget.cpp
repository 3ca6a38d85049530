#include "core/head_budget.h"

#include <boost/asio/post.hpp>
#include <iterator>
#include <utility>

namespace nodra::http {

HeadBudget& HeadBudget::process() {
    // Never destroyed: connections may release their heads while the
    // process ends.
    static HeadBudget& budget = *new HeadBudget(64 << 20);
    return budget;
}

bool HeadBudget::grow(const Holder& holder, std::size_t bytes) {
    const std::lock_guard lock(mutex_);
    auto& by_self = heads_.get<BySelf>();
    auto it = by_self.find(holder.self);
    if (it == by_self.end()) it = by_self.insert({holder.self, 0, holder, false}).first;
    if (it->refused) return false;
    const std::size_t before = it->bytes;
    held_ += bytes - before;
    by_self.modify(it, [bytes](Head& head) { head.bytes = bytes; });
    // The largest heads not chosen yet are refused until what stays fits.
    auto& by_size = heads_.get<BySize>();
    for (auto largest = by_size.rbegin(); held_ - refused_ > limit_ && largest != by_size.rend(); ++largest) {
        if (largest->refused) continue;
        if (largest->self == holder.self) {
            held_ -= bytes;
            released_ += before;
            by_size.erase(std::next(largest).base());
            return false;
        }
        by_size.modify(std::next(largest).base(), [](Head& head) { head.refused = true; });
        refused_ += largest->bytes;
        boost::asio::post(largest->holder.executor, [this, self = largest->self] { refuse_if_chosen(self); });
    }
    return true;
}

void HeadBudget::refuse_if_chosen(const void* self) {
    void (*refuse)(void*) = nullptr;
    void* holder = nullptr;
    {
        const std::lock_guard lock(mutex_);
        const auto it = heads_.get<BySelf>().find(self);
        // Released since, and perhaps another head at the same place now.
        if (it == heads_.get<BySelf>().end() || !it->refused) return;
        refuse = it->holder.refuse;
        holder = it->holder.self;
    }
    // Only this thread releases the holder's head: it lives on until this
    // returns.
    refuse(holder);
}

void HeadBudget::release(const void* self) {
    const std::lock_guard lock(mutex_);
    const auto it = heads_.get<BySelf>().find(self);
    if (it == heads_.get<BySelf>().end()) return;
    held_ -= it->bytes;
    if (it->refused) refused_ -= it->bytes;
    released_ += it->bytes;
    heads_.get<BySelf>().erase(it);
}

bool HeadBudget::take_released(std::size_t at_least) {
    const std::lock_guard lock(mutex_);
    if (released_ < at_least) return false;
    released_ = 0;
    return true;
}

}  // namespace nodra::http
