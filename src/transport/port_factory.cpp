/*
 * Maps the kind of a parsed device name to the backend that carries it.
 */
#include "transport/port_factory.h"

#include "transport/bridged_port.h"
#include "transport/local_port.h"
#include "transport/network_port.h"

namespace ulx {

std::unique_ptr<PortBackend> makePortBackend(const DeviceName& name, PortState& port) {
    using Kind = DeviceName::Kind;
    switch (name.kind) {
        case Kind::Local: return std::make_unique<LocalPort>(name, port);
        case Kind::Bridged: return std::make_unique<BridgedPort>(name, port);
        case Kind::Network: return std::make_unique<NetworkPort>(name, port);
    }
    // Reached only when kind holds no listed value; the switch has no default, so compilers can
    // warn about an unhandled new kind.
    return std::make_unique<LocalPort>(name, port);
}

}  // namespace ulx
