/*
 * Counts unfinished handshakes and failed tokens per source and decides who is let in, who gives
 * way and who waits. sourceOf gives the key by which both classes count. HandshakeLimit holds each
 * handshake twice, by id and by source, and begin and end change both tables together. AuthBackoff
 * pairs a list in order of last failure with a map of iterators into it, so the oldest entry is
 * found without a search. Nothing here locks, so calls must not overlap.
 */
#include "admission.h"

#include <algorithm>

namespace ulx::bridge {

std::string sourceOf(const boost::asio::ip::address& address) {
    if (address.is_v4()) return address.to_string();
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
    auto bytes = v6.to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

// ---------------------------------------------------------------------------------------

size_t HandshakeLimit::inProgress(const std::string& source) const {
    const auto it = by_source_.find(source);
    return it == by_source_.end() ? 0 : it->second.size();
}

HandshakeLimit::Admitted HandshakeLimit::begin(uint64_t id, const std::string& source) {
    Admitted out;
    const size_t own = inProgress(source);
    if (own >= per_source_) return out;
    if (by_id_.size() >= in_all_) {
        // The busiest source gives way, its oldest handshake first.
        const std::list<uint64_t>* busiest = nullptr;
        for (const auto& [name, ids] : by_source_) {
            if (!busiest || ids.size() > busiest->size() ||
                (ids.size() == busiest->size() && ids.front() < busiest->front()))
                busiest = &ids;
        }
        // The comparison is strict, so a source cannot push out its own handshake. With the
        // busiest at 5, a source at 4 takes a place and one at 5 is refused.
        if (!busiest || busiest->size() <= own) return out;
        out.evicted = busiest->front();
        // The id was copied first: this call may erase the list that busiest points to.
        end(*out.evicted);
    }
    by_id_[id] = source;
    by_source_[source].push_back(id);
    out.admitted = true;
    return out;
}

void HandshakeLimit::end(uint64_t id) {
    const auto it = by_id_.find(id);
    if (it == by_id_.end()) return;
    const auto source = by_source_.find(it->second);
    source->second.remove(id);
    // begin reads front() of each list, so an empty one must not stay.
    if (source->second.empty()) by_source_.erase(source);
    by_id_.erase(it);
}

// ---------------------------------------------------------------------------------------

std::chrono::milliseconds AuthBackoff::remaining(const std::string& source,
                                                 Clock::time_point now) const {
    const auto it = table_.find(source);
    if (it == table_.end() || it->second->until <= now) return std::chrono::milliseconds(0);
    // Rounded up: a source told "0 ms" must not be turned away.
    return std::chrono::ceil<std::chrono::milliseconds>(it->second->until - now);
}

void AuthBackoff::forgetQuiet(Clock::time_point now) {
    while (!order_.empty() && now - order_.front().last > limits_.forget) {
        table_.erase(order_.front().source);
        order_.pop_front();
    }
}

std::chrono::milliseconds AuthBackoff::failed(const std::string& source, Clock::time_point now) {
    forgetQuiet(now);
    auto it = table_.find(source);
    if (it != table_.end()) {
        // splice moves the node without invalidating the iterator kept in table_.
        order_.splice(order_.end(), order_, it->second);
    } else {
        if (table_.size() >= limits_.sources) {
            table_.erase(order_.front().source);
            order_.pop_front();
        }
        order_.push_back(Entry{source, 0, now, now});
        it = table_.emplace(source, std::prev(order_.end())).first;
    }
    Entry& e = *it->second;
    e.count = std::min(e.count + 1, 32u);
    e.last = now;
    std::chrono::milliseconds delay(0);
    // With the default limits, failures 1 to 5 give 0, 1, 2, 4 and 8 s, and later ones stay at 8
    // s. The exponent stops at 10 to keep the shift in range.
    if (e.count >= 2)
        delay = std::min<std::chrono::milliseconds>(
            limits_.first * (1u << std::min(e.count - 2, 10u)), limits_.longest);
    e.until = now + delay;
    return delay;
}

void AuthBackoff::succeeded(const std::string& source) {
    const auto it = table_.find(source);
    if (it == table_.end()) return;
    order_.erase(it->second);
    table_.erase(it);
}

}  // namespace ulx::bridge
