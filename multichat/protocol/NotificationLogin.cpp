// The notification session's log-in: the version offered and agreed, then
// MD5 (MSNP2-7) or Passport (MSNP8: CVR, USR TWN and the HTTPS steps), the
// server transfers, and the fall-back to MD5 where the server refuses MSNP8's
// log-in. Which of the two a setup may use is in LoginPolicy.h. The session
// after it, and everything both share, are in NotificationSession.cpp.
#include <utility>

#include "Digest.h"
#include "MessagerInterface.h"
#include "NotificationSession.h"

namespace msnp {
namespace {

// "MSNP7" -> 7, for the versions we speak.
int versionNumber(std::string_view field, int highest) {
  if (field.size() != 5 || field.substr(0, 4) != "MSNP") return 0;
  int version = field[4] - '0';
  return version >= 2 && version <= highest ? version : 0;
}

}  // namespace

void NotificationSession::sendVersion() {
  phase_ = Phase::Version;
  version_ = 0;
  std::vector<std::string> offered = {"MSNP7", "MSNP6", "MSNP5", "MSNP4", "MSNP3", "MSNP2", "CVR0"};
  if (!md5Only_) offered.insert(offered.begin(), "MSNP8");
  send("VER", std::move(offered));
}

void NotificationSession::onLoginCommand(const Command& command) {
  const std::string& name = command.name;
  if (phase_ == Phase::Version && name == "VER") {
    const int highest = md5Only_ ? 7 : kHighestVersion;
    for (std::size_t i = 1; i < command.fields.size() && version_ == 0; ++i)
      version_ = versionNumber(command.fields[i], highest);
    if (version_ == 0) return refuse(0, "the server accepts none of MSNP2 to MSNP" + std::to_string(highest));
    if (version_ >= 8) {
      log(LogLevel::Debug, "MSNP8: Passport (TWN) log-in");
      phase_ = Phase::Cvr;
      // The client-version line as clients of MSNP8's time sent it.
      send("CVR", {"0x0409", "winnt", "5.1", "i386", "MSNMSGR", "5.0.0544", "MSMSGS", account_});
      return;
    }
    log(LogLevel::Debug, "MSNP" + std::to_string(version_) + ": MD5 log-in");
    phase_ = Phase::Auth;
    send("INF", {});
  } else if (phase_ == Phase::Cvr && name == "CVR") {
    phase_ = Phase::Identify;
    send("USR", {"TWN", "I", account_});
  } else if (phase_ == Phase::Identify && version_ >= 8 && name == "USR" && command.field(1) == "TWN" &&
             command.field(2) == "S") {
    std::string_view policy = command.field(3);
    if (!isSafeField(policy)) return refuse(0, "the server sent no Passport policy");
    phase_ = Phase::Passport;
    passportLogin_.emplace(passport_.nexus, account_, password_, std::string(policy));
    onPassportStep(passportLogin_->start());
  } else if (phase_ == Phase::Auth && name == "INF") {
    bool md5 = false;
    for (std::size_t i = 1; i < command.fields.size(); ++i) md5 = md5 || command.fields[i] == "MD5";
    if (!md5) return refuse(0, "the server offers no MD5 log-in");
    phase_ = Phase::Identify;
    send("USR", {"MD5", "I", account_});
  } else if (phase_ == Phase::Identify && name == "XFR") {
    onTransfer(command);
  } else if (phase_ == Phase::Identify && version_ < 8 && name == "USR" && command.field(1) == "MD5" &&
             command.field(2) == "S") {
    std::string_view challenge = command.field(3);
    if (!isSafeField(challenge)) return refuse(0, "the server sent no log-in challenge");
    phase_ = Phase::Challenge;
    send("USR", {"MD5", "S", loginDigest(challenge, password_)});
  } else if (phase_ == Phase::Challenge && name == "USR" && command.field(1) == "OK") {
    phase_ = Phase::Sync;
    log(LogLevel::Info, "logged in as " + account_ + " (MSNP" + std::to_string(version_) +
                            (version_ >= 8 ? ", Passport)" : ", MD5)"));
    syncTrId_ = send("SYN", {kAskedListVersion});
  } else {
    // Profile MSG, mail notices and anything unexpected before the sync.
    log(LogLevel::Debug, "ignored during log-in: " + name);
  }
}

void NotificationSession::onTransfer(const Command& command) {
  if (command.field(1) != "NS")
    return log(LogLevel::Debug, "ignored transfer to " + std::string(command.field(1)));
  if (++transfers_ > kMaxTransfers) return refuse(0, "too many server transfers");
  std::string_view address = command.field(2);
  if (address == "0") {
    ++restarts_;
    return sendVersion();  // start over on this connection
  }
  auto endpoint = parseEndpoint(address);
  if (!endpoint) return refuse(0, "unreadable transfer address");
  log(LogLevel::Info, "transferred to " + toString(*endpoint));
  server_ = *endpoint;
  phase_ = Phase::Connecting;
  actions_.emplace_back(ReconnectTo{*endpoint});
}

void NotificationSession::onPassportResponse(const HttpsResponse& response) {
  if (phase_ != Phase::Passport || !passportLogin_) return;
  onPassportStep(passportLogin_->onResponse(response));
}

void NotificationSession::onPassportStep(PassportLogin::Step step) {
  using Kind = PassportLogin::Step::Kind;
  ++passportSteps_;
  switch (step.kind) {
    case Kind::Request:
      log(LogLevel::Debug, step.what);
      actions_.emplace_back(PassportRequest{std::move(step.request)});
      return;
    case Kind::Ticket:
      log(LogLevel::Debug, step.what);
      passportLogin_.reset();
      phase_ = Phase::Challenge;
      send("USR", {"TWN", "S", step.ticket});
      return;
    case Kind::Refused:
      passportLogin_.reset();
      log(LogLevel::Error, step.what + "; not logging in again");
      emit(SessionFailed{multichat::kFailureLoginRefused, 911});
      return end(EndReason::Refused, false);
    case Kind::Failed:
      // Never MD5 instead: the user chose Passport, and the failure may be
      // on the way, not the server's answer. Say where the address came from.
      passportLogin_.reset();
      step.what += " (" + nexusOrigin(passport_.source) + ")";
      if (step.final) return refuse(0, step.what);
      log(LogLevel::Warning, step.what);
      return end(EndReason::Lost, true);
  }
}

void NotificationSession::fallBackToMd5(int code) {
  md5Only_ = true;
  ++restarts_;
  log(LogLevel::Warning, "the server refused the Passport (TWN) log-in with error " + std::to_string(code) +
                             ": logging in with MD5 instead");
  phase_ = Phase::Connecting;
  actions_.emplace_back(ReconnectTo{server_});
}

}  // namespace msnp
