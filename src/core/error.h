#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nodra {

// An error value: a message text and, optionally, the cause it wraps.
// Copies share the same identity, so a sentinel error can be found again
// anywhere in a chain of wrapping errors with is().
class Error {
public:
    explicit Error(std::string text);

    // Wraps `cause` with a format that holds "%w" (by convention ": %w" at its
    // end); the text is the format with the cause's full text in place of "%w".
    static Error wrap(std::string_view format, const Error& cause);

    const std::string& text() const;
    const Error* cause() const;

    // True when this error or any error in its chain of causes is `target`.
    bool is(const Error& target) const;

private:
    struct Node;
    explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
    std::shared_ptr<const Node> node_;
};

// The result of an operation that returns nothing but may fail.
using MaybeError = std::optional<Error>;

// The system's text for an errno value, in lower case: "address already in use".
std::string errno_text(int err);

// Returned by the HTTP server's serving loop once the server was shut down.
const Error& ServerClosed();

}  // namespace nodra
