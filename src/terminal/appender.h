#pragma once

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace nodra::model {

// Appends to a string through a pointer into room made for it beforehand:
// each short piece then costs a test and a copy rather than a call into the
// string, which counts where every event is dumped. The string holds the
// unwritten room until the appender ends.
class Appender {
public:
    // `expected`: about how many bytes will be appended; more only costs a regrowth.
    Appender(std::string& out, size_t expected) : out_(out) { make_room(expected); }
    ~Appender() { out_.resize(written()); }
    Appender(const Appender&) = delete;
    Appender& operator=(const Appender&) = delete;

    void put(std::string_view text) {
        char* at = room(text.size());
        std::memcpy(at, text.data(), text.size());
        at_ = at + text.size();
    }
    void put(char c) {
        *room(1) = c;
        ++at_;
    }
    template <class Number>
    void put_number(Number value) {
        char* at = room(kNumberRoom);
        at_ = std::to_chars(at, at + kNumberRoom, value).ptr;
    }

    // Room for `n` more bytes at the returned place; done(end) says where the
    // bytes written there end.
    char* room(size_t n) {
        if (static_cast<size_t>(end_ - at_) < n) grow(n);
        return at_;
    }
    void done(char* end) { at_ = end; }

    // The string as written so far, for a piece that code of its own appends;
    // the next piece makes room again after it.
    std::string& text() {
        out_.resize(written());
        at_ = end_ = nullptr;
        return out_;
    }

private:
    static constexpr size_t kNumberRoom = 24;  // any integer or float in text

    size_t written() const { return at_ == nullptr ? out_.size() : static_cast<size_t>(at_ - out_.data()); }
    void make_room(size_t n) {
        const size_t size = out_.size();
        out_.resize(size + n);
        at_ = out_.data() + size;
        end_ = out_.data() + out_.size();
    }
    void grow(size_t n) {
        const size_t size = written();
        out_.resize(std::max(out_.size() * 2, size + n));
        at_ = out_.data() + size;
        end_ = out_.data() + out_.size();
    }

    std::string& out_;
    char* at_ = nullptr;
    char* end_ = nullptr;
};

}  // namespace nodra::model
