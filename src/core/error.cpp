/*
 * An error is a handle to an immutable shared node, whose address is its identity; wrapping makes
 * a new node that links to its cause.
 */
#include "core/error.h"

#include <cctype>
#include <cstring>

namespace nodra {

struct Error::Node {
    std::string text;
    std::optional<Error> cause;
};

const std::string& Error::text() const { return node_->text; }
const Error* Error::cause() const { return node_->cause ? &*node_->cause : nullptr; }

Error::Error(std::string text) : node_(std::make_shared<const Node>(Node{std::move(text), std::nullopt})) {}

Error Error::wrap(std::string_view format, const Error& cause) {
    std::string text;
    // Only the first "%w" is replaced: "read: %w" around "timed out" gives "read: timed out".
    // Without one the cause is still linked.
    auto at = format.find("%w");
    if (at == std::string_view::npos) {
        text = format;
    } else {
        text.reserve(format.size() + cause.text().size());
        text.append(format.substr(0, at)).append(cause.text()).append(format.substr(at + 2));
    }
    return Error(std::make_shared<const Node>(Node{std::move(text), cause}));
}

bool Error::is(const Error& target) const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
        // Compares nodes, not texts: errors built separately from equal texts do not match.
        if (e->node_ == target.node_) return true;
    }
    return false;
}

std::string errno_text(int err) {
    std::string text = std::strerror(err);
    // tolower is undefined for negative values, which a plain char may hold.
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

const Error& ServerClosed() {
    static const Error closed("http: Server closed");
    return closed;
}

}  // namespace nodra
