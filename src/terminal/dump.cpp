#include "terminal/dump.h"

#include <charconv>
#include <cmath>
#include <cstdint>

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

// The shortest text that reads back as `v`, as std::to_chars writes it.
// Readings such as 21.5 or 36.25 are whole thousandths below 10000: their
// shortest text is then their exact decimal in fixed notation (no shorter
// decimal lies within half a step of the float, and the exponent form is
// never shorter), which is far cheaper to write than the general search.
void append_float(std::string& out, float v) {
    const double exact = v;
    if (exact > -10000 && exact < 10000) {
        const double thousandths = exact * 1000;  // exact: 24 bits times 10
        const auto whole = static_cast<std::int64_t>(thousandths);
        if (static_cast<double>(whole) == thousandths) {
            if (std::signbit(v)) out.push_back('-');
            const auto magnitude = static_cast<std::uint64_t>(whole < 0 ? -whole : whole);
            append_number(out, magnitude / 1000);
            append_fraction(out, magnitude % 1000, 3);
            return;
        }
    }
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, end);
}

// The records are written as "{Name:value Name:value}" with each label and
// the blank before it as one literal, appended at once.
void append_dump(std::string& out, const std::optional<IOAssociation>& a) {
    if (!a) {
        out += "<nil>";
        return;
    }
    out += "{Name:";
    out += a->Name;
    out += " IO:";
    out += a->IO;
    out.push_back('}');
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
    out += "{Inputs:";
    append_dump(out, a->Inputs);
    out += " Outputs:";
    append_dump(out, a->Outputs);
    out.push_back('}');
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

std::string format_float(float v) {
    std::string out;
    append_float(out, v);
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
    out += "{SerialNumber:";
    out += r.SerialNumber;
    out += " Model:";
    out += r.Model;
    out += " Version:";
    out += r.Version;
    out += " Uptime:";
    append_duration(out, r.Uptime);
    out += " Temperature:";
    append_float(out, r.Temperature);
    out += " Ip:";
    out += r.Ip;
    out += " Timestamp:";
    append_time(out, r.Timestamp);
    out += " IOActions:";
    append_dump(out, r.IOActions);
    out.push_back('}');
    return out;
}

std::string dump(const AccessRequest& r) {
    std::string out;
    out.reserve(256);
    out += "{SerialNumber:";
    out += r.SerialNumber;
    out += " Identification:{";
    out += schema::text_form(&r.Identification);
    out += "} Workcode:";
    append_number(out, r.Workcode);
    out += " InOut:";
    out += schema::enum_text(*Orvane::model::InOut_descriptor(), r.InOut);
    out += " Timestamp:";
    append_time(out, r.Timestamp);
    out.push_back('}');
    return out;
}

}  // namespace nodra::model
