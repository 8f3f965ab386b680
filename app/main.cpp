// replybot: an auto-reply chat bot. The work is in the libraries below; this
// file only owns the program-wide objects and their order of destruction.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "Bot.h"
#include "CMessagerListener.h"
#include "CdllInterface.h"
#include "Platform.h"
#include "Settings.h"

namespace {

// Objects with static storage are destroyed in reverse order of their
// construction. The binding's destructor calls unInit, and until unInit has
// returned the library may call the listener and read the account texts, so
// both are declared before the binding: constructed (empty) before it, they
// are destroyed after its teardown.
Settings settings;
std::optional<CMessagerListener> listener;

// Binds the library during program start-up, before main runs.
CdllInterface library;

// Ends a run that cannot go on: `line` on standard error, status 2.
int refuse(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  platform::holdOwnConsoleWindow();  // started by double-click: readable before its window closes
  return 2;
}

// The settings as a start reads them, with their warnings shown; nothing
// when they cannot be had, with the line told by `refuse` still to show.
SettingsOutcome readSettings(const Invocation& invocation) {
  // The password is about to be read: no core file or other user's debugger
  // may see it from now on.
  platform::protectProcessMemory();
  // Unzipped and started by double-click, the bot has no command line: its
  // settings file is the one beside it, where the platform reads one.
  std::optional<std::string> configPath = invocation.configPath;
  if (!configPath) configPath = platform::settingsFileBesideExecutable("replybot.conf");
  SettingsOutcome loaded = loadSettings(configPath, &platform::environment);
  for (const std::string& warning : loaded.warnings) std::fprintf(stderr, "%s\n", warning.c_str());
  std::fflush(stderr);  // buffered on Windows when redirected: shown now, before the library's lines
  return loaded;
}

}  // namespace

int main(int argc, char** argv) {
  const Invocation invocation = parseArguments(std::vector<std::string>(argv + 1, argv + argc));
  // These need no library: whether it could be bound or not, it goes
  // unused, and nothing but the text is done.
  if (invocation.action == Invocation::Action::kHelp || invocation.action == Invocation::Action::kVersion) {
    library.unloadUnused();
    const std::string text = invocation.action == Invocation::Action::kHelp ? helpText() : versionText();
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    return 0;
  }
  if (invocation.action == Invocation::Action::kCheck) {
    library.unloadUnused();
    const SettingsOutcome checked = readSettings(invocation);
    if (!checked.settings) return refuse(checked.error);
    platform::printConsole(stdout, "%s\n", checkedLine(*checked.settings).c_str());
    std::fflush(stdout);
    return 0;
  }

  if (!library.isLoaded()) {
    std::fputs("Error. Cant load dll or import method from MultiChat.dll\n", stderr);
    std::fflush(stderr);
    platform::holdOwnConsoleWindow();  // started by double-click: readable before its window closes
    return 1;
  }
  if (invocation.action == Invocation::Action::kUsageError) return refuse(invocation.error);

  SettingsOutcome loaded = readSettings(invocation);
  if (!loaded.settings) return refuse(loaded.error);
  settings = std::move(*loaded.settings);
  // The library's settings from the config file reach it as the variables
  // it reads, set before it is started and its threads run.
  for (const auto& [name, value] : settings.libraryEnvironment) {
    if (!platform::setEnvironment(name.c_str(), value))
      return refuse("replybot: cannot set " + name + " for the messaging library");
  }

  listener.emplace(library, CMessagerListener::ProjectPages{settings.libmsnUrl, settings.multichatUrl});
  platform::installStopSignals();
  return runBot(library, *listener, settings);
}
