/*
 * Turns the library's callbacks into console lines and, for some of them, into calls back through
 * the binding. Identifiers and outside texts go through the text routines before they are printed,
 * while the library gets an identifier back as it was delivered. A message is first compared with
 * the keywords, which may send a reply through replyTo or remove the sender, and is then shown
 * whatever it held. The session event callbacks do nothing.
 */
#include "CMessagerListener.h"

#include <cstring>
#include <utility>

#include "TextRoutines.h"

namespace {

// Not among the contract's status codes; onContactStatus drops a report carrying it before
// anything is printed.
constexpr std::int32_t kStatusNoDisplay = 1;

}  // namespace

const char* statusText(std::int32_t status) {
  switch (status) {
    case multichat::kStatusOffline:
      return "(離線)";
    case multichat::kStatusOnline:
      return "(線上)";
    case multichat::kStatusBeRightBack:
      return "(馬上回來)";
    case multichat::kStatusBusy:
      return "(忙碌)";
    case multichat::kStatusAway:
      return "(離開)";
    default:
      return "***";
  }
}

CMessagerListener::CMessagerListener(const CdllInterface& library, ProjectPages pages, Clock clock,
                                     std::FILE* console)
    : library_(library), pages_(std::move(pages)), clock_(clock), console_(console) {}

void CMessagerListener::onOtherEvent1(std::int32_t, std::int32_t) {}
void CMessagerListener::onOtherEvent2(std::int32_t, std::int32_t, std::int32_t) {}
void CMessagerListener::onOtherEvent3(std::int32_t, std::int32_t) {}

void CMessagerListener::onContactStatus(std::int32_t, const char* contactId, const char* displayName,
                                        std::int32_t status) {
  if (status == kStatusNoDisplay) return;
  std::string shown;
  // `shown` may own the characters printed here, so it has to live until the print is done.
  platform::printConsole(console_, "%-30s", shownIdentifier(contactId, shown));
  writeConsoleWide(inertControls(utf8ToWide(displayName)), console_);
  platform::writeConsoleText(console_, statusText(status));
  platform::writeConsoleText(console_, "\n");
  std::fflush(console_);
}

void CMessagerListener::onContactRemoved(std::int32_t, const char* contactId) {
  std::string shown;
  platform::printConsole(console_, "移除好友 %s\n", shownIdentifier(contactId, shown));
  std::fflush(console_);
}

void CMessagerListener::onContactNotice(std::int32_t, const char* contactId, const char* noticeText) {
  // The whole text must match, byte for byte; a different notice is dropped without a console
  // line.
  if (std::strcmp(noticeText, multichat::kNoticeAddedBy) != 0) return;
  std::string shown;
  platform::printConsole(console_, "新增好友 %s\n", shownIdentifier(contactId, shown));
  std::fflush(console_);
  // Passes `contactId` itself, because the form made for the console may differ from it.
  library_.addUser(multichat::kProtocolMsn, contactId);
}

void CMessagerListener::onMessage(std::int32_t protocol, const char* senderId, const char* text) {
  std::u16string msg = utf8ToWide(text);
  // Whole strings are compared, so "Now" or "now " matches no keyword and is only shown.
  if (msg == u"名字") {
    replyTo(protocol, senderId, "我的名字叫Quilmora");
  } else if (msg == u"開發環境") {
    replyTo(protocol, senderId, "我是由Visual Studio 2005所開發完成的");
  } else if (msg == u"技術") {
    // The temporary string lives until this statement ends, so its pointer stays valid throughout
    // replyTo.
    replyTo(protocol, senderId, librariesText().c_str());
  } else if (msg == u"now") {
    replyTo(protocol, senderId, timeText().c_str());
  } else if (msg == u"removeuser") {
    library_.removeUser(multichat::kProtocolMsn, senderId);
  }
  // Shown after the reply has gone out; `msg` is the text converted as a
  // second conversion would give it.
  std::string shown;
  platform::printConsole(console_, "從 %s 來的訊息 : ", shownIdentifier(senderId, shown));
  writeConsoleWide(inertControls(std::move(msg)), console_);
  platform::writeConsoleText(console_, "\n");
  std::fflush(console_);
}

void CMessagerListener::replyTo(std::int32_t protocol, const char* recipient, const char* reply) const {
  // The addresses are settings of any length: the reply is bounded here.
  char szUTF8[kTextBufferSize];
  ansiToUtf8(reply, szUTF8);
  library_.sendMessage(protocol, recipient, szUTF8);
}

std::string CMessagerListener::librariesText() const {
  return "我採用libmsn(" + pages_.libmsnUrl + ")和MultiChat IM library(" + pages_.multichatUrl +
         ")詳細資料請看網站連結";
}

std::string CMessagerListener::timeText() const {
  const platform::LocalTime now = clock_();
  char buffer[kTextBufferSize];
  // The numbers are not zero-padded: 14h 5m 9s gives "現在時間 14 : 5 : 9".
  std::snprintf(buffer, sizeof buffer, "現在時間 %d : %d : %d", now.hour, now.minute, now.second);
  return buffer;
}
