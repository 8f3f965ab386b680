/*
 * Turns the server and nexus settings into a log-in plan, choosing a nexus only when one is set or
 * the server is the built-in one, and words that choice for messages.
 */
#include "LoginPolicy.h"

#include "Command.h"

namespace msnp {
namespace {

bool isDefaultServer(const Endpoint& server) {
  static const Endpoint builtIn = *parseEndpoint(kDefaultServer);
  // A trailing dot names the same host in the DNS.
  std::string_view host = server.host;
  // A lone "." stays, so the name compared is not made empty.
  if (host.size() > 1 && host.back() == '.') host.remove_suffix(1);
  return server.port == builtIn.port && equalsIgnoringCase(host, builtIn.host);
}

}  // namespace

LoginPlan planLogin(std::string_view serverSetting, std::string_view nexusSetting) {
  LoginPlan plan;
  plan.serverText = serverSetting.empty() ? kDefaultServer : std::string(serverSetting);
  plan.server = parseEndpoint(plan.serverText);
  // A nexus setting wins for every server, even when the server text does not parse and
  // plan.server is empty.
  if (!nexusSetting.empty()) {
    plan.passport = {std::string(nexusSetting), NexusSource::Setting};
  } else if (plan.server && isDefaultServer(*plan.server)) {
    plan.passport = {kDefaultNexus, NexusSource::BuiltIn};
  }
  return plan;
}

std::string nexusOrigin(NexusSource source) {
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
