// The board's binding key, kept across the board's restarts and, with a state file, across
// runs of the simulator (the board's flash).
#pragma once

#include <optional>
#include <string>

#include "cpc_frame.h"

namespace sim {

class BindingStore {
  public:
    // Empty path: the binding lives in memory only.
    explicit BindingStore(std::string path = {});
    ~BindingStore();

    // Reads the state file if there is one; false with a reason when it exists but is unusable.
    bool load(std::string& error);
    bool bound() const { return key_.has_value(); }
    const Bytes& key() const { return *key_; }
    // Both write the state file at once (when there is one); false if writing failed.
    bool bind(const Bytes& key, std::string& error);
    bool unbind(std::string& error);

  private:
    bool save(std::string& error) const;

    std::string path_;
    std::optional<Bytes> key_;
};

}  // namespace sim
