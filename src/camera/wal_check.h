#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nodra::camera {

// The transactions an SQLite write-ahead journal holds, read before SQLite
// opens its database. When SQLite opens it after a crash it takes the frames
// up to the first one whose checksum fails and quietly leaves the rest, with
// the transactions they held. It has no interface that says so; comparing the
// frames it took with the commits found here does. Only the few header fields
// needed are read.
struct WalCheck {
    // The numbers (from 1) of the frames that end a transaction, among the
    // frames written since the journal last started again.
    std::vector<std::int64_t> commit_frames;

    // The transactions past the `frames_taken` that SQLite took: lost, or
    // nothing when none were.
    std::optional<std::int64_t> commits_lost(std::int64_t frames_taken) const;
};

// The journal at `path`; none found or unreadable is an empty check.
WalCheck check_wal(const std::string& path);

}  // namespace nodra::camera
