// The link a flow reaches the board's co-processors through: CPC (the NCP on endpoint 5 and
// the RCP on endpoint 12), or a direct UART link to a board without CPC (ASH to a Zigbee NCP,
// HDLC-lite to a Spinel RCP). The flows take the transports from it and leave the bring-up, the
// reboot wait and the close to it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/cli.h"
#include "app/link.h"
#include "open_thread/spinel_transport.h"
#include "zigbee/ezsp_transport.h"

namespace ulx::app {

enum class LinkKind { Cpc, Ash, Hdlc };

// "cpc", "ash", "hdlc"; empty for anything else ("auto" is found before a flow runs).
std::optional<LinkKind> linkKindFromName(const std::string& name);
const char* linkName(LinkKind kind);

class BoardLink {
  public:
    virtual ~BoardLink() = default;
    virtual LinkKind kind() const = 0;
    // The transport of each co-processor the link reaches; nullptr for one it does not.
    virtual zigbee::EzspTransport* zigbee() = 0;
    virtual open_thread::SpinelTransport* openThread() = 0;
    // Over CPC the NCP's endpoint is opened first (info, update); a direct link has none.
    virtual bool openZigbeeEndpoint() { return true; }
    // After an install request: waits for the board to come back (at most limit_s seconds
    // counted from before the pause) and sets the link up again; false, after the TIMEOUT
    // line and a disconnect, when it did not come back.
    virtual bool rebootWait(const std::string& key, double pause_s, double limit_s,
                            bool update_message) = 0;
    virtual bool disconnect(double pause_s = 0.5) = 0;
    // The CPC link itself, for the CPC-only parts of a flow; nullptr on a direct link.
    virtual cpc::CpcClass* cpc() { return nullptr; }
};

// A CPC link as a BoardLink (empty for none), and the CPC link taken back out of one (empty
// for none or a direct link).
std::unique_ptr<BoardLink> cpcBoardLink(std::unique_ptr<cpc::CpcClass> link);
std::unique_ptr<cpc::CpcClass> takeCpc(std::unique_ptr<BoardLink> link);

// The co-processor a command needs.
enum class Needs { Any, Zigbee, OpenThread };
Needs commandNeeds(Subcommand command);
// False, after one line on standard error naming the link, when the link cannot reach what
// the command (named `command`) needs.
bool linkReaches(Subcommand subcommand, const std::string& command, LinkKind kind);

// Brings the link up: connect_cpc for CPC; for a direct link the logger, the port, the
// NCP's RST/RSTACK or an answer of the RCP, and the "Openning port" line. Empty on failure
// (the reason is in the log).
std::unique_ptr<BoardLink> openBoardLink(const LinkOptions& options, LinkKind kind);
// The same with the link named by args (cpc, ash or hdlc).
std::unique_ptr<BoardLink> openBoardLink(const Args& args);

// --link auto: tries CPC, then ASH, then HDLC-lite on args.device at args.baudrate and puts the
// one that answered in args.link, saying which on standard error. False (after saying so) when
// nothing answered.
bool resolveAutoLink(Args& args);

// Takes the link --link auto found, saying which on standard error.
void setAutoLink(Args& args, LinkKind kind);

// Before a board command runs: --link auto found, and a direct link checked against what the
// command needs and against a binding key (a CPC feature: status 2). -1 when the command runs,
// else the run's exit status.
int prepareLink(Args& args);

}  // namespace ulx::app
