#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "core/error.h"
#include "core/http.h"
#include "json/node.h"
#include "json/reader.h"

namespace nodra::terminal {

// A body a peer got wrong: the status and the text of the reply.
struct malformedRequest {
    int status;
    std::string msg;
    const std::string& Error() const { return msg; }
};

// Why a body could not be decoded: a peer's fault, or a fault we cannot
// classify (answered as an internal error).
using DecodeFailure = std::variant<malformedRequest, Error>;

// How the destination record is read from the body's one JSON value.
using RecordReader = std::function<void(json::Reader&, const json::Node&)>;

// Reads a JSON request body of at most 1 MiB into a record: the content type,
// when given, must be exactly application/json; the body must hold exactly
// one JSON value, with no key the record does not declare and every value of
// its field's type. A body past the limit closes the connection after the reply.
boost::asio::awaitable<std::optional<DecodeFailure>> decodeJSONBody(http::ResponseWriter& w, http::Request& r,
                                                                    const RecordReader& read_record);

}  // namespace nodra::terminal
