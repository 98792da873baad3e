#include "local/limits.hpp"

namespace orvel::local {

namespace {

constexpr Limits k_table = {
#include ORVEL_LIMITS_INC
};

// Every limit is set (a missing one would be zero and end its wait at once).
constexpr std::chrono::milliseconds k_none{0};
static_assert(k_table.request_read > k_none && k_table.reply_write > k_none &&
              k_table.engine_readiness > k_none && k_table.readiness_poll > k_none &&
              k_table.idle > k_none && k_table.job > k_none && k_table.owner_exit > k_none);

}  // namespace

const Limits k_limits = k_table;

}  // namespace orvel::local
