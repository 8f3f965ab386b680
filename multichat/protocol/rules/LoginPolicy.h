// Which log-in a setup gets, and so where the password may go.
//
// A Passport log-in hands the password itself to a web service apart from
// the server, so it goes only to a Passport service of the network the user
// chose: the built-in nexus with the built-in server, or a nexus the user
// names. Any other server gets the MD5 log-in, whose digest goes to that
// server alone. Once Passport is chosen, nothing along the way turns it
// into MD5; only the server itself can, by refusing MSNP8's log-in.
//
//   server setting        nexus setting   log-in
//   unset, or the default unset           Passport at the built-in nexus (MSNP8 first)
//   any                   set             Passport at that nexus (MSNP8 first)
//   another server        unset           MD5 only (MSNP7 down to MSNP2)
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Endpoint.h"
#include "FieldText.h"

namespace msnp {

inline constexpr const char* kDefaultServer = "messenger.hotmail.com:1863";
inline constexpr const char* kDefaultNexus = "https://nexus.passport.com/rdr/pprdr.asp";
// The names of the settings, for the diagnostics that point at them.
inline constexpr const char* kServerSetting = "MULTICHAT_MSN_SERVER";
inline constexpr const char* kNexusSetting = "MULTICHAT_MSN_NEXUS";

enum class NexusSource {
  BuiltIn,  // the built-in nexus, with the built-in server
  Setting,  // the nexus the user named
  None,     // another server and no nexus named: MD5 only
};

struct PassportChoice {
  std::string nexus;  // empty exactly when source is None
  NexusSource source = NexusSource::None;
};

struct LoginPlan {
  std::string serverText;          // the server as given, or the default
  std::optional<Endpoint> server;  // nullopt: serverText is not host:port
  PassportChoice passport;
};

// The built-in server, whichever way it is written: the host's case and a
// trailing dot (the same host in the DNS) do not matter.
inline bool isDefaultServer(const Endpoint& server) {
  const Endpoint builtIn = *parseEndpoint(kDefaultServer);
  std::string_view host = server.host;
  if (host.size() > 1 && host.back() == '.') host.remove_suffix(1);
  return server.port == builtIn.port && equalsIgnoringCase(host, builtIn.host);
}

// From the two settings as read (empty: not set).
inline LoginPlan planLogin(std::string_view serverSetting, std::string_view nexusSetting) {
  LoginPlan plan;
  plan.serverText = serverSetting.empty() ? kDefaultServer : std::string(serverSetting);
  plan.server = parseEndpoint(plan.serverText);
  if (!nexusSetting.empty()) {
    plan.passport = {std::string(nexusSetting), NexusSource::Setting};
  } else if (plan.server && isDefaultServer(*plan.server)) {
    plan.passport = {kDefaultNexus, NexusSource::BuiltIn};
  }
  return plan;
}

// Where a Passport diagnostic says the nexus address came from.
inline std::string nexusOrigin(NexusSource source) {
  switch (source) {
    case NexusSource::Setting:
      return std::string("the nexus set by ") + kNexusSetting;
    case NexusSource::BuiltIn:
      return std::string("the built-in nexus; ") + kNexusSetting + " names another";
    case NexusSource::None:
      break;
  }
  return "no nexus";
}

}  // namespace msnp
