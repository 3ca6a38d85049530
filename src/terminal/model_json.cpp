#include "terminal/model_json.h"

#include "core/digits.h"
#include "json/writer.h"
#include "schema/tag_json.h"
#include "terminal/rfc3339.h"

namespace nodra::model {
namespace {

void read_duration(json::Reader& r, const json::Node& node, std::chrono::nanoseconds& out) {
    std::int64_t count = out.count();
    r.read(node, count);
    out = std::chrono::nanoseconds(count);
}

// A time reads from an RFC 3339 text; anything else ends the whole read.
void read_time(json::Reader& r, const json::Node& node, Time& out) {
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

void read(json::Reader& r, const json::Node& node, IOAssociation& out) {
    const json::Field fields[] = {
        {"name", [&](const json::Node& v) { r.read(v, out.Name); }},
        {"io", [&](const json::Node& v) { r.read(v, out.IO); }},
    };
    r.read_object(node, fields);
}

void read_associations(json::Reader& r, const json::Node& node, std::vector<std::optional<IOAssociation>>& out) {
    r.read_list(node, out, [&](const json::Node& element, std::optional<IOAssociation>& item) {
        if (element.is_null()) {
            item.reset();
            return;
        }
        read(r, element, item ? *item : item.emplace());
    });
}

void read(json::Reader& r, const json::Node& node, std::optional<IOActions>& out) {
    if (node.is_null()) {
        out.reset();
        return;
    }
    if (!r.expect(node, json::Kind::object)) return;
    IOActions& actions = out ? *out : out.emplace();
    const json::Field fields[] = {
        {"inputs", [&](const json::Node& v) { read_associations(r, v, actions.Inputs); }},
        {"outputs", [&](const json::Node& v) { read_associations(r, v, actions.Outputs); }},
    };
    r.read_object(node, fields);
}

}  // namespace

void read(json::Reader& r, const json::Node& node, StatusRequest& out) {
    const json::Field fields[] = {
        {"serialNumber", [&](const json::Node& v) { r.read(v, out.SerialNumber); }},
        {"model", [&](const json::Node& v) { r.read(v, out.Model); }},
        {"version", [&](const json::Node& v) { r.read(v, out.Version); }},
        {"uptime", [&](const json::Node& v) { read_duration(r, v, out.Uptime); }},
        {"temperature", [&](const json::Node& v) { r.read(v, out.Temperature); }},
        {"ip", [&](const json::Node& v) { r.read(v, out.Ip); }},
        {"ts", [&](const json::Node& v) { read_time(r, v, out.Timestamp); }},
        {"ioActions", [&](const json::Node& v) { read(r, v, out.IOActions); }},
    };
    r.read_object(node, fields);
}

void read(json::Reader& r, const json::Node& node, AccessRequest& out) {
    const json::Field fields[] = {
        {"serialNumber", [&](const json::Node& v) { r.read(v, out.SerialNumber); }},
        {"identification", [&](const json::Node& v) { schema::read_tag_json(r, v, out.Identification); }},
        {"workcode", [&](const json::Node& v) { r.read(v, out.Workcode); }},
        {"inOut", [&](const json::Node& v) { r.read(v, out.InOut); }},
        {"ts", [&](const json::Node& v) { read_time(r, v, out.Timestamp); }},
    };
    r.read_object(node, fields);
}

std::optional<std::string> write(const AccessResponse& response) {
    std::string out;
    out.reserve(128);  // the usual reply, without a user, in one allocation
    out.append("{\"user\":");
    if (response.User) {
        auto user = schema::write_tag_json(*response.User);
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
