// The listener through its real operations, with a binding whose entry
// points record each call into the same stream the listener prints to, so
// one dump shows what was said to the library and what was shown, in order.
// What the library is given is UTF-8 (u8"..."), what is shown the system's
// narrow text (plain literals), so the tables hold on every platform.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>

#include "CMessagerListener.h"
#include "CapturedStream.h"
#include "CdllInterface.h"
#include "TextForms.h"

namespace {

// The library's entry points are plain functions with no place for a context, so the recorders
// find their stream here. It is set for the life of one Transcript and null otherwise, which
// allows one Transcript at a time.
std::FILE* transcript = nullptr;

// C linkage and MULTICHAT_CALL give the recorder the type the binding's pointer has. The brackets,
// with no line end, keep a call apart from shown text: a reply followed by a message reads
// "[sendMessage 3 bob ...]從 bob ...".
extern "C" std::int32_t MULTICHAT_CALL recordSendMessage(std::int32_t protocol, const char* recipient,
                                                         const char* text) {
  std::fprintf(transcript, "[sendMessage %d %s %s]", protocol, recipient, text);
  return 0;
}
extern "C" std::int32_t MULTICHAT_CALL recordAddUser(std::int32_t protocol, const char* id) {
  std::fprintf(transcript, "[addUser %d %s]", protocol, id);
  return 0;
}
extern "C" std::int32_t MULTICHAT_CALL recordRemoveUser(std::int32_t protocol, const char* id) {
  std::fprintf(transcript, "[removeUser %d %s]", protocol, id);
  return 0;
}

// A fixed clock. Its single digits show that the reply does not pad: "9 : 5 : 3", not "09 : 05 :
// 03".
platform::LocalTime fiveAfterNine() { return {9, 5, 3}; }

// The console, which the recorders above write into as well.
class Transcript {
 public:
  Transcript() { transcript = console_.stream(); }
  // The stream goes with `console_`, so the pointer to it must not outlive this object.
  ~Transcript() { transcript = nullptr; }
  Transcript(const Transcript&) = delete;
  Transcript& operator=(const Transcript&) = delete;

  // Everything recorded and shown since the last call.
  std::string take() { return console_.take(); }

 private:
  CapturedStream console_;
};

// Members are built in the order they are declared, and each needs the ones before it. The
// recorders are put into `library_` in the constructor's body, after `listener` exists, so the
// expected calls appear only if the listener uses the entry points as they stand when an event
// arrives.
class ListenerTest : public testing::Test {
 protected:
  ListenerTest() {
    library_.sendMessage = &recordSendMessage;
    library_.addUser = &recordAddUser;
    library_.removeUser = &recordRemoveUser;
  }

  std::string taken() { return transcript_.take(); }

  // First, because its constructor sets the global `transcript` that `listener` is given below.
  Transcript transcript_;
  // No library file: the entry points are the recorders above.
  CdllInterface library_{std::string("/nonexistent/") + multichat::exports::kLibraryFile};
  // The addresses are libmsn's, then MultiChat's, in the order the reply to "技術" names them.
  CMessagerListener listener{
      library_, {"https://libmsn.example/", "https://multichat.example/"}, &fiveAfterNine, transcript};
};

// `sender` and `text` are the bytes the library would deliver; `expected` is the whole dump, calls
// and shown text together.
struct MessageCase {
  const char* name;
  std::int32_t protocol;
  std::string sender;
  std::string text;
  std::string expected;
};
// Lets a failing case be reported by name instead of by a dump of its bytes.
void PrintTo(const MessageCase& c, std::ostream* out) { *out << c.name; }

class Messages : public ListenerTest, public testing::WithParamInterface<MessageCase> {};

TEST_P(Messages, RepliesOnTheEventsProtocolBeforeShowingTheMessage) {
  const auto& c = GetParam();
  listener.onMessage(c.protocol, c.sender.c_str(), c.text.c_str());
  EXPECT_EQ(taken(), c.expected);
}

// A reply to bob as the library is given it.
std::string sent(int protocol, std::u8string_view reply) {
  // With protocol 3 and the reply "x" this gives "[sendMessage 3 bob x]".
  return "[sendMessage " + std::to_string(protocol) + " bob " + utf8(reply) + "]";
}

// Keywords match the whole text exactly, so a different case or one space more gives no reply. A
// removal that arrives on protocol 2 still goes out on 3. In the last case ESC is shown as "^[",
// BEL as "^G", CR as "^M" and the two bytes of U+009B as "M-^[", while the tab stays. Its literal
// is split before "1m" because the hexadecimal escape would otherwise take in the 1.
INSTANTIATE_TEST_SUITE_P(
    Table, Messages,
    testing::Values(MessageCase{"Name", 3, "bob", utf8(u8"名字"),
                                sent(3, u8"我的名字叫Quilmora") + "從 bob 來的訊息 : 名字\n"},
                    MessageCase{"NameOnAnotherProtocol", 4, "bob", utf8(u8"名字"),
                                sent(4, u8"我的名字叫Quilmora") + "從 bob 來的訊息 : 名字\n"},
                    MessageCase{
                        "Environment", 3, "bob", utf8(u8"開發環境"),
                        sent(3, u8"我是由Visual Studio 2005所開發完成的") + "從 bob 來的訊息 : 開發環境\n"},
                    MessageCase{"Libraries", 3, "bob", utf8(u8"技術"),
                                sent(3,
                                     u8"我採用libmsn(https://libmsn.example/)和MultiChat IM "
                                     u8"library(https://multichat.example/)詳細資料請看網站連結") +
                                    "從 bob 來的訊息 : 技術\n"},
                    MessageCase{"TimeHasPlainNumbers", 3, "bob", "now",
                                sent(3, u8"現在時間 9 : 5 : 3") + "從 bob 來的訊息 : now\n"},
                    MessageCase{"RemoveUserAlwaysOnMsn", 2, "bob", "removeuser",
                                "[removeUser 3 bob]從 bob 來的訊息 : removeuser\n"},
                    MessageCase{"OtherCaseIsNoKeyword", 3, "bob", "Now", "從 bob 來的訊息 : Now\n"},
                    MessageCase{"LeadingSpaceIsNoKeyword", 3, "bob", " now", "從 bob 來的訊息 :  now\n"},
                    MessageCase{"TrailingSpaceIsNoKeyword", 3, "bob", "now ", "從 bob 來的訊息 : now \n"},
                    MessageCase{"Empty", 3, "bob", "", "從 bob 來的訊息 : \n"},
                    MessageCase{"SenderLongerThanAnyLineShownWhole", 3, std::string(600, 'b'), "hi",
                                "從 " + std::string(600, 'b') + " 來的訊息 : hi\n"},
                    MessageCase{"IllFormedShownAsReplacement", 3, "bob", "a\xff",
                                "從 bob 來的訊息 : a" + kShownReplacement + "\n"},
                    MessageCase{"ControlsCannotDriveTheTerminal", 3, "bob\x1b[2J",
                                "hi\x1b]0;x\x07\tyou\r\xc2\x9b"
                                "1m",
                                "從 bob^[[2J 來的訊息 : hi^[]0;x^G\tyou^MM-^[1m\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The cut falls before "和", so nothing of the second address is sent, and the message is still
// shown afterwards.
TEST_F(ListenerTest, LongAddressesAreCutToTheReplyBufferAtACharacterBoundary) {
  // In UTF-8 "我採用libmsn(" is 16 bytes, so ")" ends at byte 1021 and "和"
  // would take bytes 1022 to 1024: one too many for 1023 bytes and a
  // terminator.
  const std::string libmsnUrl(1004, 'l');
  // A second listener on the same binding and stream; the fixture's own gets no event here.
  CMessagerListener longListener{library_, {libmsnUrl, std::string(1000, 'm')}, &fiveAfterNine, transcript};
  longListener.onMessage(3, "bob", utf8(u8"技術").c_str());
  EXPECT_EQ(taken(),
            "[sendMessage 3 bob " + utf8(u8"我採用libmsn(") + libmsnUrl + ")]從 bob 來的訊息 : 技術\n");
}

struct StatusCase {
  const char* name;
  std::string id;
  std::string displayName;
  std::int32_t status;
  std::string expected;
};
void PrintTo(const StatusCase& c, std::ostream* out) { *out << c.name; }

class Statuses : public ListenerTest, public testing::WithParamInterface<StatusCase> {};

// The protocol, 5 here, appears in none of the expected lines.
TEST_P(Statuses, ShowPaddedIdentifierNameAndStatusText) {
  const auto& c = GetParam();
  listener.onContactStatus(5, c.id.c_str(), c.displayName.c_str(), c.status);
  EXPECT_EQ(taken(), c.expected);
}

// The identifier has 15 characters, so 15 spaces fill the column of 30.
const std::string kPadded = "bob@example.com               ";  // 30 bytes

// Status 1 prints nothing, not even the identifier, while a number without a text prints "***" in
// place of the parentheses. The long identifier has 34 characters, more than the column's 30, so
// the name follows it with no space between. In the last case ESC is made visible but the line end
// in the name is kept, which puts the status on the next line.
INSTANTIATE_TEST_SUITE_P(
    Table, Statuses,
    testing::Values(StatusCase{"Offline", "bob@example.com", "Bob", 3, kPadded + "Bob(離線)\n"},
                    StatusCase{"Online", "bob@example.com", utf8(u8"鮑伯"), 5, kPadded + "鮑伯(線上)\n"},
                    StatusCase{"BeRightBack", "bob@example.com", "Bob", 6, kPadded + "Bob(馬上回來)\n"},
                    StatusCase{"Busy", "bob@example.com", "Bob", 7, kPadded + "Bob(忙碌)\n"},
                    StatusCase{"Away", "bob@example.com", "Bob", 64, kPadded + "Bob(離開)\n"},
                    StatusCase{"OneShowsNothing", "bob@example.com", "Bob", 1, ""},
                    StatusCase{"FourIsUnknown", "bob@example.com", "Bob", 4, kPadded + "Bob***\n"},
                    StatusCase{"ZeroIsUnknown", "bob@example.com", "Bob", 0, kPadded + "Bob***\n"},
                    StatusCase{"NegativeIsUnknown", "bob@example.com", "Bob", -5, kPadded + "Bob***\n"},
                    StatusCase{"IdleIsUnknown", "bob@example.com", "Bob", 65, kPadded + "Bob***\n"},
                    StatusCase{"LongIdentifierPrintedWhole", "a-very-long-identifier@example.com", "Bob", 5,
                               "a-very-long-identifier@example.comBob(線上)\n"},
                    StatusCase{"NameOutsideTheCodePage", "bob@example.com", utf8(u8"Zo\u00E9"), 5,
                               kPadded + "Zo" + kShownEAcute + "(線上)\n"},
                    StatusCase{"ControlsInNameAreInert", "bob@example.com", "B\x1b[5mob\n", 5,
                               kPadded + "B^[[5mob\n(線上)\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The notice comes on protocol 2 and the contact is added on 3. Here the line is shown before the
// library is called, the reverse of a reply to a message.
TEST_F(ListenerTest, AddedByNoticeAddsTheContactBackOnMsn) {
  listener.onContactNotice(2, "carol@example.com", multichat::kNoticeAddedBy);
  EXPECT_EQ(taken(), "新增好友 carol@example.com\n[addUser 3 carol@example.com]");
}

// One space too many, the first character missing, another wording and no text at all: the notice
// has to match as a whole.
TEST_F(ListenerTest, AnyOtherNoticeAddsNoOne) {
  const std::string trigger = multichat::kNoticeAddedBy;
  for (const std::string& other : {trigger + " ", trigger.substr(1),
                                   std::string("you might want to add them to your "
                                               "Allow or Block list"),
                                   std::string()}) {
    listener.onContactNotice(3, "carol@example.com", other.c_str());
  }
  // One look after the loop covers all four notices, since the stream keeps what was written until
  // it is taken.
  EXPECT_EQ(taken(), "");
}

// The dump holds no bracketed call: the listener only reports the removal and asks nothing of the
// library.
TEST_F(ListenerTest, RemovalIsShown) {
  listener.onContactRemoved(3, "bob@example.com");
  EXPECT_EQ(taken(), "移除好友 bob@example.com\n");
}

TEST_F(ListenerTest, OtherEventsAreIgnored) {
  listener.onOtherEvent1(3, 2);
  listener.onOtherEvent2(3, 1, 911);
  listener.onOtherEvent3(3, 0);
  EXPECT_EQ(taken(), "");
}

}  // namespace
