#pragma once

#include <cstdint>
#include <functional>
#include <list>

// Room for a new connection when accepting finds no descriptor free.
// Descriptors are the process's, shared by every server in it: a listener
// that runs out asks every server to let connections go, whichever holds
// them, so that clients crowding one port cannot keep a new one out of
// another.
namespace nodra::http {

// Which connections give way, the kept-alive idle ones always first.
enum class GiveWay : std::uint8_t {
    idle,            // waiting for their next request, the longest idle first
    idle_then_heads,  // and then those waiting longest for a request's head
};

class DescriptorRoom {
public:
    using MakeRoom = std::function<void(GiveWay)>;

    // For as long as it lives, `make_room` is asked with every other member
    // when any asks for room. It may be asked from any thread, and must not
    // block: it hands the work to the threads that own the connections.
    class Member {
    public:
        explicit Member(MakeRoom make_room);
        ~Member();
        Member(const Member&) = delete;
        Member& operator=(const Member&) = delete;

    private:
        std::list<MakeRoom>::iterator at_;
    };

    // Asks every member for room.
    static void ask(GiveWay who);
};

}  // namespace nodra::http
