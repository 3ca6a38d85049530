#include "terminal/dump.h"

#include <charconv>

#include "Orvane/model/device.pb.h"
#include "core/calendar.h"
#include "core/digits.h"
#include "schema/enumeration.h"
#include "schema/text_form.h"

namespace nodra::model {
namespace {

// Appends ".ddd" for `frac` / 10^digits, trailing zeros dropped; nothing for 0.
void append_fraction(std::string& out, std::uint64_t frac, int digits) {
    if (frac == 0) return;
    out.push_back('.');
    append_digits(out, frac, digits);
    while (out.back() == '0') out.pop_back();
}

// Appends `value` / 10^digits with the fraction's trailing zeros dropped: 1500, 3 -> "1.5".
void append_decimal(std::string& out, std::uint64_t value, int digits) {
    std::uint64_t scale = 1;
    for (int i = 0; i < digits; ++i) scale *= 10;
    append_number(out, value / scale);
    append_fraction(out, value % scale, digits);
}

void append_float(std::string& out, float v) {
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, end);
}

// "{Name:value Name:value}", written straight into the dump being built.
class Fields {
public:
    explicit Fields(std::string& out) : out_(out) { out_.push_back('{'); }
    ~Fields() { out_.push_back('}'); }
    // Starts the next field; its value is appended to the returned text.
    std::string& add(std::string_view name) {
        if (!first_) out_.push_back(' ');
        first_ = false;
        out_.append(name).push_back(':');
        return out_;
    }

private:
    std::string& out_;
    bool first_ = true;
};

void append_dump(std::string& out, const std::optional<IOAssociation>& a) {
    if (!a) {
        out += "<nil>";
        return;
    }
    Fields f(out);
    f.add("Name") += a->Name;
    f.add("IO") += a->IO;
}

void append_dump(std::string& out, const std::vector<std::optional<IOAssociation>>& list) {
    out.push_back('[');
    for (size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out.push_back(' ');
        append_dump(out, list[i]);
    }
    out.push_back(']');
}

void append_dump(std::string& out, const std::optional<IOActions>& a) {
    if (!a) {
        out += "<nil>";
        return;
    }
    Fields f(out);
    append_dump(f.add("Inputs"), a->Inputs);
    append_dump(f.add("Outputs"), a->Outputs);
}

void append_duration(std::string& out, std::chrono::nanoseconds d) {
    long long ns = d.count();
    if (ns == 0) {
        out += "0s";
        return;
    }
    if (ns < 0) out.push_back('-');
    std::uint64_t u = ns < 0 ? 0ULL - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
    if (u < 1000) {
        append_number(out, u);
        out += "ns";
    } else if (u < 1000000) {
        append_decimal(out, u, 3);
        out += "\xC2\xB5s";
    } else if (u < 1000000000) {
        append_decimal(out, u, 6);
        out += "ms";
    } else {
        const std::uint64_t secs = u / 1000000000;
        const std::uint64_t mins = secs / 60;
        if (mins >= 60) {
            append_number(out, mins / 60);
            out.push_back('h');
        }
        if (mins > 0) {
            append_number(out, mins % 60);
            out.push_back('m');
        }
        append_decimal(out, secs % 60 * 1000000000 + u % 1000000000, 9);
        out.push_back('s');
    }
}

void append_time(std::string& out, const Time& t) {
    append_date_time(out, t.unix_seconds + t.offset_seconds, ' ');
    append_fraction(out, static_cast<std::uint64_t>(t.nanos), 9);
    if (t.utc) {
        out += " +0000 UTC";
        return;
    }
    // The zone has no name here, so its offset stands for the name as well.
    const int off = t.offset_seconds < 0 ? -t.offset_seconds : t.offset_seconds;
    for (int i = 0; i < 2; ++i) {
        out.push_back(' ');
        out.push_back(t.offset_seconds < 0 ? '-' : '+');
        append_digits(out, static_cast<std::uint64_t>(off / 3600), 2);
        append_digits(out, static_cast<std::uint64_t>(off / 60 % 60), 2);
    }
}

}  // namespace

std::string format_duration(std::chrono::nanoseconds d) {
    std::string out;
    append_duration(out, d);
    return out;
}

std::string format_time(const Time& t) {
    std::string out;
    append_time(out, t);
    return out;
}

std::string dump(const StatusRequest& r) {
    std::string out;
    out.reserve(256);
    {
        Fields f(out);
        f.add("SerialNumber") += r.SerialNumber;
        f.add("Model") += r.Model;
        f.add("Version") += r.Version;
        append_duration(f.add("Uptime"), r.Uptime);
        append_float(f.add("Temperature"), r.Temperature);
        f.add("Ip") += r.Ip;
        append_time(f.add("Timestamp"), r.Timestamp);
        append_dump(f.add("IOActions"), r.IOActions);
    }
    return out;
}

std::string dump(const AccessRequest& r) {
    std::string out;
    out.reserve(256);
    {
        Fields f(out);
        f.add("SerialNumber") += r.SerialNumber;
        f.add("Identification").push_back('{');
        schema::append_text_form(out, &r.Identification);
        out.push_back('}');
        append_number(f.add("Workcode"), r.Workcode);
        schema::append_enum_text(f.add("InOut"), static_cast<Orvane::model::InOut>(r.InOut));
        append_time(f.add("Timestamp"), r.Timestamp);
    }
    return out;
}

}  // namespace nodra::model
