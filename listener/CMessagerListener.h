// The bot's behaviour towards its contacts: shows presence changes, removals
// and messages on the console, answers four keywords, removes a contact who
// asks for it and adds back every contact who adds the account.
//
// Threads: every operation is entered by the messaging library on threads of
// its own, possibly several at once, concurrently with the main thread. The
// listener keeps no state that changes, takes no lock, and calls the library
// back through the binding from inside its operations. Its console output
// may interleave with the main thread's between single writes.
//
// Lifetime: must stay valid until the library's `unInit` has returned.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "CdllInterface.h"
#include "MessagerInterface.h"
#include "Platform.h"

// The text shown after a contact's display name for its status code; "***"
// for a code the bot does not know.
const char* statusText(std::int32_t status);

class CMessagerListener : public IMessagerListener {
 public:
  // The two project-page addresses quoted in the libraries reply.
  struct ProjectPages {
    std::string libmsnUrl;
    std::string multichatUrl;
  };
  using Clock = platform::LocalTime (*)();

  // `library` is called back for replies and contact-list changes and must
  // outlive the listener; output goes to `console`.
  CMessagerListener(const CdllInterface& library, ProjectPages pages, Clock clock = &platform::localTime,
                    std::FILE* console = stdout);

  void onOtherEvent1(std::int32_t protocol, std::int32_t event) override;
  void onOtherEvent2(std::int32_t protocol, std::int32_t failure, std::int32_t code) override;
  void onOtherEvent3(std::int32_t protocol, std::int32_t unused) override;
  void onContactStatus(std::int32_t protocol, const char* contactId, const char* displayName,
                       std::int32_t status) override;
  void onContactRemoved(std::int32_t protocol, const char* contactId) override;
  void onMessage(std::int32_t protocol, const char* senderId, const char* text) override;
  void onContactNotice(std::int32_t protocol, const char* contactId, const char* noticeText) override;

  virtual ~CMessagerListener() = default;

 private:
  // `reply` in the system's narrow text; a literal needs no std::string.
  void replyTo(std::int32_t protocol, const char* recipient, const char* reply) const;
  std::string librariesText() const;
  std::string timeText() const;

  const CdllInterface& library_;
  const ProjectPages pages_;
  const Clock clock_;
  std::FILE* const console_;
};
