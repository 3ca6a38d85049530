/*
 * Reads a filter clause into local copies of its members, applies the identifier shortcut to them
 * and only then writes them back.
 */
#include "schema/filter.h"

#include <cstdint>
#include <string>
#include <utility>

namespace nodra::schema {

void read_filter(json::Reader& reader, const json::Node& value, Orvane::model::Filter& filter) {
    // Starting from the current values lets members absent from the JSON keep what the filter
    // holds.
    std::string property = filter.property();
    std::string text = filter.value();
    std::string type = filter.type();
    std::string op = filter.operator_();
    std::string condition = filter.condition();
    int64_t id = 0;

    json::Reader inner = reader.nested(json::UnknownKeys::skip);
    const json::Field fields[] = {
        {"property", [&](const json::Node& v) { inner.read(v, property); }},
        {"value", [&](const json::Node& v) { inner.read(v, text); }},
        {"type", [&](const json::Node& v) { inner.read(v, type); }},
        {"operator", [&](const json::Node& v) { inner.read(v, op); }},
        {"condition", [&](const json::Node& v) { inner.read(v, condition); }},
        {"idValue", [&](const json::Node& v) { inner.read(v, id); }},
    };
    inner.read_object(value, fields);
    // The setters run below this point, which is what leaves the filter untouched on a fault.
    if (inner.failure()) return reader.stop(*inner.failure());

    // With idValue 42, "#id#" ends as value "42"; with idValue absent or 0 it ends empty, and
    // operator and condition stay as read.
    if (text == "#id#") text.clear();
    if (id != 0) {
        text = std::to_string(id);
        op = std::string("=");  // plain `op = "="` trips a false -Wrestrict warning in g++ 12
        condition = "AND";
    }
    filter.set_property(std::move(property));
    filter.set_value(std::move(text));
    filter.set_type(std::move(type));
    filter.set_operator_(std::move(op));
    filter.set_condition(std::move(condition));
}

}  // namespace nodra::schema
