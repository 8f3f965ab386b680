#include "Settings.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "Identifier.h"
#include "LogLevel.h"
#include "LoginPolicy.h"
#include "Platform.h"
#include "WebAddress.h"

#ifndef REPLYBOT_VERSION
#error "REPLYBOT_VERSION is defined by the build (app/CMakeLists.txt): the CMake project's version"
#endif

namespace {

// The problem with `value` as the setting called `name` (its config key or
// its variable, whichever gave it), as the end of an error line; empty when
// there is none.
using Check = std::string (*)(const std::string& name, const std::string& value);

struct SettingSource {
  const char* key;
  const char* variable;
  // Where the bot keeps it; null for a setting of the library's that the
  // bot need not know. The library's settings are its MULTICHAT_ variables,
  // which it reads itself.
  std::string Settings::*field;
  const char* fallback;      // the bot's default; null when required or the library's
  const char* shownDefault;  // the default as --help shows it
  const char* meaning;       // for --help; lines after the first are indented there
  Check check;               // null: any text without control characters
};

// The library's MULTICHAT_MSN_SERVER, read as the library reads it.
std::string checkServer(const std::string& name, const std::string& value) {
  return msnp::parseEndpoint(value) ? std::string() : name + " is not host:port";
}

// The library's Passport addresses, as it reads them and which it sends to.
std::string checkNexus(const std::string& name, const std::string& value) {
  const auto address = msnp::parseWebAddress(value);
  if (!address) return name + " is not an https:// address";
  // The password travels in the log-in request.
  if (!msnp::isAllowedPassportAddress(*address))
    return name + " is a plain http:// address of a host that is not loopback (127.0.0.0/8, [::1])";
  return {};
}

// The library's MULTICHAT_LOG, which would take an unreadable value as unset.
std::string checkLog(const std::string& name, const std::string& value) {
  if (msnp::parseLogLevel(value)) return {};
  return name + " is not one of off, error, warning, info, debug, 0 to 4";
}

// An account the library can log in: one that it takes as an identifier,
// and an e-mail address, as every MSN account is. Without this the library
// would only say it has no account.
std::string checkAccount(const std::string& name, const std::string& value) {
  switch (msnp::identifierProblem(value)) {
    case msnp::IdentifierProblem::None:
    case msnp::IdentifierProblem::Empty:  // told as missing
      break;
    case msnp::IdentifierProblem::TooLong:
      return name + " is longer than an MSN account can be (" + std::to_string(value.size()) +
             " bytes, at most " + std::to_string(msnp::kMaxIdentifierBytes) + ")";
    case msnp::IdentifierProblem::Blank:
      return name + " holds a blank; an MSN account is one e-mail address, such as bot@example.com";
    case msnp::IdentifierProblem::ControlCharacter:
      return name + " holds a control character";
  }
  if (value.find('@') == std::string::npos)
    return name + " has no @; an MSN account is an e-mail address, such as bot@example.com";
  return {};
}

std::string checkCaFile(const std::string& name, const std::string& value) {
  std::error_code error;
  const bool directory = std::filesystem::is_directory(value, error);
  std::ifstream file(value, std::ios::binary);
  if (directory || !file.is_open()) return name + " names a file that cannot be read: " + value;
  return {};
}

const std::array<SettingSource, 8> kSources{{
    {"account", "REPLYBOT_ACCOUNT", &Settings::account, nullptr, "none (required)",
     "the account to log in, an e-mail address such as bot@example.com", checkAccount},
    {"password", "REPLYBOT_PASSWORD", &Settings::password, nullptr, "none (required)",
     "its password; the config file is the place for it (chmod 600)", nullptr},
    {"libmsn_url", "REPLYBOT_LIBMSN_URL", &Settings::libmsnUrl, kDefaultLibmsnUrl, kDefaultLibmsnUrl,
     "the libmsn page the bot quotes when asked about its technology", nullptr},
    {"multichat_url", "REPLYBOT_MULTICHAT_URL", &Settings::multichatUrl, kDefaultMultichatUrl,
     kDefaultMultichatUrl, "the MultiChat page quoted in the same reply", nullptr},
    // The library's own, with its defaults (multichat/protocol/rules/).
    {"msn_server", "MULTICHAT_MSN_SERVER", &Settings::server, nullptr, msnp::kDefaultServer,
     "the MSN server to log in to, host:port (port 1863 if left out)", checkServer},
    {"msn_nexus", "MULTICHAT_MSN_NEXUS", &Settings::nexus, nullptr,
     "the built-in one with the default server; else none (MD5 log-in)",
     "the Passport service of the server's network, an https:// address\n(plain http:// only to a loopback "
     "address, 127.0.0.0/8 or [::1]);\nthe password goes to it, so set it only to a service you trust",
     checkNexus},
    {"ca_file", "MULTICHAT_CA_FILE", nullptr, nullptr, "the system's certificate store",
     "a PEM file of the certificate authorities to trust for Passport\n(not on Windows, where the system's "
     "store is the only one)",
     checkCaFile},
    {"log", "MULTICHAT_LOG", nullptr, nullptr, "warning",
     "what the messaging library writes on standard error:\noff, error, warning, info, debug, or 0 to 4",
     checkLog},
}};

bool isLibrarys(const SettingSource& source) {
  return std::string_view(source.variable).starts_with("MULTICHAT_");
}

constexpr const char* kUsage = "usage: replybot [--check] [--config FILE] | --help | --version";

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

bool hasControlCharacter(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

const SettingSource* sourceForKey(std::string_view key) {
  for (const auto& source : kSources) {
    if (key == source.key) return &source;
  }
  return nullptr;
}

std::string knownKeys() {
  std::string keys;
  for (const auto& source : kSources) keys += std::string(keys.empty() ? "" : ", ") + source.key;
  return keys;
}

// The file at `path`, read within kMaxConfigBytes: a regular file, or a
// pipe, which has no size to tell beforehand. A device such as /dev/zero
// would otherwise be read until memory runs out.
ConfigOutcome readConfigFile(const std::string& path) {
  namespace fs = std::filesystem;
  const std::string refused = "replybot: config file " + path;
  const std::string tooLarge = refused + " is larger than " + std::to_string(kMaxConfigBytes / 1024) +
                               " KiB; a settings file is a few lines";
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (!error) {  // else the file cannot be opened either, and that is told below
    if (status.type() == fs::file_type::directory) return {{}, refused + " is a directory"};
    if (status.type() != fs::file_type::regular && status.type() != fs::file_type::fifo)
      return {{}, refused + " is not a regular file"};
    if (status.type() == fs::file_type::regular) {
      const auto size = fs::file_size(path, error);
      if (!error && size > kMaxConfigBytes) return {{}, tooLarge};
    }
  }
  // The C library's reason (no such file, permission denied) tells the
  // operator what to mend; the stream keeps it in errno.
  const auto unreadable = [&path] {
    const int reason = errno;
    return "replybot: cannot read config file " + path +
           (reason != 0 ? ": " + std::generic_category().message(reason) : std::string());
  };
  errno = 0;
  std::ifstream file(path, std::ios::binary);
  if (!file) return {{}, unreadable()};
  std::string contents(kMaxConfigBytes + 1, '\0');
  file.read(contents.data(), static_cast<std::streamsize>(contents.size()));
  if (file.bad()) return {{}, unreadable()};
  contents.resize(static_cast<std::size_t>(file.gcount()));
  if (contents.size() > kMaxConfigBytes) return {{}, tooLarge};
  ConfigOutcome outcome = parseConfig(contents);
  if (!outcome.error.empty()) outcome.error = refused + ": " + outcome.error;
  return outcome;
}

Invocation usageError(std::string error) {
  Invocation invocation;
  invocation.action = Invocation::Action::kUsageError;
  invocation.error = std::move(error);
  return invocation;
}

}  // namespace

Invocation parseArguments(const std::vector<std::string>& args) {
  Invocation invocation;
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "--version")) {
    invocation.action = args[0] == "--help" ? Invocation::Action::kHelp : Invocation::Action::kVersion;
    return invocation;
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--check" && invocation.action == Invocation::Action::kRun) {
      invocation.action = Invocation::Action::kCheck;
      continue;
    }
    if (args[i] != "--config" || invocation.configPath) return usageError(std::string("replybot: ") + kUsage);
    if (i + 1 == args.size())
      return usageError("replybot: --config needs a file name; " + std::string(kUsage));
    invocation.configPath = args[++i];
  }
  return invocation;
}

std::string helpText() {
  std::string text = std::string(kUsage) +
                     "\n\n"
                     "An auto-reply bot for one MSN account. Each setting below comes from its\n"
                     "environment variable or from the config FILE, one 'key = value' a line\n"
                     "(blanks around key and value ignored; empty lines and lines starting with\n"
                     "'#' skipped). Where both give one, the environment wins; an empty value\n"
                     "counts as not given.\n\n"
                     "--check reads the settings as a start would and tells, in one line, the\n"
                     "log-in the library will make with them: \"settings OK: account A, server\n"
                     "H:P, log-in by MD5\" or \"... log-in by Passport (nexus URL)\". It makes no\n"
                     "connection, binds no library and never shows the password.\n\n";
  for (const auto& source : kSources) {
    text += "  " + std::string(source.variable) + ", config key " + source.key + "\n";
    std::string_view meaning = source.meaning;
    for (auto end = meaning.find('\n');; end = meaning.find('\n')) {
      text += "      " + std::string(meaning.substr(0, end)) + "\n";
      if (end == std::string_view::npos) break;
      meaning.remove_prefix(end + 1);
    }
    text += "      default: " + std::string(source.shownDefault) + "\n";
  }
  text +=
      "\nExit status: 0 after logging out, or settings that --check finds good;\n"
      "1 when the messaging library cannot be bound; 2 for a missing or bad\n"
      "setting, an unreadable or malformed config file or an unknown argument.\n";
  return text;
}

std::string versionText() { return std::string("replybot ") + REPLYBOT_VERSION + "\n"; }

std::vector<SettingDescription> settingDescriptions() {
  std::vector<SettingDescription> descriptions;
  for (const auto& source : kSources)
    descriptions.push_back({source.key, source.variable, source.shownDefault, source.meaning});
  return descriptions;
}

std::string checkedLine(const Settings& settings) {
  // The library's own rule, from the same two values it will read.
  const msnp::LoginPlan plan = msnp::planLogin(settings.server, settings.nexus);
  std::string line = "settings OK: account " + settings.account + ", server " +
                     (plan.server ? msnp::toString(*plan.server) : plan.serverText) + ", log-in by ";
  if (plan.passport.source == msnp::NexusSource::None) return line + "MD5";
  // As the library's log lines show an address: without its query.
  const auto nexus = msnp::parseWebAddress(plan.passport.nexus);
  return line + "Passport (nexus " + (nexus ? msnp::describe(*nexus) : plan.passport.nexus) + ")";
}

ConfigOutcome parseConfig(std::string_view contents) {
  constexpr std::string_view kByteOrderMark = "\xef\xbb\xbf";  // as some editors write UTF-8
  if (contents.starts_with(kByteOrderMark)) contents.remove_prefix(kByteOrderMark.size());
  ConfigOutcome outcome;
  int lineNumber = 0;
  while (!contents.empty()) {
    const auto end = contents.find('\n');
    const std::string_view line = trimmed(contents.substr(0, end));
    contents = end == std::string_view::npos ? std::string_view{} : contents.substr(end + 1);
    ++lineNumber;
    if (line.empty() || line.front() == '#') continue;
    const std::string at = "line " + std::to_string(lineNumber) + ": ";
    const auto equals = line.find('=');
    const std::string_view key = trimmed(line.substr(0, equals));
    if (equals == std::string_view::npos || key.empty()) return {{}, at + "expected 'key = value'"};
    if (sourceForKey(key) == nullptr) return {{}, at + "unknown setting (known: " + knownKeys() + ")"};
    const std::string name(key);
    if (const auto earlier = outcome.values.find(name); earlier != outcome.values.end()) {
      return {{}, at + name + " given twice (first on line " + std::to_string(earlier->second.line) + ")"};
    }
    const std::string_view value = trimmed(line.substr(equals + 1));
    if (hasControlCharacter(value)) return {{}, at + name + " holds a control character"};
    outcome.values[name] = ConfigValue{std::string(value), lineNumber};
  }
  return outcome;
}

SettingsOutcome loadSettings(const std::optional<std::string>& configPath,
                             const EnvironmentLookup& environment) {
  ConfigOutcome config;
  std::vector<std::string> warnings;
  std::string configLabel;
  if (configPath) {
    config = readConfigFile(*configPath);
    if (!config.error.empty()) return {std::nullopt, config.error, {}};
    configLabel = "replybot: config file " + *configPath + ": ";
    // It may hold the password, as the tools that keep secrets in files warn.
    if (platform::readableByOthers(*configPath)) {
      warnings.push_back("replybot: warning: config file " + *configPath +
                         " can be read by other users; it may hold the password (chmod 600 it)");
    }
  }

  // Each setting from the environment if it gives one, else from the file;
  // the value used is checked, with the error naming where it came from.
  Settings settings;
  std::string missing;
  for (const auto& source : kSources) {
    std::string value;
    std::string problem;
    bool fromFile = false;
    if (auto fromEnvironment = environment(source.variable); fromEnvironment && !fromEnvironment->empty()) {
      value = std::move(*fromEnvironment);
      if (hasControlCharacter(value)) {
        problem = std::string(source.variable) + " holds a control character";
      } else if (source.check != nullptr) {
        problem = source.check(source.variable, value);
      }
      if (!problem.empty()) problem = "replybot: " + problem;
    } else if (auto found = config.values.find(source.key); found != config.values.end()) {
      value = found->second.value;
      fromFile = !value.empty();
      if (fromFile && source.check != nullptr) problem = source.check(source.key, value);
      if (!problem.empty())
        problem = configLabel + "line " + std::to_string(found->second.line) + ": " + problem;
    }
    if (!problem.empty()) return {std::nullopt, problem, std::move(warnings)};

    if (isLibrarys(source)) {
      if (fromFile) settings.libraryEnvironment.emplace_back(source.variable, value);
      if (source.field != nullptr) settings.*source.field = std::move(value);
      continue;
    }
    if (value.empty() && source.fallback != nullptr) value = source.fallback;
    if (value.empty()) {
      missing += missing.empty() ? "replybot: missing setting " : "; missing setting ";
      missing += std::string(source.key) + " (set " + source.variable + " or '" + source.key +
                 " =' in the --config file)";
    }
    settings.*source.field = std::move(value);
  }
  if (!missing.empty()) return {std::nullopt, missing, std::move(warnings)};
  return {std::move(settings), {}, std::move(warnings)};
}
