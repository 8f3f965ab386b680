// What the run saw, and what must hold over it. The world reports each
// fact as it happens (a contact's add as the server confirms it, a text as
// it reaches the Messenger, a notice as the listener hears it); the checks
// run at the end, once the network has been quiet long enough to settle,
// and a few (bounds, retries ended) as the run goes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Command.h"
#include "Scheduler.h"

namespace sim {

class ServerModel;

struct Violation {
  std::string kind;  // which invariant, the same for every run that breaks it
  std::string text;
};

struct Counts {
  std::uint64_t logins = 0;
  std::uint64_t linkLosses = 0;
  std::uint64_t adds = 0;      // contacts' adds of the bot
  std::uint64_t addBacks = 0;  // notices answered
  std::uint64_t removals = 0;  // "removeuser" heard and carried out
  std::uint64_t replies = 0;   // keywords heard whose replies were checked
  std::uint64_t botRuns = 0;
  void add(const Counts& other);
};

class Ledger {
 public:
  explicit Ledger(Scheduler& scheduler) : scheduler_(scheduler) {}

  // The contacts' side, as the server confirms it. `ambiguous`: the bot had
  // them on its allow list but not its forward list, as after "removeuser".
  void contactAdded(const std::string& handle, bool ambiguous, bool alreadyAnswered, bool onForward);
  // The server read the contact's add; their "removeuser" left for a
  // switchboard. An add and a removeuser each on its way while the other
  // was sent cross: the bot may learn of them in either order.
  void addArrived(const std::string& handle);
  void removeuserSent(const std::string& handle);
  void contactRemoving(const std::string& handle);  // its REM sent
  void contactRemoved(const std::string& handle);   // ... and answered
  void contactLinkLost(const std::string& handle);  // no answer comes now
  void contactBlocked(const std::string& handle);
  void replyReceived(const std::string& handle, const std::string& text);
  void replyLost(const std::string& handle, const std::string& text);  // relayed, lost with the server

  // The bot's side.
  void botCommand(const std::string& host, const msnp::Command& command);  // as the server reads it
  void textDelivered(const std::string& handle, const std::string& text);  // reached the Messenger
  void unacknowledged(const std::string& handle, std::uint64_t pieces);    // fate unknown
  void noticed(const std::string& handle, int run, bool answered);
  void heard(const std::string& handle, const std::string& text);
  void givenUp(const std::string& handle);
  // The bot's process ended: replies it held in memory go with it, with
  // nobody left to log them, and so does a removal the server has not
  // carried out yet.
  void processEnded(const ServerModel& server);
  void loggedIn() { ++counts_.logins; }
  void linkLost() { ++counts_.linkLosses; }
  void botStarted() { ++counts_.botRuns; }
  void runStarted();  // setStatus(5): notices are counted per run
  void violate(std::string kind, std::string text);

  // The end: the lists on the server, the bot's state after the quiet spell.
  void checkLists(const ServerModel& server, int contacts);
  void checkIdle(std::size_t switchboards, std::size_t pieces);
  void checkReplies();

  const std::vector<Violation>& violations() const { return violations_; }
  const Counts& counts() const { return counts_; }

 private:
  struct Contact {
    int addEpoch = 0;  // bumped by every add and every removal: an add is news again
    bool added = false;
    int removalsSent = 0;  // REM FL sent, not answered: the bot may hear of it first
    bool ambiguousAdd = false;
    bool addNeedsNotice = true;  // false: the bot had them on its FL and AL already
    bool blockedSinceAdd = false;
    Millis lastAddAt = -1;
    bool addInFlight = false;  // sent, not read by the server yet
    Millis addArrivedAt = -1;
    bool crossedRemoveuser = false;  // a removeuser crossed the last add: either may win
    Millis removeuserAt = -1;
    bool removalMayBeLost = false;    // not carried out when the process ended
    Millis removeuserSentAt = -1;     // the latest sent
    Millis removeuserHeardAt = -1;    // the latest the bot heard, counted or not
    bool removalOutstanding = false;  // a removeuser heard, no REM FL read since
    int noticeRun = -1;               // the run of the last notice
    int noticeEpoch = -1;             // the epoch it told of
    std::uint64_t addsSent = 0;       // every add the contact made
    std::uint64_t addsBeforeRun = 0;  // ... before this run
    std::uint64_t runNotices = 0;     // notices in this run
    std::uint64_t notices = 0;
    std::uint64_t removeusers = 0;  // heard: each may put them on the allow list
    std::uint64_t botAddsForward = 0;
    std::uint64_t botAddsAllow = 0;
    std::uint64_t givenUp = 0;
    std::uint64_t unknownFate = 0;
    std::map<std::string, std::uint64_t> delivered, heard, replied, repliesLost;
    std::map<std::string, std::uint64_t> lostWithProcess;  // heard, unanswered when the process ended
  };

  Scheduler& scheduler_;
  std::map<std::string, Contact> contacts_;
  std::vector<Violation> violations_;
  Counts counts_;
};

bool isKeyword(const std::string& text);
// The stand-in listener's answer to a keyword, one text per keyword.
std::string replyTo(const std::string& keyword);

}  // namespace sim
