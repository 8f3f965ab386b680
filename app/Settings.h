// The program's settings and command line. Each setting comes from its
// environment variable or from a config file named with --config; the
// environment wins, and an empty value counts as not given. The password is
// never taken from the command line, where every user of the machine can
// read it.
//
//   REPLYBOT_ACCOUNT        account        (required)
//   REPLYBOT_PASSWORD       password       (required)
//   REPLYBOT_LIBMSN_URL     libmsn_url     (default kDefaultLibmsnUrl)
//   REPLYBOT_MULTICHAT_URL  multichat_url  (default kDefaultMultichatUrl)
//   MULTICHAT_MSN_SERVER    msn_server     the messaging library's settings:
//   MULTICHAT_MSN_NEXUS     msn_nexus      the library reads the variables
//   MULTICHAT_CA_FILE       ca_file        itself; a value from the file is
//   MULTICHAT_LOG           log            put in the environment for it
//
// The value used for each setting (the environment's if it gives one, else
// the file's) is checked: no control characters, the account as one the
// library can log in, and the library's four by the rules the library reads
// them with (multichat/protocol/rules/, headers only: the bot links none of
// the library). The file is checked whole for its form:
// unknown keys, keys given twice, control characters.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

inline constexpr const char* kDefaultLibmsnUrl = "https://sourceforge.net/projects/libmsn/";
inline constexpr const char* kDefaultMultichatUrl = "https://sourceforge.net/projects/multichat/";

struct Settings {
  std::string account;
  std::string password;
  std::string libmsnUrl;
  std::string multichatUrl;
  // Environment variables to set, in this order, before the library is
  // started: the library's settings that the config file gives and the
  // environment does not (variable name, value).
  std::vector<std::pair<std::string, std::string>> libraryEnvironment;
  // The server and the nexus the library will read, from the environment
  // or the file (empty: not set), for telling which log-in it will make.
  std::string server;
  std::string nexus;
};

// Either settings or, when they cannot be had, the one line to show.
struct SettingsOutcome {
  std::optional<Settings> settings;
  std::string error;
  // Lines to show on standard error whatever the outcome, e.g. a config
  // file that users other than its owner may read.
  std::vector<std::string> warnings;
};

// What the command line asks for.
struct Invocation {
  enum class Action {
    kRun,         // log in, with the config file `configPath` if one is named
    kCheck,       // --check: read the settings as kRun would, show checkedLine()
    kHelp,        // --help: show helpText() on standard output
    kVersion,     // --version: show versionText() on standard output
    kUsageError,  // anything else: show `error` on standard error, status 2
  };
  Action action = Action::kRun;
  std::optional<std::string> configPath;
  std::string error;
};

// `args` without the program name. Accepted: nothing, `--check` and
// `--config FILE` (each at most once, in either order), or `--help` or
// `--version` alone. An error never repeats an argument, which
// may be a password typed where it does not belong.
Invocation parseArguments(const std::vector<std::string>& args);

// The usage and every setting with its variable, config key and default.
std::string helpText();
// "replybot VERSION\n", the version of the CMake project.
std::string versionText();

// One setting as --help shows it, for the texts that describe the settings
// elsewhere (the manual page, the documents, the example files).
struct SettingDescription {
  const char* key;           // in the config file
  const char* variable;      // in the environment
  const char* shownDefault;  // as --help shows it
  const char* meaning;       // for --help, lines after the first indented there
};
// Every setting, in the order --help shows them.
std::vector<SettingDescription> settingDescriptions();

// What --check shows for settings that loaded: "settings OK: account A,
// server HOST:PORT, log-in by MD5" or "..., log-in by Passport (nexus URL)",
// the log-in the library will make with them. Never the password.
std::string checkedLine(const Settings& settings);

struct ConfigValue {
  std::string value;
  int line = 0;  // where the file gives it, counting from 1
};

// Either a config file's values by key or the reason it is refused.
struct ConfigOutcome {
  std::map<std::string, ConfigValue> values;
  std::string error;
};

// The most a config file may hold; a longer one is refused, so that a
// device or a pipe that never ends is read within this bound.
inline constexpr std::size_t kMaxConfigBytes = 64 * 1024;

// A config file: one `key = value` per line, blanks around key and value
// ignored; empty lines and lines starting with '#' are skipped, and so is a
// UTF-8 byte order mark at the start. A line without '=', an unknown key, a
// key given twice and a value holding a control character are refused. The
// values are not checked otherwise here. Error texts name the line but
// never repeat its contents, which may hold the password.
ConfigOutcome parseConfig(std::string_view contents);

using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

// The settings from the config file at `configPath`, if one is given, and
// the environment `environment`. The file must be a regular file or a pipe
// (a FIFO, `--config <(...)`) of at most kMaxConfigBytes.
SettingsOutcome loadSettings(const std::optional<std::string>& configPath,
                             const EnvironmentLookup& environment);
