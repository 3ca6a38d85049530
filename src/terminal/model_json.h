#pragma once

#include <optional>
#include <string>

#include "json/node.h"
#include "json/reader.h"
#include "terminal/model.h"

// The terminal records in JSON: their keys are lowerCamel names; an embedded
// identification or user is tag JSON.
namespace nodra::model {

void read(json::Reader& r, const json::Node& node, StatusRequest& out);
void read(json::Reader& r, const json::Node& node, AccessRequest& out);

// Every member in declaration order, none left out; empty when a present
// user holds a number JSON cannot carry.
std::optional<std::string> write(const AccessResponse& response);

}  // namespace nodra::model
