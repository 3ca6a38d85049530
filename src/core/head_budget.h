#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>
#include <cstddef>
#include <mutex>

namespace nodra::http {

// What the unfinished request heads of a process may hold between them. A
// head's buffer grows only with what has come of it, and once past what a
// connection keeps anyway it asks the budget for each growth. When the
// budget is spent, the largest unfinished head is refused (431) and its
// connection closed, whichever server and thread it is on: many slow, large
// heads cannot take the process's memory, and the one that holds most gives
// way first.
class HeadBudget {
public:
    // A head's holder, as the budget knows it: `refuse(self)` refuses its
    // head, run on the holder's own thread through `executor`.
    struct Holder {
        void* self;
        void (*refuse)(void* self);
        boost::asio::io_context::executor_type executor;
    };

    explicit HeadBudget(std::size_t bytes) : limit_(bytes) {}
    HeadBudget(const HeadBudget&) = delete;
    HeadBudget& operator=(const HeadBudget&) = delete;

    // The process's own, which its servers share: 64 MiB.
    static HeadBudget& process();

    // Asks for the head `holder` holds to grow to `bytes`. False when the
    // budget is spent and this head is the largest, or was chosen to be
    // refused: the caller refuses it. When another head is larger, that one
    // is refused instead, and this one grows.
    bool grow(const Holder& holder, std::size_t bytes);
    // The head of `self` holds nothing more: it is complete, or refused, or
    // its connection gone. Costs a look only where the head asked to grow.
    void release(const void* self);
    // True, once, when the heads have given back `at_least` bytes since the
    // last time it was: time to return their memory to the system.
    bool take_released(std::size_t at_least);

private:
    struct Head {
        const void* self;
        std::size_t bytes;
        Holder holder;
        bool refused;  // chosen to be refused, and told so
    };
    struct BySelf {};
    struct BySize {};
    using Heads = boost::multi_index_container<
        Head, boost::multi_index::indexed_by<
                  boost::multi_index::ordered_unique<boost::multi_index::tag<BySelf>,
                                                     boost::multi_index::member<Head, const void*, &Head::self>>,
                  boost::multi_index::ordered_non_unique<boost::multi_index::tag<BySize>,
                                                         boost::multi_index::member<Head, std::size_t, &Head::bytes>>>>;

    // On the holder's thread: refuses the head of `self` if it is still the
    // one that was chosen.
    void refuse_if_chosen(const void* self);

    const std::size_t limit_;
    std::mutex mutex_;
    Heads heads_;
    std::size_t held_ = 0;     // by every head
    std::size_t refused_ = 0;  // by heads chosen to be refused, which give it back soon
    std::size_t released_ = 0;
};

}  // namespace nodra::http
