// --transfer-speed on update, se and bootloader: the image is written at a faster line speed
// than the board's own, with the `uart` steps (speed_switch.h), and the board ends at the speed
// it started at. Where it cannot be reached at all, the last line says where it was last seen
// and the command that brings it back.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/cli.h"
#include "app/link.h"
#include "app/speed_switch.h"

namespace ulx::app {

// The speeds --transfer-speed names, in the order they are tried: N itself, or for "max"
// 921600, 460800 and 230400. Empty for a text that is neither.
std::vector<uint32_t> transferSpeeds(const std::string& option);

class TransferSpeed {
  public:
    // `key` is the run's binding key in force: every bring-up here uses it, and a new binding
    // replaces it.
    TransferSpeed(const Args& args, std::string& key);
    ~TransferSpeed();
    TransferSpeed(const TransferSpeed&) = delete;
    TransferSpeed& operator=(const TransferSpeed&) = delete;

    // Before the link is brought up (nothing is sent): which of the speeds the host's device
    // opens at.
    void checkHost();
    // On the link at the old speed, after the board record: moves the board to the first speed
    // the host opens and the board proves. The link to write on (at that speed, or at the old
    // one, with one warning logged), or nothing when the board answers nowhere.
    std::unique_ptr<cpc::CpcClass> switchUp(std::unique_ptr<cpc::CpcClass> link);
    // The reboot wait at the transfer speed did not find the board: it may have started again
    // at its own speed. A link to it at the old speed, or nothing.
    std::unique_ptr<cpc::CpcClass> findAtOldSpeed();
    // Back to the old speed and proven there, from a link at the transfer speed (or none, or
    // one that no longer answers: the board is looked for). Nothing when it answers nowhere.
    std::unique_ptr<cpc::CpcClass> switchBack(std::unique_ptr<cpc::CpcClass> link);
    // A run that ends early (a failure or a signal after the switch): the board back at the old
    // speed, the link closed; the run's status (128 + the signal when one asked to stop).
    int endEarly(std::unique_ptr<cpc::CpcClass> link);
    // The last line of a run that lost the board: where it was last seen, how to bring it back.
    void reportLost();

  private:
    LinkOptions at(uint32_t speed) const;
    std::unique_ptr<cpc::CpcClass> bringUp(uint32_t speed);
    // The `uart` steps on `link`, toward `speed`.
    SpeedChangeResult change(std::unique_ptr<cpc::CpcClass> link, uint32_t speed);
    // The board is proven at `speed`.
    void boardAt(uint32_t speed);
    // What a second signal says: where the board may be left, or nothing.
    void mayBeAway(bool away);
    std::unique_ptr<cpc::CpcClass> backToOld(std::unique_ptr<cpc::CpcClass> link, bool old_first);
    std::string bringBack() const;  // the command that brings the board back
    std::string lostLine() const;

    const Args& args_;
    std::string& key_;
    std::vector<uint32_t> speeds_;
    std::vector<std::string> host_refusals_;  // per speed: why the host cannot open it, or empty
    uint32_t old_;
    uint32_t current_;    // the speed the board was last proven at
    uint32_t target_;     // the transfer speed last asked for
    uint32_t last_seen_;  // where the board last answered
};

}  // namespace ulx::app
