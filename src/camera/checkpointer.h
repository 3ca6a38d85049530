#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <thread>

#include "camera/sqlite.h"
#include "core/error.h"

namespace nodra::camera {

// Copies an SQLite database's write-ahead journal back into it on a thread
// and a connection of its own. SQLite's own checkpoint runs inside the
// commit that fills the journal, flushes the disk twice and holds up that
// writer and everyone waiting for it; here the writer never waits for it.
class Checkpointer {
public:
    Checkpointer() = default;
    ~Checkpointer() { close(); }
    Checkpointer(const Checkpointer&) = delete;
    Checkpointer& operator=(const Checkpointer&) = delete;

    // Opens its connection to the database at `path` and starts its thread.
    MaybeError open(const std::string& path);
    // Asks for a checkpoint; one asked for while another waits is the same.
    void request();
    // Ends the thread after the checkpoint under way, and closes.
    void close();

private:
    sqlite::Database db_;
    boost::asio::io_context io_{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> busy_{io_.get_executor()};
    std::atomic<bool> asked_{false};
    std::thread thread_;
};

}  // namespace nodra::camera
