/*
 * Finds a shorter history that still breaks one invariant by running the plan again and again with
 * pieces switched off. kept holds the numbers of the steps still in play and result.keep the same
 * set as flags, so a drop has to change both. The two list functions turn such flags into text and
 * back.
 */
#include "Shrink.h"

#include <sstream>

#include "Simulation.h"

namespace sim {
namespace {

bool breaks(const Plan& plan, const std::vector<bool>& keep, const std::string& kind) {
  for (const auto& violation : runPlan(plan, keep).violations)
    if (violation.kind == kind) return true;
  return false;
}

}  // namespace

Shrunk shrink(const Plan& plan, const std::string& kind, std::size_t maxRuns) {
  Shrunk result;
  result.keep.assign(plan.steps.size(), true);
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < plan.steps.size(); ++i) kept.push_back(i);
  std::size_t piece = kept.size() / 2;
  while (piece >= 1 && result.runs < maxRuns) {
    bool dropped = false;
    // After a drop start stays where it is, as the erase has moved the next piece into its place.
    for (std::size_t start = 0; start < kept.size() && result.runs < maxRuns;) {
      std::vector<bool> trial = result.keep;
      const std::size_t end = std::min(kept.size(), start + piece);
      for (std::size_t i = start; i < end; ++i) trial[kept[i]] = false;
      ++result.runs;
      if (breaks(plan, trial, kind)) {
        result.keep = trial;
        kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(start),
                   kept.begin() + static_cast<std::ptrdiff_t>(end));
        dropped = true;
      } else {
        start = end;
      }
    }
    // The same size is tried again while something falls out, since one drop can make another
    // possible.
    if (!dropped)
      piece /= 2;
    else if (piece > kept.size())
      piece = kept.size() / 2;
  }
  return result;
}

std::string keptList(const std::vector<bool>& keep) {
  std::string text;
  for (std::size_t i = 0; i < keep.size(); ++i) {
    if (!keep[i]) continue;
    if (!text.empty()) text += ",";
    text += std::to_string(i);
  }
  // Not an empty text, which the runner takes as no --keep at all, and so as all steps.
  return text.empty() ? "none" : text;
}

std::vector<bool> parseKeptList(const std::string& text, std::size_t steps) {
  std::vector<bool> keep(steps, false);
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (item.empty() || item == "none") continue;
    const std::size_t index = std::stoul(item);
    if (index < steps) keep[index] = true;
  }
  return keep;
}

}  // namespace sim
