/*
 * Draws a whole history from one generator and runs none of it. makePlan walks forward in time
 * from a first gap, lets pick choose a kind by weight, and fills a, b and c from ranges that suit
 * the kind. describe turns the same three numbers back into words, so a change to what a, b or c
 * means has to be made in both, and in the code that applies the step.
 */
#include "Plan.h"

#include <cstdio>

#include "Prng.h"

namespace sim {
namespace {

// Weights per thousand: contacts act most, faults often, restarts and
// OUT OTH rarely, as in a long life of the bot.
struct Weighted {
  StepKind kind;
  unsigned weight;
};
constexpr Weighted kKinds[] = {
    {StepKind::ContactAdd, 120},    {StepKind::ContactRemove, 50}, {StepKind::ContactBlock, 15},
    {StepKind::ContactUnblock, 10}, {StepKind::ContactWrite, 330}, {StepKind::ContactLogin, 40},
    {StepKind::ContactLogout, 40},  {StepKind::ContactLeave, 40},  {StepKind::CutLink, 150},
    {StepKind::DelayLink, 50},      {StepKind::ServerRestart, 25}, {StepKind::Refuse, 40},
    {StepKind::OutOther, 5},        {StepKind::LatePings, 40},     {StepKind::BotRestart, 15},
    {StepKind::BotLogout, 5},
};

// Takes weights off the roll until it falls inside one. The range is the table's own sum, 975 as
// it stands, so one weight can change without touching the others. A roll of 130 passes ContactAdd
// (120), and the 10 left is below 50, which gives ContactRemove.
StepKind pick(Prng& prng) {
  unsigned total = 0;
  for (const auto& k : kKinds) total += k.weight;
  auto roll = static_cast<unsigned>(prng.below(total));
  for (const auto& k : kKinds) {
    if (roll < k.weight) return k.kind;
    roll -= k.weight;
  }
  // The roll is below the total, so the loop has returned by now; this just gives the function a
  // value on its last path.
  return StepKind::ContactWrite;
}

}  // namespace

// The order of the draws is part of what a seed means: a draw added, removed or moved changes the
// histories of existing seeds, and lists of kept steps no longer fit them.
Plan makePlan(std::uint64_t seed, int minutes) {
  Prng prng(seed);
  Plan plan;
  plan.seed = seed;
  plan.contacts = static_cast<int>(prng.between(2, 6));
  plan.length = Millis{minutes} * 60'000;
  // Gaps of up to a minute, often bursts of a few milliseconds, so steps
  // land inside log-ins, syncs and commands as well as between them.
  Millis at = prng.between(0, 5'000);
  while (at < plan.length) {
    Step step;
    step.at = at;
    step.kind = pick(prng);
    step.contact = static_cast<int>(prng.below(static_cast<std::uint64_t>(plan.contacts)));
    switch (step.kind) {
      case StepKind::ContactWrite:
        // One text in ten is removeuser; 15% of the rest, 13.5% of all, is the one that is no
        // keyword; the other 76.5% are the four keywords.
        step.a = prng.chance(100) ? 4 : prng.chance(150) ? 5 : prng.between(0, 3);
        break;
      case StepKind::CutLink:
        // Not a link's id: the run takes this number modulo the bot links open at that moment.
        step.a = prng.between(0, 7);
        step.b = prng.chance(300) ? prng.between(0, 8) : prng.between(0, 600);
        step.c = prng.between(0, 3);
        break;
      case StepKind::DelayLink:
        step.a = prng.between(0, 7);
        step.b = prng.between(100, 20'000);
        step.c = prng.between(1, 60);
        break;
      case StepKind::ServerRestart:
        step.a = prng.between(0, 1);
        step.b = prng.between(0, 90);
        break;
      case StepKind::Refuse:
        step.a = prng.chance(500) ? 500 : 600;
        step.b = prng.between(0, 1);
        break;
      case StepKind::LatePings:
        step.a = prng.between(1, 4);
        step.b = prng.between(1, 70);
        break;
      case StepKind::BotRestart:
        step.a = prng.chance(150) ? 1 : 0;
        break;
      case StepKind::BotLogout:
        step.a = prng.between(1, 600);
        break;
      default:
        break;
    }
    plan.steps.push_back(step);
    // A gap of 0 gives two steps the same time, and the scheduler then keeps their order. Gaps
    // average about 22.5 s, so an hour holds some 160 steps.
    at += prng.chance(250) ? prng.between(0, 50) : prng.between(100, 60'000);
  }
  return plan;
}

// 3,723,004 gives 01:02:03.004; the hours do not wrap at 24.
std::string clockText(Millis at) {
  char text[32];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld.%03lld", static_cast<long long>(at / 3'600'000),
                static_cast<long long>(at / 60'000 % 60), static_cast<long long>(at / 1000 % 60),
                static_cast<long long>(at % 1000));
  return text;
}

std::string describe(const Step& step) {
  const std::string who = "c" + std::to_string(step.contact);
  const std::string a = std::to_string(step.a);
  const std::string b = std::to_string(step.b);
  std::string what;
  switch (step.kind) {
    case StepKind::ContactAdd:
      what = who + " adds the bot";
      break;
    case StepKind::ContactRemove:
      what = who + " removes the bot";
      break;
    case StepKind::ContactBlock:
      what = who + " blocks the bot";
      break;
    case StepKind::ContactUnblock:
      what = who + " unblocks the bot";
      break;
    case StepKind::ContactWrite:
      what = who + " writes \"" + kTexts[step.a] + "\"";
      break;
    case StepKind::ContactLogin:
      what = who + " logs in";
      break;
    case StepKind::ContactLogout:
      what = who + " logs out";
      break;
    case StepKind::ContactLeave:
      what = who + " leaves its switchboards";
      break;
    case StepKind::CutLink:
      what = "cut bot link #" + a + " after " + b + " bytes " +
             ((step.c & 1) ? "to the bot" : "to the server") + ((step.c & 2) ? ", silently" : "");
      break;
    case StepKind::DelayLink:
      what = "delay bot link #" + a + " by " + b + " ms for " + std::to_string(step.c) + " s";
      break;
    case StepKind::ServerRestart:
      what = std::string("server restarts, ") + (step.a ? "keeping" : "losing") + " switchboards, down " + b +
             " s";
      break;
    case StepKind::Refuse:
      what = "server refuses the next " + std::string(step.b ? "XFR SB" : "log-in") + " with " + a;
      break;
    case StepKind::OutOther:
      what = "server sends OUT OTH";
      break;
    case StepKind::LatePings:
      what = "the next " + a + " pings answered " + b + " s late";
      break;
    case StepKind::BotRestart:
      what = std::string("the bot restarts") + (step.a ? " with a wrong password" : "");
      break;
    case StepKind::BotLogout:
      what = "the bot logs out, started again " + a + " s later";
      break;
  }
  return clockText(step.at) + "  " + what;
}

}  // namespace sim
