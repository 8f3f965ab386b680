// The contract between the bot and a messaging library: the listener the
// library calls, the entry points the library exports, and the codes both
// sides use. Shared verbatim by replybot and by every library implementing it
// (our own libMultiChat, the test fake), so it depends on nothing but the standard library.
//
// Threads: after `init` the library calls the listener on threads of its
// own, at any time, until `unInit` returns. Entry points may be called from
// any thread, including from inside a listener operation.
//
// Texts: zero-terminated. Message bodies and display names are UTF-8 both
// ways; contact identifiers are passed back exactly as delivered. Texts given
// to `sendMessage`, `addUser` and `removeUser` are lent only for the call;
// texts given to the listener are lent only for the listener call.
#pragma once

#include <cstdint>

#if defined(_WIN32) && !defined(_WIN64)
#define MULTICHAT_CALL __stdcall
#else
#define MULTICHAT_CALL
#endif

namespace multichat {

// Protocol identifiers.
inline constexpr std::int32_t kProtocolIcq = 1;
inline constexpr std::int32_t kProtocolAim = 2;
inline constexpr std::int32_t kProtocolMsn = 3;
inline constexpr std::int32_t kProtocolYahoo = 4;

// Status codes, for `setStatus` and `onContactStatus`.
inline constexpr std::int32_t kStatusOffline = 3;
inline constexpr std::int32_t kStatusOnline = 5;
inline constexpr std::int32_t kStatusBeRightBack = 6;
inline constexpr std::int32_t kStatusBusy = 7;
inline constexpr std::int32_t kStatusAway = 64;
// Reported to the listener only; the bot shows them as unknown.
inline constexpr std::int32_t kStatusIdle = 65;
inline constexpr std::int32_t kStatusOnThePhone = 66;
inline constexpr std::int32_t kStatusOutToLunch = 67;

// Variable indices for `setVariable`.
inline constexpr std::int32_t kVariableAccount = 0;
inline constexpr std::int32_t kVariablePassword = 1;

// The notice sent through `onContactNotice` when someone adds the account.
inline constexpr const char* kNoticeAddedBy = "You might want to add them to your Allow or Block list";

// Session events through `onOtherEvent1(protocol, event)`: Connecting when
// setStatus(p, 5) starts a log-in or the library starts a new attempt after
// a loss, Online once the account is online (other
// requests work from then on), Offline exactly once when a session that
// reported Connecting ends, whatever the cause (log-out, refusal, loss),
// unless unInit ended it: after unInit the listener hears nothing.
inline constexpr std::int32_t kSessionConnecting = 1;
inline constexpr std::int32_t kSessionOnline = 2;
inline constexpr std::int32_t kSessionOffline = 3;

// Failures through `onOtherEvent2(protocol, failure, serverErrorCode)`;
// serverErrorCode is the server's three-digit code, or 0.
// LoginRefused: an error reply during log-in (911 wrong password, ...), or 0
// when no protocol version or log-in method is shared or no account or
// password was set. ConnectionLost: the connection could not be opened or
// broke, or the server logged the account out (elsewhere, shutdown).
// ServerError: an error reply to a later request (216 not on the list, 217
// recipient offline, ...); the session goes on.
inline constexpr std::int32_t kFailureLoginRefused = 1;
inline constexpr std::int32_t kFailureConnectionLost = 2;
inline constexpr std::int32_t kFailureServerError = 3;

}  // namespace multichat

// The listener. Seven operations in this slot order and nothing else: the
// destructor is protected and non-virtual so it adds no slot, and a library
// can never delete the listener it was lent.
class IMessagerListener {
 public:
  virtual void onOtherEvent1(std::int32_t protocol, std::int32_t event) = 0;
  virtual void onOtherEvent2(std::int32_t protocol, std::int32_t failure, std::int32_t code) = 0;
  virtual void onOtherEvent3(std::int32_t protocol, std::int32_t unused) = 0;
  virtual void onContactStatus(std::int32_t protocol, const char* contactId, const char* displayName,
                               std::int32_t status) = 0;
  virtual void onContactRemoved(std::int32_t protocol, const char* contactId) = 0;
  virtual void onMessage(std::int32_t protocol, const char* senderId, const char* text) = 0;
  virtual void onContactNotice(std::int32_t protocol, const char* contactId, const char* noticeText) = 0;

 protected:
  IMessagerListener() = default;
  IMessagerListener(const IMessagerListener&) = default;
  IMessagerListener& operator=(const IMessagerListener&) = default;
  ~IMessagerListener() = default;
};

// A library built by another compiler calls the listener through its one
// table pointer, slot by slot, so the listener is that pointer and nothing
// else. On 32-bit Windows it calls with the deployment compiler's
// member-function convention, thiscall (this in ECX, the callee pops the
// arguments), which is also GCC's default there since 4.7; GCC's types do not
// tell the conventions apart reliably, so that cannot be asserted here.
static_assert(sizeof(IMessagerListener) == sizeof(void*));
#if defined(_WIN32) && !defined(_WIN64)
static_assert(sizeof(void*) == 4);
#endif

// Entry-point types. Results other than setVariable's are 0 on success and
// are informational only: the bot never examines them.
extern "C" {
using InitFn = std::int32_t(MULTICHAT_CALL*)(IMessagerListener* listener);
using UnInitFn = std::int32_t(MULTICHAT_CALL*)();
using SetVariableFn = std::int32_t(MULTICHAT_CALL*)(std::int32_t protocol, std::int32_t index,
                                                    const char* value);
using SetStatusFn = std::int32_t(MULTICHAT_CALL*)(std::int32_t protocol, std::int32_t status);
using SendMessageFn = std::int32_t(MULTICHAT_CALL*)(std::int32_t protocol, const char* recipient,
                                                    const char* text);
using AddUserFn = std::int32_t(MULTICHAT_CALL*)(std::int32_t protocol, const char* contactId);
using RemoveUserFn = std::int32_t(MULTICHAT_CALL*)(std::int32_t protocol, const char* contactId);
using SetLogLevelFn = std::int32_t(MULTICHAT_CALL*)(std::int32_t level);
}

// Export names. The POSIX library exports plain extern "C" names; the
// Windows library uses the 32-bit stdcall decorations of the original DLL.
namespace multichat::exports {
#if defined(_WIN32)
inline constexpr const char* kLibraryFile = "MultiChat.dll";
inline constexpr const char* kSetStatus = "_setStatus@8";
inline constexpr const char* kSendMessage = "_sendMessage@12";
inline constexpr const char* kAddUser = "_addUser@8";
inline constexpr const char* kUnInit = "_unInit@0";
inline constexpr const char* kInit = "_init@4";
inline constexpr const char* kSetVariable = "_setVariable@12";
inline constexpr const char* kSetLogLevel = "_setLogLevel@4";
inline constexpr const char* kRemoveUser = "_removeUser@8";
#else
inline constexpr const char* kLibraryFile = "libMultiChat.so";
inline constexpr const char* kSetStatus = "setStatus";
inline constexpr const char* kSendMessage = "sendMessage";
inline constexpr const char* kAddUser = "addUser";
inline constexpr const char* kUnInit = "unInit";
inline constexpr const char* kInit = "init";
inline constexpr const char* kSetVariable = "setVariable";
inline constexpr const char* kSetLogLevel = "setLogLevel";
inline constexpr const char* kRemoveUser = "removeUser";
#endif
}  // namespace multichat::exports
