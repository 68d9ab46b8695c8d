#include "transport/bridged_port.h"

#include "console/logging.h"
#include "console/ulx_aux.h"
#include "transport/port_lookup.h"
#include "transport/ws_bridge.h"

namespace ulx {

BridgedPort::BridgedPort(const DeviceName& name, PortState& port) : PortBackend(port) {
    port_.host = name.host;
    port_.device = resolveAlias(name.alias, name.host);
    bridge_ = std::make_unique<WsBridge>(port_.device, port_.host);
}

BridgedPort::~BridgedPort() = default;

// With raising on, a connection already gone fails the operation ("Sock closed", logged under
// the operation's label).
void BridgedPort::failIfSocketGone() const {
    if (port_.raise && !bridge_->socketUp()) throw ULXSerialPortException("Sock closed");
}

bool BridgedPort::open(bool force) {
    try {
        bridge_->startWorker();
        nlohmann::ordered_json params;
        params["device"] = port_.device;
        params["baudrate"] = port_.baudrate;
        params["b_force"] = force;
        params["b_9bit"] = port_.mode9b;
        const std::string text = bridgeRequestText("open", params);
        const BridgeOutcome outcome = bridge_->request("open", text, text, port_.network_timeout);
        port_.opened = outcome.done;
        if (!port_.opened && outcome.response) {
            // The bridge says why it will not serve the device (another client holds it, it
            // does not serve that name): the user needs that reason.
            const auto error = outcome.response->find("error");
            if (error != outcome.response->end() && error->is_string()) {
                log::error("The bridge at %s refused %s: %s", printableText(bridge_->address()),
                           printableText(port_.device),
                           printableText(error->get_ref<const std::string&>().substr(0, 200)));
            }
        }
        if (!port_.opened) closeQuietly();
    } catch (...) {
        port_.opened = false;
        ulxProcessException("Port.Open");
        bridge_->stopWorker();
        port_.fail("Can't open port");
    }
    return port_.opened;
}

// What Close(true) does after a refused open: nothing logged, failures included.
void BridgedPort::closeQuietly() {
    try {
        close();
    } catch (...) {
        bridge_->stopWorker();
        port_.opened = false;
        port_.fail("Close");
    }
    port_.opened = false;
}

bool BridgedPort::connected() const { return bridge_->socketUp(); }

bool BridgedPort::write(const Bytes& data, size_t redact_offset, size_t redact_len) {
    if (quoted_for_ != port_.device || quoted_device_.empty()) {
        quoted_device_ = bridgeJsonText(nlohmann::ordered_json(port_.device));
        quoted_for_ = port_.device;
    }
    const std::string text = bridgeWriteText(quoted_device_, data);
    // The logs show a secret that travels in the bytes as "**".
    const std::string shown =
        redact_len > 0 ? bridgeWriteText(quoted_device_, data, redact_offset, redact_len) : text;
    const bool done = bridge_->request("write", text, shown, port_.network_timeout).done;
    failIfSocketGone();
    return done;
}

std::optional<Bytes> BridgedPort::read(size_t n, size_t max) {
    // A connection already gone fails the read at once; one that goes while it waits wakes it.
    failIfSocketGone();
    auto got = bridge_->takeReceived(n, max, port_.read_timeout);
    failIfSocketGone();
    if (!got) log::info("timeout read from port:%s", port_.device);
    return got;
}

size_t BridgedPort::inWaiting() {
    const size_t n = bridge_->receivedSize();
    failIfSocketGone();
    return n;
}

bool BridgedPort::close() {
    if (!bridge_->workerRunning()) return false;
    try {
        if (port_.opened && bridge_->socketUp()) {
            nlohmann::ordered_json params;
            params["device"] = port_.device;
            const std::string text = bridgeRequestText("close", params);
            if (bridge_->request("close", text, text, port_.network_timeout).done)
                port_.opened = false;
        }
        // Without its worker the port cannot be used, whatever the bridge answered.
        bridge_->stopWorker();
    } catch (...) {
        bridge_->stopWorker();
        throw;
    }
    return true;
}

}  // namespace ulx
