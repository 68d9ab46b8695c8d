// ports: lists the serial ports (this machine's, or a bridge's with -d host[:port]).
#include "app/ports.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>

#include "app/flows.h"
#include "app/link.h"
#include "console/logging.h"
#include "console/output.h"
#include "console/ulx_aux.h"
#include "transport/device_name.h"

namespace ulx::app {
namespace {

// The lambda takes an unsigned char because std::tolower is undefined for negative values other
// than EOF, which a plain char can hold for bytes above 0x7F.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// A serial number can stand in a uuid: alias when the alias reads back as that serial number
// (nothing in it is taken for an index or a bridge's host) and no shell would split it.
bool usableInAlias(const std::string& serial) {
    // Neither an empty serial nor a bare "-", the table's mark for a missing value, becomes a
    // uuid: alias; portTable then falls back to vidpid:.
    if (serial.empty() || serial == "-") return false;
    // Blanks, control characters and bytes from 0x7F up are refused, so "A1 B2" fails on its 0x20.
    const bool printable = std::all_of(serial.begin(), serial.end(),
                                       [](unsigned char c) { return c > 0x20 && c < 0x7F; });
    const DeviceName read = parseDeviceName("uuid:" + serial);
    return printable && read.kind == DeviceName::Kind::Local &&
           read.alias.kind == DeviceAlias::Kind::Uuid && read.alias.serial == serial &&
           read.alias.text == "uuid:" + serial;
}

// The first match carries no suffix: two ports sharing serial AB become "uuid:AB" and "uuid:AB#1".
std::string withIndex(const std::string& alias, size_t index) {
    return index == 0 ? alias : alias + "#" + std::to_string(index);
}

// Position of name among the sorted names of the ports that match.
template <class Match>
size_t indexAmong(const std::vector<PortRow>& rows, const std::string& name, Match match) {
    // Strictly smaller names are counted, so a port never counts itself and the result doesn't
    // depend on row order. Names compare as plain strings: "ttyUSB10" comes before "ttyUSB2".
    size_t index = 0;
    for (const auto& row : rows) {
        if (match(row.port) && row.port.name < name) ++index;
    }
    return index;
}

}  // namespace

std::vector<PortRow> portTable(std::vector<PortRecord> records, const std::string& host) {
    std::sort(records.begin(), records.end(),
              [](const PortRecord& a, const PortRecord& b) { return a.name < b.name; });
    std::vector<PortRow> rows;
    // The table must be complete before the first alias is made, because indexAmong scans every
    // row. The records are moved from here and must not be read afterwards.
    for (auto& record : records) rows.push_back({std::move(record), ""});
    const std::string at_host = host.empty() ? "" : "@" + host;
    for (auto& row : rows) {
        // This reference, also used inside the match lambdas, stays valid only while the loop
        // neither adds nor removes rows.
        const PortRecord& p = row.port;
        if (usableInAlias(p.uuid)) {
            // The serial number is compared without case and without a leading "0x".
            const std::string key = lower(p.uuid);
            const size_t index = indexAmong(rows, p.name, [&](const PortRecord& other) {
                return !other.uuid.empty() && lower(other.uuid) == key;
            });
            const std::string prefix = key.rfind("0x", 0) == 0 ? "uuid:0x" : "uuid:";
            row.alias = withIndex(prefix + p.uuid, index) + at_host;
        } else if (p.vid != 0 || p.pid != 0) {
            // The vendor id fills the upper 16 bits: 0x1234 and 0x00AB give 0x123400AB. The cast
            // precedes the multiplication so that it runs in 64 bits.
            const uint64_t value = static_cast<uint64_t>(p.vid) * 65536 + p.pid;
            // Ports that got a uuid: alias count here too: if one sorts first with the same ids,
            // this port gets "#1".
            const size_t index = indexAmong(rows, p.name, [&](const PortRecord& other) {
                return static_cast<uint64_t>(other.vid) * 65536 + other.pid == value;
            });
            // Zero padding keeps eight digits even for a small vendor id; the index goes before
            // the host, as in "vidpid:0x123400AB#1@host".
            row.alias = withIndex(fmt::format("vidpid:0x{:08X}", value), index) + at_host;
        }
    }
    return rows;
}

std::string formatPortTable(const std::vector<PortRow>& rows) {
    std::vector<std::array<std::string, 5>> cells;
    // The heading is measured like any other line, so a column is never narrower than its title.
    cells.push_back({"DEVICE", "VID:PID", "SERIAL", "DESCRIPTION", "ALIAS"});
    for (const auto& row : rows) {
        const PortRecord& p = row.port;
        const bool usb = p.vid != 0 || p.pid != 0;
        // Texts pass through printableText before the widths are taken, so the padding fits what
        // is really printed.
        cells.push_back({printableText(p.name),
                         usb ? fmt::format("{:04x}:{:04x}", p.vid, p.pid) : "-",
                         p.uuid.empty() ? "-" : printableText(p.uuid),
                         p.description.empty() ? "-" : printableText(p.description),
                         row.alias.empty() ? "-" : printableText(row.alias)});
    }
    std::array<size_t, 5> width{};
    for (const auto& line : cells) {
        for (size_t i = 0; i < line.size(); ++i) width[i] = std::max(width[i], line[i].size());
    }
    std::string out;
    for (const auto& line : cells) {
        std::string text;
        for (size_t i = 0; i < line.size(); ++i) {
            text += line[i];
            // The width is the column's maximum, so the subtraction can't wrap below zero. A
            // 6-character cell in a 12-wide column gets 8 blanks; the last column gets none,
            // leaving no trailing blanks.
            if (i + 1 < line.size()) text += std::string(width[i] - line[i].size() + 2, ' ');
        }
        out += text + "\n";
    }
    return out;
}

nlohmann::ordered_json portsJson(const std::vector<PortRow>& rows) {
    // Created explicitly as an array so that an empty table gives [] and not null.
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const auto& row : rows) {
        nlohmann::ordered_json item;
        item["name"] = row.port.name;
        item["vid"] = row.port.vid;
        item["pid"] = row.port.pid;
        item["uuid"] = row.port.uuid;
        item["description"] = row.port.description;
        // Unlike the other fields, which are written even when empty, the alias key is left out
        // when there is none.
        if (!row.alias.empty()) item["alias"] = row.alias;
        array.push_back(std::move(item));
    }
    return array;
}

int portsFunc(const Args& args) {
    if (!configureLog(args.debug, args.debug_format, args.debug_filename)) return kExitFailure;
    std::vector<PortRecord> records;
    if (args.host.empty()) {
        records = Port::portList();
    } else {
        // Asked once: a bridge that does not answer costs one time-out, not two.
        std::string refused;
        // An empty result means failure, and refused tells which kind: still empty for no answer,
        // otherwise the reason given.
        auto listed = Port::bridgePortList(args.host, refused);
        if (!listed) {
            if (refused.empty()) {
                log::error("The bridge at %s did not answer the port list request",
                           printableText(args.host));
            } else {
                log::error("The bridge at %s did not give its port list: %s",
                           printableText(args.host), refused);
            }
            return kExitFailure;
        }
        records = std::move(*listed);
    }
    const auto rows = portTable(std::move(records), args.host);
    // JSON is written even with no rows, while the text table is skipped so that a lone heading
    // never appears.
    if (args.json) {
        output::jsonValue(portsJson(rows));
    } else if (!rows.empty()) {
        output::write(formatPortTable(rows));
    }
    output::flush();
    // The notice goes to stderr, keeping stdout parseable with --json; finding no ports still
    // counts as success.
    if (rows.empty()) std::fprintf(stderr, "no serial ports found\n");
    return 0;
}

}  // namespace ulx::app
