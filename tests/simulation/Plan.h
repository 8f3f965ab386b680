// A seed's history: what the contacts, the network, the server and the
// operator do, and when. Drawn from the seed up front, so that shrinking can
// drop steps and run what is left; the chance inside each step (where a
// link is cut, how reads are split) comes from the run's own stream.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Scheduler.h"

namespace sim {

enum class StepKind {
  ContactAdd,     // the contact adds the bot to its forward list
  ContactRemove,  // ... takes it off again
  ContactBlock,   // ... puts it on its block list
  ContactUnblock,
  ContactWrite,  // a = which text (kTexts)
  ContactLogin,
  ContactLogout,
  ContactLeave,   // leaves its switchboards
  CutLink,        // a = which bot link, b = byte offset, c = bit 0 toward the bot, bit 1 silent
  DelayLink,      // a = which bot link, b = extra delay (ms) for the next c seconds
  ServerRestart,  // a = 1 keeps the switchboards, b = seconds down
  Refuse,         // a = 500 or 600, b = 0 the next log-in, 1 the next XFR SB
  OutOther,       // OUT OTH on the bot's notification link
  LatePings,      // the next a pings answered b seconds late
  BotRestart,     // a = 1 with a wrong password
  BotLogout,      // setStatus(3); the operator starts it again a seconds later
};

struct Step {
  Millis at = 0;
  StepKind kind{};
  int contact = 0;
  std::int64_t a = 0;
  std::int64_t b = 0;
  std::int64_t c = 0;
};

// What contacts write: the four keywords, the removal word, anything else.
inline constexpr const char* kTexts[] = {"名字", "開發環境", "技術", "now", "removeuser", "hello there"};
inline constexpr int kTextCount = 6;

struct Plan {
  std::uint64_t seed = 0;
  int contacts = 0;
  Millis length = 0;  // the eventful part; a quiet settling follows
  std::vector<Step> steps;
};

Plan makePlan(std::uint64_t seed, int minutes);
std::string describe(const Step& step);
std::string clockText(Millis at);

}  // namespace sim
