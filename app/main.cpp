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

}  // namespace

int main(int argc, char** argv) {
  if (!library.isLoaded()) {
    std::fputs("Error. Cant load dll or import method from MultiChat.dll\n", stderr);
    std::fflush(stderr);
    platform::holdOwnConsoleWindow();  // started by double-click: readable before its window closes
    return 1;
  }

  // The password is about to be read: no core file or other user's debugger
  // may see it from now on.
  platform::protectProcessMemory();
  std::vector<std::string> args(argv + 1, argv + argc);
  // Unzipped and started by double-click, the bot has no command line: its
  // settings file is the one beside it, where the platform reads one.
  bool configNamed = false;
  for (const std::string& arg : args) configNamed = configNamed || arg == "--config";
  if (!configNamed) {
    if (auto beside = platform::settingsFileBesideExecutable("replybot.conf")) {
      args.insert(args.end(), {"--config", *beside});
    }
  }
  SettingsOutcome loaded = loadSettings(args, &platform::environment);
  for (const std::string& warning : loaded.warnings) std::fprintf(stderr, "%s\n", warning.c_str());
  std::fflush(stderr);  // buffered on Windows when redirected: shown now, before the library's lines
  if (!loaded.settings) {
    std::fprintf(stderr, "%s\n", loaded.error.c_str());
    std::fflush(stderr);
    platform::holdOwnConsoleWindow();
    return 2;
  }
  settings = std::move(*loaded.settings);

  listener.emplace(library, CMessagerListener::ProjectPages{settings.libmsnUrl, settings.multichatUrl});
  platform::installStopSignals();
  return runBot(library, *listener, settings);
}
