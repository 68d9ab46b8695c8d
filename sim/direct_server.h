// The simulator's serving loop for a board without CPC: the NCP alone on the line speaking
// EZSP over ASH version 2, or the RCP alone speaking Spinel over HDLC-lite, with faults of
// their own. One thread; every wait is a poll() with the next deadline, as in the CPC server.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "coprocessor.h"
#include "cpc_options.h"
#include "cpc_trace.h"
#include "direct_codec.h"
#include "pty.h"
#include "sapi_board.h"

namespace sim {

enum class LinkProtocol { Cpc, Ash, Hdlc };

// One fault on a direct link, counted over the host's frames: the n-th DATA frame (ASH) or
// the n-th Spinel frame (HDLC-lite) the board receives, counted from 1.
struct LinkFault {
    enum class Kind {
        Drop,        // the frame is lost on its way to the board
        Corrupt,     // the board's answer has a bad CRC (ASH) or FCS (HDLC-lite)
        Nak,         // ASH: the board answers the frame with a NAK
        Error,       // ASH: the board answers with an ERROR frame and waits for an RST
        LateAck,     // the board's answer goes out `ms` late
        Substitute,  // ASH: the board's answer carries a substitute byte
    };
    Kind kind = Kind::Drop;
    uint64_t n = 0;
    int ms = 2500;
};
// "KIND:N[:MS]"; empty for anything else.
std::optional<LinkFault> parseLinkFault(const std::string& text);

struct DirectOptions {
    LinkProtocol protocol = LinkProtocol::Ash;
    std::vector<LinkFault> faults;
    uint8_t rstack_version = 2;  // the ASH version the board's RSTACK frames name
};

class DirectServer {
  public:
    using Clock = std::chrono::steady_clock;
    DirectServer(const Profile& profile, const Faults& faults, const DirectOptions& options, Pty& pty,
                 Coprocessors& coprocessors, Trace& trace);
    int run(int stop_fd);
    bool writeStats(const std::string& path);
    void setStatsPath(const std::string& path) { stats_path_ = path; }
    static constexpr char kStatsRequest = 2;

  private:
    struct Out {
        Bytes bytes;
        Clock::time_point due;
        BoardNext next;
        std::string text;
    };
    // An EZSP frame of the NCP waiting to go out (window 1: after the previous is acknowledged).
    struct Pending {
        Bytes ezsp;
        BoardNext next;
        bool corrupt = false;
        bool substitute = false;
        int delay_ms = 0;
    };

    Clock::duration byteTime() const;
    void emit(Bytes bytes, Clock::time_point earliest, std::string text, BoardNext next = {});
    void sendDue(Clock::time_point now);
    void perform(const BoardNext& next, Clock::time_point now);
    void restartBoard(Clock::time_point now, Clock::duration deaf_for);
    void comeBack(Clock::time_point now);
    void receive(const uint8_t* data, size_t size, Clock::time_point now);
    void onBytes(const Bytes& bytes, Clock::time_point now);
    bool deaf(Clock::time_point now) const;
    const LinkFault* fault(LinkFault::Kind kind, uint64_t n) const;
    // ASH.
    void onAshFrame(const ashwire::Frame& f, Clock::time_point now);
    void onAshAck(uint8_t ack_num, Clock::time_point now);
    void sendNextData(Clock::time_point now);
    void sendOutstanding(Clock::time_point now, bool re_tx, const Pending& p);
    // HDLC-lite.
    void onSpinelFrame(const Bytes& frame, Clock::time_point now);
    std::optional<Clock::time_point> nextWake(Clock::time_point now) const;
    bool takeRequests(int stop_fd);

    const Profile& profile_;
    const Faults& faults_;
    const DirectOptions& options_;
    Pty& pty_;
    Coprocessors& coprocessors_;
    Trace& trace_;
    ashwire::Reader ash_reader_;
    hdlcwire::Reader hdlc_reader_;
    std::deque<Out> queue_;
    uint32_t board_baud_;
    Clock::time_point deaf_until_{};
    bool dead_ = false;
    bool announce_ = false;  // tell the host the board is back once it is no longer deaf
    uint64_t restarts_ = 0;
    std::unique_ptr<SapiBoard> sapi_;

    // ASH state of the NCP.
    bool connected_ = false;  // an RST was answered (or the board announced itself)
    bool in_error_ = false;   // an ERROR frame went out: only an RST is taken
    uint8_t expected_ = 0;    // the host's next frame number
    uint8_t tx_frm_ = 0;      // the board's next frame number
    std::optional<Pending> outstanding_;
    Clock::time_point outstanding_sent_{};
    int outstanding_tries_ = 0;
    std::deque<Pending> pending_;
    uint64_t frames_in_ = 0;  // new frames from the host, for the faults

    // Paced line: the host's bytes wait until a UART would have delivered them.
    std::deque<std::pair<Clock::time_point, Bytes>> arriving_;
    Clock::time_point rx_last_{};
    Clock::time_point tx_free_{};
    uint64_t rx_bytes_ = 0;
    uint64_t tx_bytes_ = 0;
    uint64_t rx_frames_ = 0;
    uint64_t tx_frames_ = 0;
    uint64_t stats_dumps_ = 0;
    std::string stats_path_;
};

}  // namespace sim
