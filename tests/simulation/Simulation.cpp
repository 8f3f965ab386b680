/*
 * Builds a fresh world for one plan, puts the kept steps on the clock and runs events until the
 * settling ends. run schedules the bot's start, the steps and quieten, drains the queue, and then
 * has the ledger make its final checks before the result is copied out. apply is where a step's
 * numbers become calls on the network, the server, the bot or a contact.
 */
#include "Simulation.h"

#include <memory>

#include "Bot.h"
#include "Contacts.h"
#include "Network.h"
#include "ServerModel.h"

namespace sim {
namespace {

class World {
 public:
  // The server and the network need each other: the network takes the server here, and attach
  // hands the network back. The seed is mixed with a constant so that the run's chance does not
  // repeat the draws makePlan made from the same seed.
  explicit World(const Plan& plan)
      : plan_(plan),
        prng_(plan.seed ^ 0x5EEDF00DCAFEull),
        ledger_(scheduler_),
        server_(scheduler_, plan.seed, plan.contacts, ledger_),
        network_(scheduler_, prng_, server_),
        bot_(scheduler_, network_, ledger_, server_, plan.seed) {
    server_.attach(network_);
    for (int i = 0; i < plan.contacts; ++i)
      contacts_.push_back(std::make_unique<Contact>(i, scheduler_, network_, ledger_, server_, prng_));
  }

  RunResult run(const std::vector<bool>& keep) {
    scheduler_.at(prng_.between(0, 3'000), [this] { bot_.start(false); });
    for (std::size_t i = 0; i < plan_.steps.size(); ++i) {
      if (!keep.empty() && !keep[i]) continue;
      const Step step = plan_.steps[i];
      scheduler_.at(step.at, [this, step] { apply(step); });
    }
    scheduler_.at(plan_.length, [this] { quieten(); });
    const Millis end = plan_.length + kSettle;
    // Twenty violations end the run early; events due after the end stay in the queue unrun.
    while (scheduler_.nextAt() >= 0 && scheduler_.nextAt() <= end && ledger_.violations().size() < 20)
      scheduler_.runNext();
    // The last event may lie well before the end, and the checks below are to find the clock at
    // the end.
    scheduler_.moveTo(end);
    ledger_.checkLists(server_, plan_.contacts);
    ledger_.checkReplies();
    ledger_.checkIdle(bot_.switchboards(), bot_.pieces());
    RunResult result;
    result.violations = ledger_.violations();
    result.counts = ledger_.counts();
    result.simulated = end;
    result.botLog.assign(bot_.recentLog().begin(), bot_.recentLog().end());
    return result;
  }

 private:
  void apply(const Step& step) {
    const auto links = network_.faultyLinks();
    // Link ids start at 1, so 0 can stand for no open link. A draw of 5 with three links open
    // gives 5 % 3 = 2, the third.
    const LinkId link = links.empty() ? 0 : links[static_cast<std::size_t>(step.a) % links.size()];
    switch (step.kind) {
      case StepKind::CutLink:
        if (link) network_.cut(link, step.c & 1, static_cast<std::size_t>(step.b), step.c & 2);
        return;
      case StepKind::DelayLink:
        if (link) network_.delay(link, step.b, scheduler_.now() + step.c * 1000);
        return;
      case StepKind::ServerRestart:
        return server_.restart(step.a == 1, step.b * 1000);
      case StepKind::Refuse:
        return server_.refuseNext(static_cast<int>(step.a), step.b == 1);
      case StepKind::OutOther:
        return server_.outOther();
      case StepKind::LatePings:
        return server_.latePings(static_cast<int>(step.a), step.b * 1000);
      case StepKind::BotRestart:
        return bot_.start(step.a == 1);
      case StepKind::BotLogout:
        bot_.logout();
        // The operator starts it again; a restart meanwhile makes that moot.
        scheduler_.after(step.a * 1000, [this] {
          if (bot_.needsOperator()) bot_.login();
        });
        return;
      default:
        return contacts_[static_cast<std::size_t>(step.contact)]->act(step);
    }
  }

  // The eventful part is over: no faults, no new texts; the operator
  // starts a bot that has stopped trying.
  void quieten() {
    // The refusals go before the bot is started, or its log-in could still meet one.
    server_.clearFaults();
    for (auto& contact : contacts_) contact->quieten();
    if (bot_.needsOperator()) bot_.start(false);
  }

  // Members are built in this order and take references to ones above them, so the order matters;
  // they are destroyed in reverse, the contacts and the bot before the network and the clock.
  const Plan& plan_;
  Scheduler scheduler_;
  Prng prng_;
  Ledger ledger_;
  ServerModel server_;
  Network network_;
  Bot bot_;
  std::vector<std::unique_ptr<Contact>> contacts_;
};

}  // namespace

RunResult runPlan(const Plan& plan, const std::vector<bool>& keep) { return World(plan).run(keep); }

}  // namespace sim
