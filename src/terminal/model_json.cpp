/*
 * Fills status and access events from parsed JSON nodes and builds the JSON text of an access
 * reply. On the way in, each object reader gets a key's index in its key array and picks the
 * member by that number, so an array and the cases that use it must change together. Problems are
 * not returned: they are recorded in the json::Reader passed through the calls, which the caller
 * asks for a failure afterwards. On the way out, pieces are appended to one string in a fixed
 * member order.
 */
#include "terminal/model_json.h"

#include "core/digits.h"
#include "json/writer.h"
#include "schema/tag_json.h"
#include "terminal/rfc3339.h"

namespace nodra::model {
namespace {

void read_duration(json::Reader& r, const json::Node& node, std::chrono::nanoseconds& out) {
    // Starts from the present value, so a read that leaves `count` untouched also leaves the
    // duration unchanged. The number counts nanoseconds: 1500000000 is 1.5 seconds.
    std::int64_t count = out.count();
    r.read(node, count);
    out = std::chrono::nanoseconds(count);
}

// A time reads from an RFC 3339 text; anything else ends the whole read.
void read_time(json::Reader& r, const json::Node& node, Time& out) {
    // A null keeps the time already in `out`, which for a fresh record is year 1 in UTC.
    if (node.is_null()) return;
    if (node.kind != json::Kind::string) {
        r.stop(json::Failure::other("time: input is not a JSON string"));
        return;
    }
    auto parsed = parse_rfc3339(node.text);
    if (auto* err = std::get_if<Error>(&parsed)) {
        r.stop(json::Failure::other(err->text()));
        return;
    }
    out = std::get<Time>(parsed);
}

// The records are read with their keys apart and a switch on the matched
// key's index, which inlines each member's reading where a table of
// callables would call through a pointer for every member of every event.
constexpr std::string_view kAssociationKeys[] = {"name", "io"};

void read(json::Reader& r, const json::Node& node, IOAssociation& out) {
    r.read_object(node, kAssociationKeys, [&](size_t i, const json::Node& v) {
        // Index 0 is the name and every other index falls to IO, so a third key would need a real
        // switch.
        r.read(v, i == 0 ? out.Name : out.IO);
    });
}

void read_associations(json::Reader& r, const json::Node& node, IOAssociations& out) {
    r.read_list(node, out, [&](const json::Node& element, std::optional<IOAssociation>& item) {
        if (element.is_null()) {
            // A null empties the entry but leaves it in the list, so later entries keep their
            // positions.
            item.reset();
            return;
        }
        // An entry that already holds a value is read over, and keys missing from the element keep
        // their old values.
        read(r, element, item ? *item : item.emplace());
    });
}

constexpr std::string_view kActionsKeys[] = {"inputs", "outputs"};

void read(json::Reader& r, const json::Node& node, std::optional<IOActions>& out) {
    if (node.is_null()) {
        out.reset();
        return;
    }
    // The kind is checked before emplace(), so a value of the wrong type does not leave an empty
    // IOActions behind.
    if (!r.expect(node, json::Kind::object)) return;
    IOActions& actions = out ? *out : out.emplace();
    r.read_object(node, kActionsKeys, [&](size_t i, const json::Node& v) {
        read_associations(r, v, i == 0 ? actions.Inputs : actions.Outputs);
    });
}

// The positions are the case numbers in the StatusRequest reader: "ts" is at 6, where case 6 reads
// the timestamp.
constexpr std::string_view kStatusKeys[] = {"serialNumber", "model", "version", "uptime",
                                            "temperature",  "ip",    "ts",      "ioActions"};
constexpr std::string_view kAccessKeys[] = {"serialNumber", "identification", "workcode", "inOut", "ts"};

}  // namespace

void read(json::Reader& r, const json::Node& node, StatusRequest& out) {
    r.read_object(node, kStatusKeys, [&](size_t i, const json::Node& v) {
        switch (i) {
            case 0: r.read(v, out.SerialNumber); break;
            case 1: r.read(v, out.Model); break;
            case 2: r.read(v, out.Version); break;
            case 3: read_duration(r, v, out.Uptime); break;
            case 4: r.read(v, out.Temperature); break;
            case 5: r.read(v, out.Ip); break;
            case 6: read_time(r, v, out.Timestamp); break;
            case 7: read(r, v, out.IOActions); break;
        }
    });
}

void read(json::Reader& r, const json::Node& node, AccessRequest& out) {
    r.read_object(node, kAccessKeys, [&](size_t i, const json::Node& v) {
        switch (i) {
            case 0: r.read(v, out.SerialNumber); break;
            case 1: schema::read_tag_json(r, v, out.Identification); break;
            case 2: r.read(v, out.Workcode); break;
            case 3: r.read(v, out.InOut); break;
            case 4: read_time(r, v, out.Timestamp); break;
        }
    });
}

std::optional<std::string> write(const AccessResponse& response) {
    std::string out;
    // The granted reply from endpoints.cpp takes 116 bytes.
    out.reserve(128);  // the usual reply, without a user, in one allocation
    out.append("{\"user\":");
    if (response.User) {
        auto user = schema::write_tag_json(*response.User);
        // Returning here drops the text begun so far, so the caller gets a complete reply or none.
        if (!user) return std::nullopt;
        out.append(*user);
    } else {
        out.append("null");
    }
    out.append(",\"message\":");
    json::append_string(out, response.Message);
    out.append(",\"action\":");
    if (const auto& a = response.Action) {
        out.append("{\"output\":");
        json::append_string(out, a->Output);
        out.append(",\"input\":");
        json::append_string(out, a->Input);
        out.append(",\"timeout\":");
        // Written in nanoseconds, the unit read_duration takes: 5 seconds becomes 5000000000.
        append_number(out, a->Timeout.count());
        out.push_back('}');
    } else {
        out.append("null");
    }
    out.append(",\"confirmation\":");
    if (const auto& c = response.Confirmation) {
        out.append("{\"code\":");
        json::append_string(out, c->Code);
        out.append(",\"confirmed\":").append(c->Confirmed ? "true" : "false").push_back('}');
    } else {
        out.append("null");
    }
    out.push_back('}');
    return out;
}

}  // namespace nodra::model
