// `ulx_cpc ports`: the table and its aliases (each alias selects its own port through the
// port's own name resolution), and the command through the binary.
#include "app/ports.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/link.h"
#include "support/process.h"

namespace ulx::app {
namespace {

using ulx::testing::binPath;
using ulx::testing::run;

// Replaces the machine's port list with attached_, so that portTable's aliases and Port's name
// resolution can be checked against the same known ports.
class PortsTable : public ::testing::Test {
  protected:
    void SetUp() override {
        // The lambda reads attached_ anew at each call, so a test can change the list midway and
        // the next lookup sees it.
        Port::setEnumeratorForTests([this] { return attached_; });
    }
    // The enumerator holds this fixture's address and must be removed before the fixture is
    // destroyed, or a later lookup would use a dead object.
    void TearDown() override { Port::setEnumeratorForTests(nullptr); }
    // Deliberately unsorted. It holds serials that differ only in case, twin adapters without a
    // serial, a serial containing "#", one that starts with "0x", a description with an escape
    // byte, and a port that is no USB adapter.
    std::vector<PortRecord> attached_ = {
        {0x10C4, 0xEA60, "AB12", "/dev/ttyUSB2", "CP2102N USB to UART"},
        {0x10C4, 0xEA60, "ab12", "/dev/ttyUSB1", "CP2102N USB to UART"},
        {0x10C4, 0xEA60, "", "/dev/ttyUSB0", "CP2102N without serial"},
        {0x10C4, 0xEA60, "", "/dev/ttyUSB3", "CP2102N without serial"},
        {0x0403, 0x6001, "A#1", "/dev/ttyUSB4", "FT232R"},
        {0x0403, 0x6001, "0x77", "/dev/ttyUSB5", "FT232R\x1b[2J"},
        {0, 0, "-", "/dev/ttyS0", ""},
    };
};

TEST_F(PortsTable, EveryAliasSelectsItsOwnPortAndNoOther) {
    const auto rows = portTable(attached_);
    ASSERT_EQ(rows.size(), attached_.size());
    std::vector<std::string> names;
    for (const auto& row : rows) names.push_back(row.port.name);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    for (const auto& row : rows) {
        if (row.port.name == "/dev/ttyS0") {
            EXPECT_EQ(row.alias, "");  // selected by its name
            continue;
        }
        ASSERT_FALSE(row.alias.empty()) << row.port.name;
        EXPECT_EQ(Port::portNameFromAlias(row.alias), row.port.name) << row.alias;
    }
    const auto alias = [&](const std::string& name) {
        for (const auto& row : rows)
            if (row.port.name == name) return row.alias;
        // "?" keeps a port missing from the table apart from a port whose alias is empty.
        return std::string("?");
    };
    // Serials match without regard to case, so ab12 and AB12 share one alias. Matches are counted
    // from 0 in name order: ttyUSB1 is the first and needs no suffix, ttyUSB2 gets "#1".
    EXPECT_EQ(alias("/dev/ttyUSB1"), "uuid:ab12");
    EXPECT_EQ(alias("/dev/ttyUSB2"), "uuid:AB12#1");
    EXPECT_EQ(alias("/dev/ttyUSB0"), "vidpid:0x10C4EA60");
    // The count runs over all adapters with this vendor and product, including those with a
    // serial: ttyUSB0, 1, 2 and 3 are matches 0 to 3, hence "#3" and not "#1".
    EXPECT_EQ(alias("/dev/ttyUSB3"), "vidpid:0x10C4EA60#3");
    EXPECT_EQ(alias("/dev/ttyUSB4"), "vidpid:0x04036001");  // "#" cannot stand in a uuid: alias
    EXPECT_EQ(alias("/dev/ttyUSB5"), "uuid:0x0x77");

    // A bridge's ports are selected with "@host".
    const auto bridged = portTable(attached_, "10.0.0.7:8765");
    // Index 1 is ttyUSB0, because ttyS0 sorts before it.
    EXPECT_EQ(bridged[1].alias, "vidpid:0x10C4EA60@10.0.0.7:8765");
}

TEST_F(PortsTable, TableAndJson) {
    const std::vector<PortRecord> two = {attached_[5], attached_[6]};
    // The escape byte is printed as the text \x1B so that a terminal does not act on it; the JSON
    // below keeps the raw byte. Empty fields show as "-".
    EXPECT_EQ(formatPortTable(portTable(two)),
              "DEVICE        VID:PID    SERIAL  DESCRIPTION    ALIAS\n"
              "/dev/ttyS0    -          -       -              -\n"
              "/dev/ttyUSB5  0403:6001  0x77    FT232R\\x1B[2J  uuid:0x0x77\n");
    const auto array = portsJson(portTable(two));
    ASSERT_EQ(array.size(), 2u);
    // Comparing the whole text also fixes the member order and shows that a port without an alias
    // has no "alias" member.
    EXPECT_EQ(array[0].dump(),
              R"({"name":"/dev/ttyS0","vid":0,"pid":0,"uuid":"-","description":""})");
    EXPECT_EQ(array[1]["description"], "FT232R\x1b[2J");
    EXPECT_EQ(array[1]["alias"], "uuid:0x0x77");
    EXPECT_EQ(array[1]["vid"], 0x0403);
}

TEST_F(PortsTable, AliasThatMatchesNothingListsTheAdapters) {
    EXPECT_EQ(unresolvedAliasMessage("/dev/ttyUSB9"), "");  // a name, not an alias
    EXPECT_EQ(unresolvedAliasMessage("uuid:ab12#1"), "");
    const std::string m = unresolvedAliasMessage("vidpid:0x12345678");
    // rfind with position 0 can match only at the start, so this checks how the message begins and
    // leaves the rest of the list open.
    EXPECT_EQ(m.rfind("vidpid:0x12345678 matches no attached adapter; attached: "
                      "/dev/ttyUSB0 (vidpid:0x10C4EA60), /dev/ttyUSB1 (uuid:ab12), ",
                      0),
              0u)
        << m;
    EXPECT_EQ(m.find("ttyS0"), std::string::npos) << m;  // no adapter, no alias
    EXPECT_EQ(m.find("FT232R"), std::string::npos);      // descriptions are not listed
    attached_.clear();
    EXPECT_EQ(unresolvedAliasMessage("uuid:ab12"),
              "uuid:ab12 matches no attached adapter; attached: none");
}

// The ports of the machine running the test are unknown, so both outcomes are accepted, and the
// table and JSON runs are checked against each other.
TEST(PortsCommand, ListsThisMachineAndParsesAsJson) {
    const auto table = run({binPath("ulx_cpc"), "ports"});
    EXPECT_EQ(table.status, 0) << table.err;
    const auto js = run({binPath("ulx_cpc"), "ports", "--json"});
    EXPECT_EQ(js.status, 0) << js.err;
    const auto array = nlohmann::json::parse(js.out);
    ASSERT_TRUE(array.is_array());
    for (const auto& port : array) {
        for (const char* key : {"name", "vid", "pid", "uuid", "description"})
            EXPECT_TRUE(port.contains(key)) << key << " " << port.dump();
    }
    if (array.empty()) {
        EXPECT_EQ(table.out, "");
        EXPECT_EQ(table.err, "no serial ports found\n");
        EXPECT_EQ(js.err, "no serial ports found\n");
    } else {
        // A heading and one line per port, in the order of the array (sorted by name).
        size_t lines = 0;
        for (char c : table.out) lines += c == '\n';
        EXPECT_EQ(lines, array.size() + 1) << table.out;
        EXPECT_EQ(table.out.rfind("DEVICE", 0), 0u);
        size_t at = 0;
        for (const auto& port : array) {
            // Searching on from the last hit enforces the order. The newline ties the name to the
            // start of a line, and the blank after it keeps ttyUSB1 from matching ttyUSB10.
            at = table.out.find("\n" + port["name"].get<std::string>() + " ", at);
            EXPECT_NE(at, std::string::npos) << port.dump();
        }
        EXPECT_EQ(table.err, "");
    }
}

}  // namespace
}  // namespace ulx::app
