// The SetupAPI walk itself. Wine lists no device for its COM links, so here this checks that the
// walk runs through and that whatever it lists is a COM port; real adapters need Windows.
#include <gtest/gtest.h>

#include "platform/port_list.h"

namespace ulx::platform {
namespace {

TEST(ListSerialPorts, ListsOnlyComPortsInOrder) {
    const auto ports = listSerialPorts();
    for (size_t i = 0; i < ports.size(); ++i) {
        EXPECT_EQ(ports[i].name.rfind("COM", 0), 0u) << ports[i].name;
        if (i > 0) {
            EXPECT_LT(std::stoi(ports[i - 1].name.substr(3)), std::stoi(ports[i].name.substr(3)));
        }
    }
}

}  // namespace
}  // namespace ulx::platform
