#pragma once
// The runtime's time limits. The table itself is linked in separately, so that one program can
// be built with the product's limits or with the short ones of the tests that wait them out.

#include <chrono>

namespace orvel::local {

struct Limits {
    // A connection's whole request frame, counted from its accept.
    std::chrono::milliseconds request_read;
    // Each reply frame's write to the client.
    std::chrono::milliseconds reply_write;
    // An engine start, until the engine lists its model.
    std::chrono::milliseconds engine_readiness;
    // The pause between two model-list requests of that wait.
    std::chrono::milliseconds readiness_poll;
    // The worker with no job running and none waiting, before the runtime ends.
    std::chrono::milliseconds idle;
    // One job's run.
    std::chrono::milliseconds job;
    // The engine owner's exit after its pipe is closed, before it is killed with its engine.
    std::chrono::milliseconds owner_exit;
};

// Defined by the linked limits table.
extern const Limits k_limits;

}  // namespace orvel::local
