#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/container/small_vector.hpp>

#include "Tamsel/model/identification.pb.h"
#include "Tamsel/model/user.pb.h"
#include "schema/with_wire_form.h"

// The records a terminal exchanges with the service.
namespace nodra::model {

// An instant with the zone offset it was written in. The zero value is
// 0001-01-01T00:00:00Z.
struct Time {
    std::int64_t unix_seconds = -62135596800;  // 0001-01-01T00:00:00Z
    std::int32_t nanos = 0;
    std::int32_t offset_seconds = 0;
    bool utc = true;  // written with "Z" (or never set)
};

struct IOAssociation {
    std::string Name;
    std::string IO;
};

// A terminal reports a few inputs and outputs: room for them inside the
// record saves allocating each list of every status event.
using IOAssociations = boost::container::small_vector<std::optional<IOAssociation>, 4>;

struct IOActions {
    // An element read as null stays in the list as an absent entry.
    IOAssociations Inputs;
    IOAssociations Outputs;
};

struct StatusRequest {
    std::string SerialNumber;
    std::string Model;
    std::string Version;
    std::chrono::nanoseconds Uptime{0};
    float Temperature = 0;
    std::string Ip;
    Time Timestamp;
    std::optional<model::IOActions> IOActions;
};

struct AccessRequest {
    std::string SerialNumber;
    // With the bytes it was read from, which its dump prints instead of
    // serialising the message.
    schema::WithWireForm<Tamsel::model::Identification> Identification;
    std::int32_t Workcode = 0;
    std::int32_t InOut = 0;  // Orvane.model.InOut; any number, listed or not
    Time Timestamp;
};

struct Action {
    std::string Output;
    std::string Input;
    std::chrono::nanoseconds Timeout{0};
};

struct Confirmation {
    std::string Code;
    bool Confirmed = false;
};

struct AccessResponse {
    std::unique_ptr<Tamsel::model::User> User;
    std::string Message;
    std::optional<model::Action> Action;
    std::optional<model::Confirmation> Confirmation;
};

}  // namespace nodra::model
