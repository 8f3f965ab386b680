// removeUser: a removal holds. One cut off with the link is sent again by
// the next sync that still shows the contact on the forward list, and one
// of a contact whose add-back never reached the allow list puts them there,
// so the next run's sync does not add them back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MessengerHarness.h"

namespace msnp::testing {
namespace {

using Lines = std::vector<std::string>;

// Logs in on connection `id` (MSNP7) and plays a sync whose lists are `lists`.
void logInWithLists(MessengerHarness& harness, ConnectionId id, const std::string& lists) {
  harness.connected(id);
  harness.server(id,
                 "VER 1 MSNP7\r\nINF 2 MD5\r\nUSR 3 MD5 S 1718300000.123456789\r\n"
                 "USR 4 OK autobot@example.net Auto%20Bot 1\r\n");
  harness.server(id, "SYN 5 42\r\nGTC 5 42 A\r\nBLP 5 42 AL\r\n" + lists);
}

const std::string kCarolOnAllLists =
    "LST 5 FL 42 1 1 carol@example.org Carol 0\r\nLST 5 AL 42 1 1 carol@example.org Carol\r\n"
    "LST 5 BL 42 0 0\r\nLST 5 RL 42 1 1 carol@example.org Carol\r\n";
const std::string kCarolAllowedOnly =
    "LST 5 FL 42 0 0\r\nLST 5 AL 42 1 1 carol@example.org Carol\r\n"
    "LST 5 BL 42 0 0\r\nLST 5 RL 42 1 1 carol@example.org Carol\r\n";

int countSent(const Lines& lines, ConnectionId id, const std::string& command, const std::string& tail) {
  int count = 0;
  const std::string prefix = "#" + std::to_string(id) + " C: " + command + " ";
  for (const auto& line : lines)
    if (line.rfind(prefix, 0) == 0 && line.find(tail) != std::string::npos) ++count;
  return count;
}

TEST(RemoveUser, ARemovalCutOffWithTheLinkIsSentAgainWhileTheNextSyncShowsThemOnTheForwardList) {
  struct Case {
    const char* name;
    std::string listsAfterLoss;
    int removalsThen;
  };
  const Case cases[] = {
      {"the removal never arrived", kCarolOnAllLists, 1},
      {"it arrived, its answer did not", kCarolAllowedOnly, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MessengerHarness harness;
    harness.startLogin();
    logInWithLists(harness, 1, kCarolOnAllLists);
    harness.take();
    ASSERT_TRUE(harness.messenger.removeUser("carol@example.org"));
    EXPECT_EQ(countSent(harness.take(), 1, "REM", "FL carol@example.org"), 1);
    harness.disconnected(1);  // before the server's REM reply
    ASSERT_TRUE(harness.advanceToWake());
    logInWithLists(harness, 2, c.listsAfterLoss);
    EXPECT_EQ(countSent(harness.take(), 2, "REM", "FL carol@example.org"), c.removalsThen);
    // Answered now, it is not sent a third time.
    harness.disconnected(2);
    ASSERT_TRUE(harness.advanceToWake());
    logInWithLists(harness, 3, kCarolAllowedOnly);
    EXPECT_EQ(countSent(harness.take(), 3, "REM", "FL carol@example.org"), 0);
  }
}

TEST(RemoveUser, OneWhoseAddBackNeverReachedTheAllowListIsPutThereSoTheRemovalHolds) {
  MessengerHarness harness;
  harness.startLogin();
  // Carol added us; erin was answered and stays allowed as before.
  logInWithLists(harness, 1,
                 "LST 5 FL 42 1 1 erin@example.org Erin 0\r\nLST 5 AL 42 1 1 erin@example.org Erin\r\n"
                 "LST 5 BL 42 0 0\r\nLST 5 RL 42 1 2 carol@example.org Carol\r\n"
                 "LST 5 RL 42 2 2 erin@example.org Erin\r\n");
  harness.take();
  ASSERT_TRUE(harness.messenger.removeUser("carol@example.org"));
  ASSERT_TRUE(harness.messenger.removeUser("erin@example.org"));
  harness.collect();
  const Lines sent = harness.take();
  EXPECT_EQ(countSent(sent, 1, "REM", "FL carol@example.org"), 1);
  EXPECT_EQ(countSent(sent, 1, "ADD", "AL carol@example.org"), 1);
  EXPECT_EQ(countSent(sent, 1, "REM", "FL erin@example.org"), 1);
  EXPECT_EQ(countSent(sent, 1, "ADD", "AL erin@example.org"), 0);
}

}  // namespace
}  // namespace msnp::testing
