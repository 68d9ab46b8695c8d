/*
 * Joins the parsed settings, the shared board and the two protocol handlers behind Coprocessors.
 * Each frame goes straight to its handler, and both are given the same BoardState.
 */
#include "board_config.h"
#include "board_state.h"
#include "coprocessor.h"
#include "ncp.h"
#include "rcp.h"

namespace sim {

struct Coprocessors::State {
    explicit State(const BoardConfig& config)
        : config(config),
          board(config.board, config.flash_size, config.install, config.uart, config.flash,
                config.rail),
          ncp(config.ncp, board),
          rcp(config.rcp, board) {}
    BoardConfig config;
    // Members are built in declaration order, so board has to stay above ncp and rcp, whose
    // constructors receive it.
    BoardState board;
    Ncp ncp;
    Rcp rcp;
};

Coprocessors::Coprocessors(const Settings& settings)
    : state_(std::make_unique<State>(parseBoardConfig(settings))) {}

Coprocessors::~Coprocessors() = default;

CoprocessorReply Coprocessors::onZigbee(const Bytes& ezsp_frame) {
    return state_->ncp.handle(ezsp_frame);
}

CoprocessorReply Coprocessors::onSpinel(const Bytes& spinel_frame) {
    return state_->rcp.handle(spinel_frame);
}

// Only the board is told; its epoch changes, which is how the handlers can notice.
void Coprocessors::onReboot() { state_->board.restart(); }

const SapiConfig& Coprocessors::sapiConfig() const { return state_->config.sapi; }
const RailConfig& Coprocessors::railConfig() const { return state_->config.rail; }

std::string Coprocessors::help() { return boardConfigHelp(); }

}  // namespace sim
