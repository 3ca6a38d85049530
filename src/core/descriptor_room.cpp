/*
 * Keeps one process-wide list of callbacks under a mutex: a member adds its own when constructed
 * and removes it when destroyed, and asking calls each in turn.
 */
#include "core/descriptor_room.h"

#include <mutex>

namespace nodra::http {

namespace {
std::mutex members_mutex;
std::list<DescriptorRoom::MakeRoom>& members() {
    static std::list<DescriptorRoom::MakeRoom> list;
    return list;
}
}  // namespace

DescriptorRoom::Member::Member(MakeRoom make_room) {
    const std::lock_guard lock(members_mutex);
    at_ = members().insert(members().end(), std::move(make_room));
}

DescriptorRoom::Member::~Member() {
    // Once this returns, the member is asked no more.
    const std::lock_guard lock(members_mutex);
    members().erase(at_);
}

void DescriptorRoom::ask(GiveWay who) {
    // Held through the calls, so a callback that creates or destroys a Member, or asks again,
    // would deadlock.
    const std::lock_guard lock(members_mutex);
    for (const MakeRoom& make_room : members()) make_room(who);
}

}  // namespace nodra::http
