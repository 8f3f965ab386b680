#include "Settings.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "Platform.h"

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
  // Where the bot keeps it; null for the library's settings, which the
  // library reads from `variable` itself.
  std::string Settings::*field;
  const char* fallback;      // the bot's default; null when required or the library's
  const char* shownDefault;  // the default as --help shows it
  const char* meaning;       // for --help; lines after the first are indented there
  Check check;               // null: any text without control characters
};

bool isDigits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The number that decimal digits `text` (at most `maxDigits`, up to 19)
// write; nothing for anything else.
std::optional<std::uint64_t> decimal(std::string_view text, std::size_t maxDigits) {
  if (!isDigits(text) || text.size() > maxDigits) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) value = value * 10 + static_cast<std::uint64_t>(c - '0');
  return value;
}

// A port from 1 to 65535 in at most `maxDigits` digits, leading zeros
// allowed, as the library reads each kind of address.
bool isPort(std::string_view text, std::size_t maxDigits) {
  const auto number = decimal(text, maxDigits);
  return number && *number >= 1 && *number <= 65535;
}

// The library's MULTICHAT_MSN_SERVER (multichat/protocol/Events.cpp,
// parseEndpoint), less its default port: "host:port" or "[v6]:port", a host
// of at most 255 bytes without blanks, a port from 1 to 65535.
std::string checkServer(const std::string& name, const std::string& value) {
  std::string_view text = value;
  std::string_view host;
  std::string_view port;
  bool ok = false;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close != std::string_view::npos && text.substr(close + 1).starts_with(':')) {
      host = text.substr(1, close - 1);
      port = text.substr(close + 2);
      ok = true;
    }
  } else if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    ok = host.find(':') == std::string_view::npos;
  }
  ok = ok && !host.empty() && host.size() <= 255 && host.find(' ') == std::string_view::npos &&
       isPort(port, 10);
  return ok ? std::string() : name + " is not host:port";
}

// The library's Passport addresses (multichat/protocol/Passport.cpp,
// parseWebAddress and isLoopbackHost).
bool isLoopbackHost(std::string_view host) {
  if (host == "[::1]") return true;
  int parts = 0;
  for (std::string_view rest = host;;) {
    const auto dot = rest.find('.');
    const std::string_view part = rest.substr(0, dot);
    if (const auto number = decimal(part, 3); !number || *number > 255) return false;
    if (parts == 0 && part != "127") return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return parts == 4;
}

std::string checkNexus(const std::string& name, const std::string& value) {
  const std::string notAddress = name + " is not an https:// address";
  std::string_view url = value;
  if (url.size() > 2048) return notAddress;
  for (const char c : url) {
    if (c <= ' ' || c > '~') return notAddress;
  }
  bool secure = true;
  if (startsWithIgnoringCase(url, "https://")) {
    url.remove_prefix(8);
  } else if (startsWithIgnoringCase(url, "http://")) {
    secure = false;
    url.remove_prefix(7);
  } else {
    return notAddress;
  }
  const std::string_view authority = url.substr(0, url.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return notAddress;
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return notAddress;
    host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return notAddress;
    if (!after.empty()) port = after.substr(1);
  } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty() || (!port.empty() && !isPort(port, 5))) return notAddress;
  // The password travels in the log-in request.
  if (!secure && !isLoopbackHost(host))
    return name + " is a plain http:// address of a host that is not loopback (127.0.0.0/8, [::1])";
  return {};
}

// The library's MULTICHAT_LOG (multichat/net/Log.cpp).
std::string checkLog(const std::string& name, const std::string& value) {
  for (const char* level : {"off", "none", "error", "warning", "info", "debug"}) {
    if (value == level) return {};
  }
  if (const auto number = decimal(value, 10); number && *number <= 4) return {};
  return name + " is not one of off, error, warning, info, debug, 0 to 4";
}

std::string checkCaFile(const std::string& name, const std::string& value) {
  std::error_code error;
  const bool directory = std::filesystem::is_directory(value, error);
  std::ifstream file(value, std::ios::binary);
  if (directory || !file.is_open()) return name + " names a file that cannot be read: " + value;
  return {};
}

const std::array<SettingSource, 8> kSources{{
    {"account", "REPLYBOT_ACCOUNT", &Settings::account, nullptr, "none (required)", "the account to log in",
     nullptr},
    {"password", "REPLYBOT_PASSWORD", &Settings::password, nullptr, "none (required)",
     "its password; the config file is the place for it (chmod 600)", nullptr},
    {"libmsn_url", "REPLYBOT_LIBMSN_URL", &Settings::libmsnUrl, kDefaultLibmsnUrl, kDefaultLibmsnUrl,
     "the libmsn page the bot quotes when asked about its technology", nullptr},
    {"multichat_url", "REPLYBOT_MULTICHAT_URL", &Settings::multichatUrl, kDefaultMultichatUrl,
     kDefaultMultichatUrl, "the MultiChat page quoted in the same reply", nullptr},
    // The library's own, with its defaults (multichat/protocol/LoginPolicy.h,
    // multichat/net/Log.cpp).
    {"msn_server", "MULTICHAT_MSN_SERVER", nullptr, nullptr, "messenger.hotmail.com:1863",
     "the MSN server to log in to, host:port", checkServer},
    {"msn_nexus", "MULTICHAT_MSN_NEXUS", nullptr, nullptr,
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

constexpr const char* kUsage = "usage: replybot [--config FILE] | --help | --version";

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

ConfigOutcome readConfigFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream contents;
  if (file) contents << file.rdbuf();
  if (!file || file.bad()) return {{}, "replybot: cannot read config file " + path};
  ConfigOutcome outcome = parseConfig(contents.str());
  if (!outcome.error.empty()) outcome.error = "replybot: config file " + path + ": " + outcome.error;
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
                     "counts as not given.\n\n";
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
      "\nExit status: 0 after logging out; 1 when the messaging library cannot be\n"
      "bound; 2 for a missing or bad setting, an unreadable or malformed config\n"
      "file or an unknown argument.\n";
  return text;
}

std::string versionText() { return std::string("replybot ") + REPLYBOT_VERSION + "\n"; }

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

    if (source.field == nullptr) {
      if (fromFile) settings.libraryEnvironment.emplace_back(source.variable, std::move(value));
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
