// The simulator's event loop: reads the host's bytes off the pseudo-terminal, hands whole
// frames to the CPC secondary, and sends its frames back with the configured faults applied,
// in order and on time. One thread; every wait is a poll() with the next deadline.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "coprocessor.h"
#include "cpc_frame.h"
#include "cpc_options.h"
#include "cpc_secondary.h"
#include "cpc_trace.h"
#include "pty.h"
#include "sapi_board.h"

namespace sim {

class Server {
  public:
    using Clock = std::chrono::steady_clock;

    Server(const Profile& profile, const Faults& faults, Pty& pty, CpcSecondary& secondary,
           Coprocessors& coprocessors, Trace& trace);
    // Serves until a byte arrives on stop_fd (a signal), an exit fault fires, or the line
    // fails. Returns the process exit status.
    int run(int stop_fd);
    // The board is running the RAIL modem test: the line speaks the Serial API.
    void startModemTest(uint8_t channel);

    // Byte and frame counts since the simulator started, for --stats.
    struct Stats {
        uint64_t rx_bytes = 0;   // bytes the host sent (all of them, heard or not)
        uint64_t tx_bytes = 0;   // bytes the board sent
        uint64_t rx_frames = 0;  // frames received while listening
        uint64_t tx_frames = 0;  // frames sent (or dropped by a fault)
    };
    Stats stats() const;
    // Writes the counts to `path` (replacing it atomically) as one JSON object; `dumps`
    // counts the writes, so that a reader can wait for the one it asked for.
    bool writeStats(const std::string& path);
    // stop_fd carries this byte when the counts are asked for (SIGUSR1).
    static constexpr char kStatsRequest = 2;
    void setStatsPath(const std::string& path) { stats_path_ = path; }

  private:
    struct Queued {
        Bytes bytes;
        Clock::time_point due;
        AfterSend after = AfterSend::None;
        uint32_t baud = 0;
        uint8_t reset_seq = 0;
        RailTest rail;
        std::string text;  // trace line
        bool send = true;  // false: a dropped frame that only carries its action
    };

    void emit(Outgoing out, Clock::time_point earliest);
    void sendDue(Clock::time_point now);
    void perform(const Queued& q, Clock::time_point now);
    void onBytes(const uint8_t* data, size_t size, Clock::time_point now);
    // Paced line: bytes read off the pseudo-terminal wait until a UART would have delivered
    // them.
    void receive(const uint8_t* data, size_t size, Clock::time_point now);
    void deliverArrived(Clock::time_point now);
    std::optional<Clock::time_point> nextArrival() const;
    // Time one byte (10 bits) takes on the line at the host's speed.
    Clock::duration byteTime() const;
    void handleFrames(Clock::time_point now);
    bool deaf(Clock::time_point now) const;
    void reportDropped();
    void sendSapi(const SapiBoard::Output& out, Clock::time_point now);
    // The board restarts: the secondary and the co-processors start afresh, bytes on their
    // way to it are lost.
    void restartBoard();
    // Pieces of the serving loop.
    bool lingerOver(Clock::time_point now);
    std::optional<Clock::time_point> nextWake(Clock::time_point now, bool lingering) const;
    bool takeRequests(int stop_fd);
    void takeOpenClose();

    const Profile& profile_;
    const Faults& faults_;
    Pty& pty_;
    CpcSecondary& secondary_;
    Coprocessors& coprocessors_;
    Trace& trace_;
    FrameReader reader_;
    std::deque<Queued> queue_;

    uint64_t received_ = 0;  // frames received (header checksum good) while listening
    uint64_t sent_ = 0;      // frames the board sent (or was about to send)
    std::array<uint64_t, 256> sent_on_{};
    uint64_t restarts_ = 0;
    uint32_t board_baud_;
    Clock::time_point deaf_until_{};
    Clock::time_point last_rx_{};
    Clock::time_point exit_since_{};
    bool dead_ = false;   // the board never answers again
    bool muted_ = false;  // stopped answering (fault)
    bool exit_pending_ = false;
    std::string deaf_reason_ = "board restarting";
    // While the board runs the modem test it speaks the Serial API instead of CPC.
    std::unique_ptr<SapiBoard> sapi_;

    // Paced line.
    Bytes rx_pending_;                // bytes on their way to the board
    Clock::time_point rx_last_{};     // when the last of them has arrived
    Clock::duration rx_byte_time_{};  // line time of each of them
    Clock::time_point tx_free_{};     // when the board's sending line is free again
    uint64_t rx_bytes_ = 0;
    uint64_t tx_bytes_ = 0;
    Clock::duration tx_late_{};  // how much later than due the board's writes went out
    Clock::duration rx_late_{};  // how much later than their arrival frames were taken
    // Paced line: the host's turnaround, the time the line stood idle while the board owed
    // nothing (from the last byte the board or the host sent to the host's next byte).
    Clock::duration host_idle_{};
    Clock::time_point tx_last_{};    // when the board's last write reached the host
    Clock::time_point idle_from_{};  // turnaround counts from here on (the last count dump)
    uint64_t stats_dumps_ = 0;
    std::string stats_path_;
};

}  // namespace sim
