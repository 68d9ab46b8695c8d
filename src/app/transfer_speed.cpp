#include "app/transfer_speed.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "app/flows.h"
#include "base/printable_text.h"
#include "console/logging.h"
#include "console/output.h"
#include "console/ulx_aux.h"
#include "platform/files.h"
#include "platform/interrupts.h"
#include "transport/ulx_serialport.h"

namespace ulx::app {
namespace {

// What "max" tries, fastest first: the speeds the board's UART and common USB adapters share.
const std::vector<uint32_t> kMaxSpeeds = {921600, 460800, 230400};

// What a second stop writes before the run ends. Two buffers, so that the signal handler never
// reads one being written: the text goes into the one not in use, then is published.
struct Words {
    char text[1024];
    size_t size;
};
Words g_words[2];
std::atomic<int> g_current{0};
static_assert(std::atomic<int>::is_always_lock_free, "read from a signal handler");

void sayWhereTheBoardIs() {
    const Words& w = g_words[g_current.load()];
    platform::writeAll(2, w.text, w.size);
}

void setSecondStopWords(const std::string& text) {
    if (text.empty()) {
        platform::StopCatcher::letSecondStopThrough(nullptr);
        return;
    }
    const int next = 1 - g_current.load();
    Words& w = g_words[next];
    w.size = std::min(text.size(), sizeof w.text - 1);
    std::memcpy(w.text, text.data(), w.size);
    w.text[w.size++] = '\n';
    g_current.store(next);
    platform::StopCatcher::letSecondStopThrough(sayWhereTheBoardIs);
}

std::string speedStep(uint32_t speed) { return fmt::format("Transfer speed {}", speed); }
std::string backStep(uint32_t speed) { return fmt::format("Speed back to {}", speed); }

}  // namespace

std::vector<uint32_t> transferSpeeds(const std::string& option) {
    if (option == "max") return kMaxSpeeds;
    if (option.empty() || option.find_first_not_of("0123456789") != std::string::npos ||
        option.size() > 10) {
        return {};
    }
    const uint64_t n = std::stoull(option);
    if (n == 0 || n > UINT32_MAX) return {};
    return {static_cast<uint32_t>(n)};
}

TransferSpeed::TransferSpeed(const Args& args, std::string& key)
    : args_(args),
      key_(key),
      old_(static_cast<uint32_t>(args.baudrate)),
      current_(old_),
      target_(old_),
      last_seen_(old_) {
    for (const uint32_t speed : transferSpeeds(args.transfer_speed)) {
        // "max" never slows a board down; a speed given is what the user asked for.
        if (speed == old_ || (args.transfer_speed == "max" && speed < old_)) continue;
        speeds_.push_back(speed);
    }
    host_refusals_.assign(speeds_.size(), "");
}

TransferSpeed::~TransferSpeed() { setSecondStopWords(""); }

void TransferSpeed::checkHost() {
    for (size_t i = 0; i < speeds_.size(); ++i) {
        Port port(args_.device, speeds_[i]);
        port.setLogOpenFailure(false);
        if (port.Open()) {
            port.Close(true);
            continue;
        }
        const auto& failure = port.openFailure();
        host_refusals_[i] = failure && !failure->reason.empty()
                                ? failure->reason
                                : fmt::format("the device does not open at {} bit/s", speeds_[i]);
    }
}

LinkOptions TransferSpeed::at(uint32_t speed) const {
    LinkOptions options;
    options.device = args_.device;
    options.baudrate = speed;
    options.level = args_.debug;
    options.format = args_.debug_format;
    options.filename = args_.debug_filename;
    options.report = false;  // the speed steps have lines of their own
    return options;
}

std::unique_ptr<cpc::CpcClass> TransferSpeed::bringUp(uint32_t speed) {
    auto link = connectKeepingKey(at(speed), key_);
    if (link) last_seen_ = speed;
    return link;
}

SpeedChangeResult TransferSpeed::change(std::unique_ptr<cpc::CpcClass> link, uint32_t speed) {
    auto changed = changeBoardSpeed(std::move(link), speed, [&] { return bringUp(speed); });
    if (changed.outcome == SpeedChange::Proven) boardAt(speed);
    return changed;
}

void TransferSpeed::boardAt(uint32_t speed) {
    current_ = speed;
    mayBeAway(speed != old_);
}

void TransferSpeed::mayBeAway(bool away) {
    // From the request for another speed until the board is proven back, a second signal says
    // where the board may be.
    setSecondStopWords(
        away ? fmt::format("ulx_cpc: the board may be left at {} bit/s; {}", target_, bringBack())
             : "");
}

std::unique_ptr<cpc::CpcClass> TransferSpeed::switchUp(std::unique_ptr<cpc::CpcClass> link) {
    std::string why_not;
    auto because = [&](const std::string& reason) {
        why_not += (why_not.empty() ? "" : "; ") + reason;
    };
    for (size_t i = 0; i < speeds_.size(); ++i) {
        const uint32_t speed = speeds_[i];
        if (!host_refusals_[i].empty()) {
            finallizeStepNote(speedStep(speed), "NOT SUPPORTED");
            because(host_refusals_[i]);
            continue;
        }
        target_ = speed;
        mayBeAway(true);
        auto changed = change(std::move(link), speed);
        switch (changed.outcome) {
            case SpeedChange::Proven:
                finallizeStepNote(speedStep(speed), "OK");
                return std::move(changed.link);
            case SpeedChange::Refused:
                finallizeStepNote(speedStep(speed), "REFUSED");
                because(fmt::format("the board refused {} bit/s", speed));
                link = std::move(changed.link);
                mayBeAway(false);
                continue;
            case SpeedChange::NoNcp:
                // Nothing was asked; another speed would fare no better.
                finallizeStepNote(speedStep(speed), "FAILED");
                because("the Zigbee NCP did not answer the speed request");
                link = std::move(changed.link);
                mayBeAway(false);
                i = speeds_.size();
                continue;
            case SpeedChange::NotProven:
                finallizeStepNote(speedStep(speed), "NO ANSWER");
                because(fmt::format("the board did not answer at {} bit/s", speed));
                // It may never have left the old speed, or answer at the new one after all.
                link = backToOld(nullptr, true);
                if (!link) return nullptr;
                continue;
        }
    }
    if (!why_not.empty()) log::warning("writing at %u bit/s: %s", old_, why_not);
    return link;
}

std::unique_ptr<cpc::CpcClass> TransferSpeed::findAtOldSpeed() {
    auto link = bringUp(old_);
    if (link) {
        boardAt(old_);
        finallizeStepNote(backStep(old_), "OK");
        log::warning("the board came back at %u bit/s, not at %u", old_, target_);
    }
    return link;
}

std::unique_ptr<cpc::CpcClass> TransferSpeed::switchBack(std::unique_ptr<cpc::CpcClass> link) {
    if (link && current_ == old_) return link;
    return backToOld(std::move(link), false);
}

std::unique_ptr<cpc::CpcClass> TransferSpeed::backToOld(std::unique_ptr<cpc::CpcClass> link,
                                                        bool old_first) {
    const auto proven = [&](std::unique_ptr<cpc::CpcClass> at_old) {
        boardAt(old_);
        finallizeStepNote(backStep(old_), "OK");
        return at_old;
    };
    // The uart steps on a link at the transfer speed; true when the board is back at the old
    // speed (in `link`). Otherwise it is looked for, at the old speed first when it took it.
    const auto stepsBack = [&](std::unique_ptr<cpc::CpcClass>& on) {
        auto changed = change(std::move(on), old_);
        if (changed.outcome == SpeedChange::Proven) {
            on = std::move(changed.link);
            return true;
        }
        if (changed.link) changed.link->disconnect();
        old_first = changed.outcome == SpeedChange::NotProven;
        return false;
    };
    if (link && stepsBack(link)) return proven(std::move(link));
    if (link) link.reset();
    const uint32_t first = old_first ? old_ : target_;
    const uint32_t second = old_first ? target_ : old_;
    for (const uint32_t speed : {first, second}) {
        auto found = bringUp(speed);
        if (!found) continue;
        if (speed == old_) return proven(std::move(found));
        boardAt(speed);
        if (stepsBack(found)) return proven(std::move(found));
        // It took the old speed but did not answer there at once: one more look.
        if (old_first && (found = bringUp(old_))) return proven(std::move(found));
        break;
    }
    finallizeStepNote(backStep(old_), "NO ANSWER");
    reportLost();
    return nullptr;
}

int TransferSpeed::endEarly(std::unique_ptr<cpc::CpcClass> link) {
    endStatusLine();  // a progress bar a failed or stopped write left open
    link = switchBack(std::move(link));
    if (!link) return kExitFailure;
    link->disconnect();
    const int stop = platform::StopCatcher::caught();
    if (stop == 0) return kExitFailure;
    output::failureReason("interrupted");
    return platform::stopStatus(stop);
}

std::string TransferSpeed::bringBack() const {
    return fmt::format("`ulx_cpc uart -d {} -b {} {}` brings it back",
                       printableText(shellQuote(args_.device)), target_, old_);
}

std::string TransferSpeed::lostLine() const {
    return fmt::format("the board does not answer at {} or {} bit/s; last seen at {} bit/s; {}",
                       target_, old_, last_seen_, bringBack());
}

void TransferSpeed::reportLost() {
    setSecondStopWords("");
    output::failureLine(lostLine(), true);
    output::flush();
}

}  // namespace ulx::app
