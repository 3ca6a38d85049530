// Boost's assertions stay on in the fuzz build, where they stop a fault at
// its first sign, and come here (BOOST_ENABLE_ASSERT_HANDLER).
//
// One of Boost.Beast 1.81's own assertions is wrong: when the chunk parser
// comes back to a last chunk ("0\r\n") whose trailer the bytes read so far
// did not finish, it asserts that at least five bytes are there, which a last
// chunk split across reads need not have ("0\r\n" then "\r"). Release
// builds skip the assertion and parse such a chunk correctly. Exactly that
// assertion is let pass, so that inputs around it still run on to real
// faults; every other one ends the run as a finding.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

bool is_split_last_chunk_assertion(std::string_view expr, std::string_view file) {
    return expr == "n >= 5" && file.ends_with("boost/beast/http/impl/basic_parser.ipp");
}

[[noreturn]] void fail(const char* expr, const char* msg, const char* function, const char* file, long line) {
    std::fprintf(stderr, "assertion failed: %s%s%s\n  in %s\n  at %s:%ld\n", expr, msg ? ": " : "", msg ? msg : "",
                 function, file, line);
    std::abort();
}

}  // namespace

namespace boost {

void assertion_failed(const char* expr, const char* function, const char* file, long line) {
    if (is_split_last_chunk_assertion(expr, file)) return;
    fail(expr, nullptr, function, file, line);
}

void assertion_failed_msg(const char* expr, const char* msg, const char* function, const char* file, long line) {
    fail(expr, msg, function, file, line);
}

}  // namespace boost
