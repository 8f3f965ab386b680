// The bot's settings: the account to log in and the two project-page
// addresses quoted in a reply. They come from the environment and,
// optionally, from a config file named on the command line; the environment
// wins. The password is never taken from the command line, where every user
// of the machine can read it.
//
//   REPLYBOT_ACCOUNT        account        (required)
//   REPLYBOT_PASSWORD       password       (required)
//   REPLYBOT_LIBMSN_URL     libmsn_url     (default kDefaultLibmsnUrl)
//   REPLYBOT_MULTICHAT_URL  multichat_url  (default kDefaultMultichatUrl)
//
// A setting that is empty counts as not given.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr const char* kDefaultLibmsnUrl = "https://sourceforge.net/projects/libmsn/";
inline constexpr const char* kDefaultMultichatUrl = "https://sourceforge.net/projects/multichat/";

struct Settings {
  std::string account;
  std::string password;
  std::string libmsnUrl;
  std::string multichatUrl;
};

// Either settings or, when they cannot be had, the one line to show.
struct SettingsOutcome {
  std::optional<Settings> settings;
  std::string error;
  // Lines to show on standard error whatever the outcome, e.g. a config
  // file that users other than its owner may read.
  std::vector<std::string> warnings;
};

// Either a config file's values by key or the reason it is refused.
struct ConfigOutcome {
  std::map<std::string, std::string> values;
  std::string error;
};

// A config file: one `key = value` per line, blanks around key and value
// ignored; empty lines and lines starting with '#' are skipped. A line
// without '=' or with an unknown key is refused; error texts name the line
// but never repeat its contents, which may hold the password.
ConfigOutcome parseConfig(std::string_view contents);

using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

// The settings for command-line arguments `args` (without the program name;
// only `--config FILE` is accepted) and the environment `environment`.
SettingsOutcome loadSettings(const std::vector<std::string>& args, const EnvironmentLookup& environment);
