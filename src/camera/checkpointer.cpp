#include "camera/checkpointer.h"

#include <boost/asio/post.hpp>

namespace nodra::camera {

MaybeError Checkpointer::open(const std::string& path) {
    if (auto err = db_.open(path)) return err;
    // A connection that has read nothing yet does not know the journal is
    // there, and its checkpoints would do nothing.
    if (auto err = db_.exec("SELECT 1 FROM sqlite_master LIMIT 1")) {
        db_.close();
        return err;
    }
    thread_ = std::thread([this] { io_.run(); });
    return std::nullopt;
}

void Checkpointer::request() {
    if (!thread_.joinable() || asked_.exchange(true)) return;
    boost::asio::post(io_, [this] {
        asked_ = false;
        db_.checkpoint();
    });
}

void Checkpointer::close() {
    if (!thread_.joinable()) return;
    busy_.reset();
    thread_.join();
    db_.close();
}

}  // namespace nodra::camera
