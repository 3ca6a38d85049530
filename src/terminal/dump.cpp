#include "terminal/dump.h"

#include <charconv>
#include <cstdio>

#include "Orvane/model/device.pb.h"
#include "core/calendar.h"
#include "schema/enumeration.h"
#include "schema/text_form.h"

namespace nodra::model {
namespace {

// `value` / 10^digits with the fraction's trailing zeros dropped: 1500, 3 -> "1.5".
std::string decimal(std::uint64_t value, int digits) {
    std::uint64_t scale = 1;
    for (int i = 0; i < digits; ++i) scale *= 10;
    std::string out = std::to_string(value / scale);
    std::uint64_t frac = value % scale;
    if (frac == 0) return out;
    std::string f(static_cast<size_t>(digits), '0');
    for (int i = digits - 1; i >= 0; --i, frac /= 10) f[static_cast<size_t>(i)] = static_cast<char>('0' + frac % 10);
    while (f.back() == '0') f.pop_back();
    return out + "." + f;
}

std::string format_float(float v) {
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, end);
}

class Fields {
public:
    Fields& add(const char* name, const std::string& value) {
        out_ += out_.size() > 1 ? " " : "";
        out_.append(name).append(":").append(value);
        return *this;
    }
    std::string done() { return out_ + "}"; }

private:
    std::string out_ = "{";
};

std::string dump(const std::optional<IOAssociation>& a) {
    if (!a) return "<nil>";
    return Fields().add("Name", a->Name).add("IO", a->IO).done();
}

std::string dump(const std::vector<std::optional<IOAssociation>>& list) {
    std::string out = "[";
    for (size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out += ' ';
        out += dump(list[i]);
    }
    return out + "]";
}

std::string dump(const std::optional<IOActions>& a) {
    if (!a) return "<nil>";
    return Fields().add("Inputs", dump(a->Inputs)).add("Outputs", dump(a->Outputs)).done();
}

}  // namespace

std::string format_duration(std::chrono::nanoseconds d) {
    long long ns = d.count();
    if (ns == 0) return "0s";
    std::string sign = ns < 0 ? "-" : "";
    std::uint64_t u = ns < 0 ? 0ULL - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
    if (u < 1000) return sign + std::to_string(u) + "ns";
    if (u < 1000000) return sign + decimal(u, 3) + "\xC2\xB5s";
    if (u < 1000000000) return sign + decimal(u, 6) + "ms";
    std::uint64_t secs = u / 1000000000;
    std::string out = decimal(secs % 60 * 1000000000 + u % 1000000000, 9) + "s";
    if (std::uint64_t mins = secs / 60; mins > 0) {
        out = std::to_string(mins % 60) + "m" + out;
        if (std::uint64_t hours = mins / 60; hours > 0) out = std::to_string(hours) + "h" + out;
    }
    return sign + out;
}

std::string format_time(const Time& t) {
    long long local = t.unix_seconds + t.offset_seconds;
    long long days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
    long long sod = local - days * 86400;
    const CivilDate date = civil_from_days(days);

    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02lld:%02lld:%02lld", date.year, date.month, date.day, sod / 3600,
                  sod / 60 % 60, sod % 60);
    std::string out = buf;
    if (t.nanos != 0) {
        std::string frac = decimal(static_cast<std::uint64_t>(t.nanos), 9);
        out += frac.substr(frac.find('.'));
    }
    if (t.utc) return out + " +0000 UTC";
    int off = t.offset_seconds;
    char zone[16];
    std::snprintf(zone, sizeof zone, "%c%02d%02d", off < 0 ? '-' : '+', std::abs(off) / 3600, std::abs(off) / 60 % 60);
    return out + " " + zone + " " + zone;
}

std::string dump(const StatusRequest& r) {
    return Fields()
        .add("SerialNumber", r.SerialNumber)
        .add("Model", r.Model)
        .add("Version", r.Version)
        .add("Uptime", format_duration(r.Uptime))
        .add("Temperature", format_float(r.Temperature))
        .add("Ip", r.Ip)
        .add("Timestamp", format_time(r.Timestamp))
        .add("IOActions", dump(r.IOActions))
        .done();
}

std::string dump(const AccessRequest& r) {
    return Fields()
        .add("SerialNumber", r.SerialNumber)
        .add("Identification", std::string("{").append(schema::text_form(&r.Identification)).append("}"))
        .add("Workcode", std::to_string(r.Workcode))
        .add("InOut", schema::enum_text(*Orvane::model::InOut_descriptor(), r.InOut))
        .add("Timestamp", format_time(r.Timestamp))
        .done();
}

}  // namespace nodra::model
