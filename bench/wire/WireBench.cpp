// The whole path, measured against its floor: the loopback msn_server,
// contacts on switchboards of their own sending a keyword closed-loop, and
// in the bot's place by turns the real replybot (its console on a file, then
// on a pseudo-terminal) and the floor bot (bench/FloorBot.cpp; without a
// console, and showing each message on a file or a pseudo-terminal as
// replybot does), each with a fresh server, alternated over the rounds.
// Each closed loop runs with one keyword in flight per contact and then,
// with --depth N above 1, with N in flight (a burst: several messages in
// one read). Prints the medians over the rounds, each figure's ratio to the
// floor's, and replybot's to the floor's showing its console the same way
// ("file to file", "pty to pty"). Loopback only; every loop and wait is
// bounded, so it ends by itself.
//
//   build-rel/bin/wire_bench [--rounds N] [--idle-seconds S] [--load-ms MS]
//                            [--samples N] [--contacts N] [--depth N]
//                            [--only KIND] [--burst-only]
//                            [--pin SERVER,BOT,BENCH]
//
// --only runs one of the bots (floor, replybot>file, replybot>pty,
// floor>file, floor>pty) and --burst-only only the burst case, so that a
// profiler attached to the run sees that and little else. --pin keeps the
// server, the bot and the contacts each on a CPU of its own (see Pinning).
//
// replybot runs with MULTICHAT_PACE=off: its switchboards' pace (2 messages
// a second after a burst of 10) would otherwise be all that is measured.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Contacts.h"
#include "Processes.h"

namespace wirebench {
namespace {

// The columns, in this order; replybot on each console is also compared
// with the floor on the same one.
const std::vector<BotKind> kKinds{BotKind::Floor, BotKind::ReplybotFile, BotKind::ReplybotTerminal,
                                  BotKind::FloorFile, BotKind::FloorTerminal};

struct Options {
  int rounds = 2;
  int idleSeconds = 5;
  int loadMs = 3000;
  std::size_t samples = 5000;
  std::size_t contacts = 1000;
  std::size_t depth = 4;  // keywords in flight per contact in the burst case; 1: none
  std::vector<BotKind> kinds = kKinds;
  bool burstOnly = false;
  Pinning pinning;
};

struct Load {
  LoadResult result;
  double botCpuPerReplyUs = 0;
  double serverCpuPerReplyUs = 0;
};

struct Scale {
  std::size_t contacts = 0;
  std::size_t joined = 0;
  Load load;   // one in flight per contact
  Load burst;  // Options::depth in flight per contact
  double rssKiB = 0;
  double perConversationKiB = 0;
};

struct Run {
  double onlineMs = 0;
  double idleCpuPercent = 0;
  double idleRssKiB = 0;
  double peakRssKiB = 0;
  std::vector<double> latencyUs;  // sorted
  std::vector<Scale> scales;
};

constexpr const char* kBot = "bot@bench.test";
constexpr const char* kBotPassword = "b0t-bench";
constexpr const char* kContactPassword = "contact-bench";

double percentile(const std::vector<double>& sorted, double fraction) {
  if (sorted.empty()) return 0;
  auto index = static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(index, sorted.size() - 1)];
}

std::string handleOf(std::size_t i) { return "c" + std::to_string(i) + "@bench.test"; }

Run runOnce(BotKind kind, const Options& options, const std::vector<std::size_t>& levels) {
  TempDir scratch;
  const std::string accounts = scratch.path() + "/accounts.txt";
  {
    std::FILE* file = std::fopen(accounts.c_str(), "w");
    std::fprintf(file, "%s %s Bot\nwatcher@bench.test %s Watcher\n", kBot, kBotPassword, kContactPassword);
    for (std::size_t i = 0; i < options.contacts; ++i)
      std::fprintf(file, "%s %s\n", handleOf(i).c_str(), kContactPassword);
    std::fclose(file);
  }
  const std::string directory = ownDirectory();
  ServerProcess server(directory + "/msn_server", accounts);
  // The watcher has the bot on its list: its NLN marks the bot online.
  auto watcher = logIn(server.dispatchPort(), "watcher@bench.test", kContactPassword);
  msnp::Command command;
  watcher->send(std::string("ADD 10 FL ") + kBot + " Bot\r\n");
  if (!watcher->until("ADD", command, Clock::now() + std::chrono::seconds(5)))
    throw std::runtime_error("no ADD");
  Contacts contacts(server.dispatchPort(), kBot);
  std::vector<std::string> handles;
  for (std::size_t i = 0; i < options.contacts; ++i) handles.push_back(handleOf(i));
  contacts.logIn(handles, kContactPassword);

  Run run;
  const auto started = Clock::now();
  BotProcess bot(kind, directory, scratch.path(),
                 {{"REPLYBOT_ACCOUNT", kBot},
                  {"REPLYBOT_PASSWORD", kBotPassword},
                  {"MULTICHAT_MSN_SERVER", "127.0.0.1:" + std::to_string(server.dispatchPort())},
                  {"MULTICHAT_PACE", "off"},
                  {"MULTICHAT_LOG", "error"}});
  const auto deadline = started + std::chrono::seconds(10);
  bool online = false;
  while (!online && watcher->until("NLN", command, deadline)) online = command.field(1) == kBot;
  if (!online) throw std::runtime_error(std::string(nameOf(kind)) + " did not come online");
  run.onlineMs = std::chrono::duration<double, std::milli>(Clock::now() - started).count();

  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // what follows a log-in settles
  double idleStart = cpuSeconds(bot.pid());
  std::this_thread::sleep_for(std::chrono::seconds(options.idleSeconds));
  run.idleCpuPercent = 100 * (cpuSeconds(bot.pid()) - idleStart) / options.idleSeconds;
  run.idleRssKiB = static_cast<double>(residentKiB(bot.pid()));

  std::size_t conversations = 0;  // that the bot joined
  // The bot's and the server's CPU over `work`, per reply.
  auto measure = [&](const std::function<LoadResult()>& work) {
    Load load;
    double botBefore = cpuSeconds(bot.pid()), serverBefore = cpuSeconds(server.pid());
    load.result = work();
    double replies = static_cast<double>(std::max<std::uint64_t>(load.result.replies, 1));
    load.botCpuPerReplyUs = 1e6 * (cpuSeconds(bot.pid()) - botBefore) / replies;
    load.serverCpuPerReplyUs = 1e6 * (cpuSeconds(server.pid()) - serverBefore) / replies;
    return load;
  };
  const auto length = std::chrono::milliseconds(options.loadMs);
  for (std::size_t level : levels) {
    Scale scale;
    scale.contacts = std::min(level, options.contacts);
    conversations += contacts.openConversations(scale.contacts, std::chrono::seconds(10));
    if (options.burstOnly) {
      if (scale.contacts > 1) contacts.closedLoop(scale.contacts, std::chrono::milliseconds(300));  // warm-up
    } else if (scale.contacts == 1) {
      scale.load = measure([&] {
        LoadResult result;
        const auto start = Clock::now();
        run.latencyUs = contacts.sequential(options.samples);
        result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        result.replies = run.latencyUs.size();
        result.answered = run.latencyUs.empty() ? 0 : 1;
        return result;
      });
      std::sort(run.latencyUs.begin(), run.latencyUs.end());
    } else {
      contacts.closedLoop(scale.contacts, std::chrono::milliseconds(300));  // warm-up
      scale.load = measure([&] { return contacts.closedLoop(scale.contacts, length); });
    }
    if (options.depth > 1 && scale.contacts > 1) {
      const auto from = Clock::now();
      scale.burst = measure([&] { return contacts.closedLoop(scale.contacts, length, options.depth); });
      // For a profile of the run: when, on the monotonic clock (perf record
      // -k CLOCK_MONOTONIC), and for how many replies.
      auto at = [](Clock::time_point t) {
        return std::chrono::duration<double>(t.time_since_epoch()).count();
      };
      std::fprintf(stderr, "  burst, %zu contacts: pid %d from %.6f to %.6f s, %llu replies\n",
                   scale.contacts, static_cast<int>(bot.pid()), at(from), at(Clock::now()),
                   static_cast<unsigned long long>(scale.burst.result.replies));
    }
    scale.rssKiB = static_cast<double>(residentKiB(bot.pid()));
    scale.perConversationKiB =
        (scale.rssKiB - run.idleRssKiB) / static_cast<double>(std::max<std::size_t>(conversations, 1));
    scale.joined = (options.burstOnly ? scale.burst : scale.load).result.answered;
    run.scales.push_back(scale);
  }
  run.peakRssKiB = static_cast<double>(residentKiB(bot.pid(), "VmHWM:"));
  return run;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  std::size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

void report(const std::map<BotKind, std::vector<Run>>& runs, const Options& options,
            const std::vector<std::size_t>& levels) {
  const std::vector<BotKind> kinds = kKinds;
  using Figure = std::function<double(const Run&)>;
  auto row = [&](const std::string& label, const Figure& figure, const char* format) {
    std::printf("%-34s", label.c_str());
    std::vector<double> values;  // 0 for a bot that did not run
    for (BotKind kind : kinds) {
      std::vector<double> each;
      if (auto found = runs.find(kind); found != runs.end())
        for (const Run& run : found->second) each.push_back(figure(run));
      values.push_back(median(each));
    }
    auto ratio = [](double value, double to) { return to != 0 ? value / to : 0.0; };
    for (std::size_t k = 0; k < kinds.size(); ++k) {
      char text[64];
      std::snprintf(text, sizeof text, format, values[k]);
      if (k == 0) {
        std::printf(" %12s", text);
      } else {
        std::printf(" %14s %6.2fx", text, ratio(values[k], values[0]));
      }
    }
    std::printf(" %12.2fx %12.2fx\n", ratio(values[1], values[3]), ratio(values[2], values[4]));
  };
  std::printf("whole path, median of %d rounds; pace off; idle window %d s; burst: %zu in flight\n",
              options.rounds, options.idleSeconds, options.depth);
  std::printf("%-34s %12s %14s %7s %14s %7s %14s %7s %14s %7s %13s %13s\n", "", "floor", "replybot>file",
              "ratio", "replybot>pty", "ratio", "floor>file", "ratio", "floor>pty", "ratio", "file to file",
              "pty to pty");
  auto latency = [](double fraction) {
    return [fraction](const Run& r) { return percentile(r.latencyUs, fraction); };
  };
  row("latency p50 (us), sequential", latency(0.5), "%.0f");
  row("latency p99 (us)", latency(0.99), "%.0f");
  row("latency max (us)", latency(1.0), "%.0f");
  for (std::size_t i = 0; i < levels.size(); ++i) {
    std::string at = std::to_string(levels[i]) + (levels[i] == 1 ? " contact" : " contacts");
    auto scale = [i](double Scale::*field) {
      return [i, field](const Run& r) { return r.scales[i].*field; };
    };
    auto loadRows = [&](const std::string& label, Load Scale::*which) {
      auto load = [i, which](const Run& r) -> const Load& { return r.scales[i].*which; };
      row(
          label,
          [load](const Run& r) {
            const LoadResult& result = load(r).result;
            return result.seconds > 0 ? static_cast<double>(result.replies) / result.seconds : 0.0;
          },
          "%.0f");
      if (which == &Scale::load)
        row(
            "  answered contacts", [i](const Run& r) { return static_cast<double>(r.scales[i].joined); },
            "%.0f");
      row(
          "  bot CPU per reply (us)", [load](const Run& r) { return load(r).botCpuPerReplyUs; }, "%.1f");
      row(
          "  server CPU per reply (us)", [load](const Run& r) { return load(r).serverCpuPerReplyUs; },
          "%.1f");
    };
    loadRows("replies/s, " + at, &Scale::load);
    if (options.depth > 1 && levels[i] > 1)
      loadRows("replies/s, " + at + ", " + std::to_string(options.depth) + " each", &Scale::burst);
    row(
        "  bot RSS (MiB)", [i](const Run& r) { return r.scales[i].rssKiB / 1024; }, "%.1f");
    row("  bot memory per conversation (KiB)", scale(&Scale::perConversationKiB), "%.1f");
  }
  row(
      "idle CPU (% of a core)", [](const Run& r) { return r.idleCpuPercent; }, "%.2f");
  row(
      "RSS at idle (MiB)", [](const Run& r) { return r.idleRssKiB / 1024; }, "%.1f");
  row(
      "peak RSS, VmHWM (MiB)", [](const Run& r) { return r.peakRssKiB / 1024; }, "%.1f");
  row(
      "start to online (ms)", [](const Run& r) { return r.onlineMs; }, "%.0f");
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    auto value = [&](const char* name) -> long {
      if (std::strcmp(argv[i], name) != 0 || i + 1 >= argc) return -1;
      return std::stol(argv[++i]);
    };
    if (std::strcmp(argv[i], "--burst-only") == 0) {
      options.burstOnly = true;
      continue;
    }
    if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      const std::string name = argv[++i];
      auto kind = std::find_if(kKinds.begin(), kKinds.end(), [&](BotKind k) { return name == nameOf(k); });
      if (kind == kKinds.end()) throw std::runtime_error("wire_bench: no bot called " + name);
      options.kinds = {*kind};
      continue;
    }
    if (std::strcmp(argv[i], "--pin") == 0 && i + 1 < argc) {
      Pinning& cpus = options.pinning;
      if (std::sscanf(argv[++i], "%d,%d,%d", &cpus.server, &cpus.bot, &cpus.bench) != 3 || cpus.server < 0 ||
          cpus.bot < 0 || cpus.bench < 0)
        throw std::runtime_error("wire_bench: --pin takes three CPU numbers: SERVER,BOT,BENCH");
      continue;
    }
    long v;
    if ((v = value("--rounds")) > 0) {
      options.rounds = static_cast<int>(v);
    } else if ((v = value("--idle-seconds")) > 0) {
      options.idleSeconds = static_cast<int>(v);
    } else if ((v = value("--load-ms")) > 0) {
      options.loadMs = static_cast<int>(v);
    } else if ((v = value("--samples")) > 0) {
      options.samples = static_cast<std::size_t>(v);
    } else if ((v = value("--contacts")) > 0) {
      options.contacts = static_cast<std::size_t>(v);
    } else if ((v = value("--depth")) > 0) {
      options.depth = static_cast<std::size_t>(v);
    } else {
      throw std::runtime_error(
          "usage: wire_bench [--rounds N] [--idle-seconds S] [--load-ms MS] [--samples N] [--contacts N] "
          "[--depth N] [--only KIND] [--burst-only] [--pin SERVER,BOT,BENCH]");
    }
  }
  return options;
}

}  // namespace
}  // namespace wirebench

int main(int argc, char** argv) {
  using namespace wirebench;
  try {
    Options options = parse(argc, argv);
    setPinning(options.pinning);
    std::vector<std::size_t> levels{1, 50, options.contacts};
    levels.erase(std::unique(levels.begin(), levels.end()), levels.end());
    std::map<BotKind, std::vector<Run>> runs;
    for (int round = 0; round < options.rounds; ++round) {
      for (BotKind kind : options.kinds) {
        std::fprintf(stderr, "round %d: %s\n", round + 1, nameOf(kind));
        runs[kind].push_back(runOnce(kind, options, levels));
      }
    }
    report(runs, options, levels);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}
