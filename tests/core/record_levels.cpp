// Writes one record at each level the service uses below fatal, for the
// journal's priorities to be checked on a record the service rarely writes.
#include "core/log.h"

int main() {
    using nodra::log::Level;
    for (const Level level : {Level::debug, Level::info, Level::warn, Level::error}) {
        nodra::log::start(level).msg("a record");
    }
}
