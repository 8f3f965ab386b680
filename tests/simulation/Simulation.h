// One seed's world: the server, the network, the contacts and the bot on
// one simulated clock, the plan's steps played into it, then a quiet spell
// long enough to settle, and the invariants checked.
#pragma once

#include <string>
#include <vector>

#include "Invariants.h"
#include "Plan.h"

namespace sim {

// Long enough for the longest back-off (5 min), a log-in, the add-backs at
// their pace, the oldest held reply (10 min) and the idle switchboards
// (5 min) to be done with.
inline constexpr Millis kSettle = 25 * 60'000;

struct RunResult {
  std::vector<Violation> violations;
  Counts counts;
  Millis simulated = 0;
  std::vector<std::string> botLog;  // the bot's last lines, for a failure
};

// `keep` (one flag a step; empty: all) says which of the plan's steps run.
RunResult runPlan(const Plan& plan, const std::vector<bool>& keep = {});

}  // namespace sim
