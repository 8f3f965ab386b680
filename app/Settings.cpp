#include "Settings.h"

#include <array>
#include <fstream>
#include <sstream>

#include "Platform.h"

namespace {

struct SettingSource {
  const char* key;
  const char* variable;
  std::string Settings::*field;
  const char* fallback;  // null when the setting is required
};

const std::array<SettingSource, 4> kSources{{
    {"account", "REPLYBOT_ACCOUNT", &Settings::account, nullptr},
    {"password", "REPLYBOT_PASSWORD", &Settings::password, nullptr},
    {"libmsn_url", "REPLYBOT_LIBMSN_URL", &Settings::libmsnUrl, kDefaultLibmsnUrl},
    {"multichat_url", "REPLYBOT_MULTICHAT_URL", &Settings::multichatUrl, kDefaultMultichatUrl},
}};

constexpr const char* kUsage = "usage: replybot [--config FILE]";

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

bool isKnownKey(std::string_view key) {
  for (const auto& source : kSources) {
    if (key == source.key) return true;
  }
  return false;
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

}  // namespace

ConfigOutcome parseConfig(std::string_view contents) {
  ConfigOutcome outcome;
  int lineNumber = 0;
  while (!contents.empty()) {
    const auto end = contents.find('\n');
    const std::string_view line = trimmed(contents.substr(0, end));
    contents = end == std::string_view::npos ? std::string_view{} : contents.substr(end + 1);
    ++lineNumber;
    if (line.empty() || line.front() == '#') continue;
    const auto equals = line.find('=');
    const std::string_view key = trimmed(line.substr(0, equals));
    if (equals == std::string_view::npos || key.empty()) {
      return {{}, "line " + std::to_string(lineNumber) + ": expected 'key = value'"};
    }
    if (!isKnownKey(key)) {
      return {{},
              "line " + std::to_string(lineNumber) +
                  ": unknown setting (known: account, password, libmsn_url, multichat_url)"};
    }
    outcome.values[std::string(key)] = std::string(trimmed(line.substr(equals + 1)));
  }
  return outcome;
}

SettingsOutcome loadSettings(const std::vector<std::string>& args, const EnvironmentLookup& environment) {
  std::optional<std::string> configPath;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--config" || configPath) return {std::nullopt, std::string("replybot: ") + kUsage, {}};
    if (i + 1 == args.size())
      return {std::nullopt, "replybot: --config needs a file name; " + std::string(kUsage), {}};
    configPath = args[++i];
  }

  ConfigOutcome config;
  std::vector<std::string> warnings;
  if (configPath) {
    config = readConfigFile(*configPath);
    if (!config.error.empty()) return {std::nullopt, config.error, {}};
    // It may hold the password, as the tools that keep secrets in files warn.
    if (platform::readableByOthers(*configPath)) {
      warnings.push_back("replybot: warning: config file " + *configPath +
                         " can be read by other users; it may hold the password (chmod 600 it)");
    }
  }

  Settings settings;
  std::string missing;
  for (const auto& source : kSources) {
    std::string value;
    if (auto fromEnvironment = environment(source.variable); fromEnvironment && !fromEnvironment->empty()) {
      value = *fromEnvironment;
    } else if (auto found = config.values.find(source.key); found != config.values.end()) {
      value = found->second;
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
