/*
 * Finds, opens and wraps the serial link to a board, so that callers can use CPC, ASH or HDLC-lite
 * through one BoardLink interface. prepareLink runs first: it turns "auto" into a concrete name by
 * probing and turns down options or commands the link cannot serve. openBoardLink then opens the
 * port again and, for a direct link, gets an answer from the far end before it builds the wrapper.
 * Each wrapper owns its link and lends it to the transport adapters it hands out, so those are
 * usable only while the wrapper lives.
 */
#include "app/board_link.h"

#include <cstdio>

#include "app/flows.h"
#include "base/timing.h"
#include "console/logging.h"
#include "console/output.h"
#include "console/ulx_aux.h"
#include "cpc/adapters.h"
#include "direct/transports.h"
#include "open_thread/spinel.h"

namespace ulx::app {
namespace {

// How long the RCP may take to answer the request that proves it is there, and how long one
// RST of the reboot wait waits for its RSTACK (as one CPC reset waits for its answer).
constexpr double kSpinelAnswerTimeout = 1.0;
constexpr double kRebootPollTimeout = 1.0;

// The Spinel protocol version query: a harmless request every RCP answers.
using Spinel = open_thread::SpinelProtocolInterface;
const Bytes kSpinelVersionQuery{Spinel::HEADER_DEFAULT,
                                static_cast<uint8_t>(Spinel::CMD_PROP_VALUE_GET),
                                static_cast<uint8_t>(Spinel::PROP_PROTOCOL_VERSION)};

class CpcBoardLink : public BoardLink {
  public:
    explicit CpcBoardLink(std::unique_ptr<cpc::CpcClass> link)
        : link_(std::move(link)), zigbee_(*link_), open_thread_(*link_) {}
    LinkKind kind() const override { return LinkKind::Cpc; }
    zigbee::EzspTransport* zigbee() override { return &zigbee_; }
    open_thread::SpinelTransport* openThread() override { return &open_thread_; }
    bool openZigbeeEndpoint() override { return link_->conectZigbeeEndPoint(); }
    bool rebootWait(const std::string& key, double pause_s, double limit_s,
                    bool update_message) override {
        // The app:: qualifier is needed: the plain name would find this member, not the free
        // function that takes the link.
        return app::rebootWait(*link_, key, pause_s, limit_s, update_message);
    }
    bool disconnect(double pause_s) override { return link_->disconnect(pause_s); }
    cpc::CpcClass* cpc() override { return link_.get(); }
    // Leaves link_ null, after which disconnect and rebootWait would dereference nothing. takeCpc
    // therefore lets the wrapper die straight afterwards.
    std::unique_ptr<cpc::CpcClass> release() { return std::move(link_); }

  private:
    // Must stay declared before the adapters: members are initialised in declaration order, and
    // both adapters are built from *link_.
    std::unique_ptr<cpc::CpcClass> link_;
    cpc::ZigbeeCpcClass zigbee_;
    cpc::OpenTredCpcClass open_thread_;
};

class AshBoardLink : public BoardLink {
  public:
    explicit AshBoardLink(std::unique_ptr<direct::AshLink> link)
        : link_(std::move(link)), zigbee_(*link_) {}
    LinkKind kind() const override { return LinkKind::Ash; }
    zigbee::EzspTransport* zigbee() override { return &zigbee_; }
    open_thread::SpinelTransport* openThread() override { return nullptr; }
    // RST until RSTACK; an RSTACK the NCP sends by itself after its restart counts as well.
    bool rebootWait(const std::string& /*key*/, double pause_s, double limit_s,
                    bool update_message) override {
        // The lambda is a single try, limited to kRebootPollTimeout. The binding key plays no part
        // on a direct link.
        if (waitForRestart([this] { return link_->reset(kRebootPollTimeout); }, pause_s, limit_s))
            return true;
        rebootTimedOut([this] { link_->disconnect(); }, update_message);
        return false;
    }
    bool disconnect(double pause_s) override { return link_->disconnect(pause_s); }

  private:
    std::unique_ptr<direct::AshLink> link_;
    direct::ZigbeeAshClass zigbee_;
};

// Any frame of the RCP: the answer to the query, or its announcement of a restart.
bool rcpAnswers(direct::HdlcLink& link) {
    // Drops frames received earlier, since any frame counts as the answer and a stale one would
    // pass for a live RCP.
    link.discard();
    return link.send(kSpinelVersionQuery) && link.receive(kSpinelAnswerTimeout).has_value();
}

class HdlcBoardLink : public BoardLink {
  public:
    explicit HdlcBoardLink(std::unique_ptr<direct::HdlcLink> link)
        : link_(std::move(link)), open_thread_(*link_) {}
    LinkKind kind() const override { return LinkKind::Hdlc; }
    zigbee::EzspTransport* zigbee() override { return nullptr; }
    open_thread::SpinelTransport* openThread() override { return &open_thread_; }
    bool rebootWait(const std::string& /*key*/, double pause_s, double limit_s,
                    bool update_message) override {
        if (waitForRestart([this] { return rcpAnswers(*link_); }, pause_s, limit_s)) {
            // What else the restarted RCP said is no answer to the next request.
            link_->receive(0.1);
            // Comes after the short receive, which gives late frames time to arrive before they
            // are dropped.
            link_->discard();
            return true;
        }
        rebootTimedOut([this] { link_->disconnect(); }, update_message);
        return false;
    }
    bool disconnect(double pause_s) override { return link_->disconnect(pause_s); }

  private:
    std::unique_ptr<direct::HdlcLink> link_;
    direct::OpenTredHdlcClass open_thread_;
};

// Opens the port of a direct link; false (the reason logged) when it cannot be opened.
template <class Link>
bool openPort(Link& link, const LinkOptions& o) {
    if (link.connect(o.device, o.baudrate)) return true;
    // An empty text means the alias lookup has nothing to add to the failure.
    const std::string why = unresolvedAliasMessage(o.device);
    if (!why.empty()) log::error("%s", why);
    return false;
}

std::unique_ptr<BoardLink> openAsh(const LinkOptions& o) {
    auto link = std::make_unique<direct::AshLink>();
    if (!openPort(*link, o)) return nullptr;
    // An open port says nothing about the far end, so the step is reported OK only once the reset
    // succeeds. On failure the unique_ptr destroys the link on the way out.
    if (!link->reset()) {
        log::error("%s at %u bit/s", link->describe(), o.baudrate);
        return nullptr;
    }
    finallizeStepStatus("Openning port", "OK");
    return std::make_unique<AshBoardLink>(std::move(link));
}

std::unique_ptr<BoardLink> openHdlc(const LinkOptions& o) {
    auto link = std::make_unique<direct::HdlcLink>();
    if (!openPort(*link, o)) return nullptr;
    // The second query is sent only when the first fails, so one lost frame does not end the
    // opening. A silent line costs about two seconds, twice kSpinelAnswerTimeout.
    if (!rcpAnswers(*link) && !rcpAnswers(*link)) {
        log::error("no Spinel answer over HDLC-lite at %u bit/s", o.baudrate);
        return nullptr;
    }
    finallizeStepStatus("Openning port", "OK");
    return std::make_unique<HdlcBoardLink>(std::move(link));
}

}  // namespace

std::unique_ptr<BoardLink> cpcBoardLink(std::unique_ptr<cpc::CpcClass> link) {
    // The wrapper's constructor dereferences the link, so an empty one has to stop here.
    if (!link) return nullptr;
    return std::make_unique<CpcBoardLink>(std::move(link));
}

std::unique_ptr<cpc::CpcClass> takeCpc(std::unique_ptr<BoardLink> link) {
    // The kind test is what makes the downcast below valid, as CpcBoardLink is the class that
    // reports Cpc. The argument is owned by this function, so a direct link passed in is
    // destroyed, not handed back.
    if (!link || link->kind() != LinkKind::Cpc) return nullptr;
    return static_cast<CpcBoardLink&>(*link).release();
}

std::optional<LinkKind> linkKindFromName(const std::string& name) {
    if (name == "cpc") return LinkKind::Cpc;
    if (name == "ash") return LinkKind::Ash;
    if (name == "hdlc") return LinkKind::Hdlc;
    return std::nullopt;
}

const char* linkName(LinkKind kind) {
    switch (kind) {
        case LinkKind::Cpc:
            return "cpc";
        case LinkKind::Ash:
            return "ash";
        case LinkKind::Hdlc:
            return "hdlc";
    }
    return "?";
}

Needs commandNeeds(Subcommand command) {
    switch (command) {
        case Subcommand::Update:
        case Subcommand::Se:
        case Subcommand::Uart:
            return Needs::Zigbee;
        case Subcommand::Bootloader:
        case Subcommand::Radiotest:
            return Needs::OpenThread;
        // A subcommand not listed above passes on every link, so a new one that depends on a
        // particular co-processor has to be added here.
        default:
            return Needs::Any;
    }
}

// Only two pairings are refused: a Zigbee command over HDLC and an OpenThread command over ASH.
// Update, for example, passes over ASH and is stopped over HDLC, while CPC passes both tests.
bool linkReaches(Subcommand subcommand, const std::string& command, LinkKind kind) {
    const Needs needs = commandNeeds(subcommand);
    if (needs == Needs::Zigbee && kind == LinkKind::Hdlc) {
        std::fprintf(stderr,
                     "ulx_cpc: %s needs the Zigbee NCP; --link hdlc reaches only a Spinel RCP\n",
                     command.c_str());
        return false;
    }
    if (needs == Needs::OpenThread && kind == LinkKind::Ash) {
        std::fprintf(stderr,
                     "ulx_cpc: %s needs the OpenThread RCP; --link ash reaches only a Zigbee NCP\n",
                     command.c_str());
        return false;
    }
    return true;
}

std::unique_ptr<BoardLink> openBoardLink(const LinkOptions& options, LinkKind kind) {
    switch (kind) {
        case LinkKind::Cpc:
            return cpcBoardLink(connect_cpc(options));
        case LinkKind::Ash:
        case LinkKind::Hdlc:
            // Has to precede openAsh and openHdlc, which log their failures. The CPC branch passes
            // the same options on to connect_cpc instead.
            if (!configureLog(options.level, options.format, options.filename)) return nullptr;
            return kind == LinkKind::Ash ? openAsh(options) : openHdlc(options);
    }
    return nullptr;
}

// A name that is not a link kind, "auto" included, falls back to CPC, so "auto" must have been
// resolved before this call.
std::unique_ptr<BoardLink> openBoardLink(const Args& args) {
    return openBoardLink({args.device, static_cast<uint32_t>(args.baudrate), args.debug,
                          args.debug_format, args.debug_filename, args.key},
                         linkKindFromName(args.link).value_or(LinkKind::Cpc));
}

void setAutoLink(Args& args, LinkKind kind) {
    // Indexed by the value of LinkKind, so the texts must keep the order of the enum: Hdlc is 2
    // and picks the Spinel text. A new kind needs an entry here too.
    static const char* const kFound[] = {"a CPC board", "an EZSP NCP over ASH",
                                         "a Spinel RCP over HDLC-lite"};
    std::fprintf(stderr, "ulx_cpc: --link auto: found %s on %s (--link %s)\n",
                 kFound[static_cast<int>(kind)], printableText(args.device).c_str(), linkName(kind));
    // Overwrites "auto" so that later code sees a concrete name; link_auto keeps the fact that it
    // was found by probing.
    args.link = linkName(kind);
    args.link_auto = true;
}

// Each probe has its own block and closes its link before the next one opens the same port. The
// first answer wins, and the later probes are then skipped.
bool resolveAutoLink(Args& args) {
    if (!configureLog(args.debug, args.debug_format, args.debug_filename)) return false;
    const auto baud = static_cast<uint32_t>(args.baudrate);
    const std::string device = printableText(args.device);
    std::optional<LinkKind> found;
    {
        cpc::CpcClass cpc;
        // Failing to open ends the whole search, because the other probes would use the same port.
        if (!cpc.connect(args.device, baud)) return false;  // the port has logged why
        if (cpc.systemReset()) found = LinkKind::Cpc;
        // Closed even when the board answered: only the kind is kept, and openBoardLink connects
        // anew.
        cpc.disconnect(0);
    }
    if (!found) {
        direct::AshLink ash;
        if (ash.connect(args.device, baud) && ash.reset(kRebootPollTimeout)) found = LinkKind::Ash;
        ash.disconnect(0);
    }
    if (!found) {
        direct::HdlcLink hdlc;
        // One query here, where openHdlc allows two.
        if (hdlc.connect(args.device, baud) && rcpAnswers(hdlc)) found = LinkKind::Hdlc;
        hdlc.disconnect(0);
    }
    if (!found) {
        std::fprintf(stderr, "ulx_cpc: --link auto: nothing answered on %s over CPC, ASH or HDLC-lite\n",
                     device.c_str());
        return false;
    }
    setAutoLink(args, *found);
    return true;
}

}  // namespace ulx::app

namespace ulx::app {

// With "auto" finding ASH for the Radiotest subcommand, args.link becomes "ash", empty key and
// speed options pass, linkReaches prints its refusal and the result is kExitFailure.
int prepareLink(Args& args) {
    if (args.link == "cpc") return -1;
    if (args.link == "auto" && !resolveAutoLink(args)) return kExitFailure;
    // Tested again because the probing may just have put "cpc" there; the checks below are meant
    // for direct links.
    if (args.link == "cpc") return -1;
    if (!args.key.empty()) {
        std::fprintf(stderr, "ulx_cpc: --key: binding keys are a CPC feature; %s has no CPC\n",
                     printableText(args.device).c_str());
        return 2;
    }
    // Like the key, this is checked before the command's needs, so a run wrong on both counts ends
    // with status 2.
    if (!args.transfer_speed.empty()) {
        std::fprintf(stderr,
                     "ulx_cpc: --transfer-speed: the transfer speed is a CPC feature; %s has no "
                     "CPC\n",
                     printableText(args.device).c_str());
        return 2;
    }
    const auto kind = linkKindFromName(args.link);
    if (!kind || !linkReaches(args.subcommand, args.command, *kind)) return kExitFailure;
    return -1;
}

}  // namespace ulx::app
