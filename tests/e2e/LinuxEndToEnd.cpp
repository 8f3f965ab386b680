// The end-to-end cases on Linux: replybot on a pseudo-terminal with
// libMultiChat.so, in the test's own time zone, its console in UTF-8.
#include <vector>

#include "EndToEnd.h"

namespace msntest::thisSystem {

std::unique_ptr<BotProcess> startBot(const std::map<std::string, std::string>& settings) {
  return std::make_unique<BotProcess>(std::vector<std::string>{REPLYBOT_EXECUTABLE},
                                      childEnvironment({"REPLYBOT_", "MULTICHAT_"}, settings));
}

const std::chrono::milliseconds kFirstOutputDeadline = kProcessDeadline;

// The terminal translates nothing (no ONLCR): the lines as written.
std::string console(std::string_view text) { return std::string(text); }
std::string readable(std::string_view consoleBytes) { return std::string(consoleBytes); }

// Enter sends CR, which the terminal reads as the end of a line.
const std::string kEnter = "\r";

int botSecondOfDay() { return secondOfDay(); }

}  // namespace msntest::thisSystem
