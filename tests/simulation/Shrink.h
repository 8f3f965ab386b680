// Shrinking a failed seed's history: drop steps, halves first, then ever
// smaller pieces down to single steps, keeping each drop after which the
// seed still breaks the same invariant.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "Plan.h"

namespace sim {

struct Shrunk {
  std::vector<bool> keep;  // one flag a step of the plan
  std::size_t runs = 0;
};

// `kind`: the invariant the full history broke. At most `maxRuns` runs.
Shrunk shrink(const Plan& plan, const std::string& kind, std::size_t maxRuns = 400);

// "3,17,42": the kept steps, as --keep takes them.
std::string keptList(const std::vector<bool>& keep);
std::vector<bool> parseKeptList(const std::string& text, std::size_t steps);

}  // namespace sim
