#include "CdllInterface.h"

namespace {

constexpr const char* kLibraryOverride = "MULTICHAT_LIBRARY";
// Where an installed replybot keeps its own copy of the library: a private
// directory under the system's library directory, where no other program
// looks and the loader's search does not reach. Empty where nothing is
// installed that way (the Windows pair sits in one folder).
constexpr const char* kInstalledLibraryDirectory = REPLYBOT_PRIVATE_LIBRARY_DIR;

platform::LibraryHandle loadFromUsualPlaces() {
  if (const auto path = platform::environment(kLibraryOverride)) return platform::loadLibraryFile(*path);
  const std::string directory = platform::executableDirectory();
  if (!directory.empty()) {
    if (auto library = platform::loadLibraryFile(directory + "/" + multichat::exports::kLibraryFile)) {
      return library;
    }
  }
  if (*kInstalledLibraryDirectory != '\0') {
    const std::string installed =
        std::string(kInstalledLibraryDirectory) + "/" + multichat::exports::kLibraryFile;
    if (auto library = platform::loadLibraryFile(installed)) return library;
  }
  return platform::loadLibraryByName(multichat::exports::kLibraryFile);
}

template <typename Fn>
Fn entryPoint(platform::LibraryHandle library, const char* name) {
  return reinterpret_cast<Fn>(platform::findEntryPoint(library, name));
}

}  // namespace

CdllInterface::CdllInterface() { bind(loadFromUsualPlaces()); }

CdllInterface::CdllInterface(const std::string& libraryPath) { bind(platform::loadLibraryFile(libraryPath)); }

void CdllInterface::bind(platform::LibraryHandle library) {
  module = library;
  if (module == nullptr) return;
  namespace names = multichat::exports;
  // Every name is looked up, in this order, even after one is missing.
  setStatus = entryPoint<SetStatusFn>(module, names::kSetStatus);
  sendMessage = entryPoint<SendMessageFn>(module, names::kSendMessage);
  addUser = entryPoint<AddUserFn>(module, names::kAddUser);
  unInit = entryPoint<UnInitFn>(module, names::kUnInit);
  init = entryPoint<InitFn>(module, names::kInit);
  setVariable = entryPoint<SetVariableFn>(module, names::kSetVariable);
  setLogLevel = entryPoint<SetLogLevelFn>(module, names::kSetLogLevel);
  removeUser = entryPoint<RemoveUserFn>(module, names::kRemoveUser);
  loaded = setStatus && sendMessage && addUser && unInit && init && setVariable && setLogLevel && removeUser;
}

void CdllInterface::unloadUnused() {
  if (module == nullptr) return;
  platform::unloadLibrary(module);
  module = nullptr;
  loaded = false;
  setStatus = nullptr;
  sendMessage = nullptr;
  addUser = nullptr;
  init = nullptr;
  unInit = nullptr;
  setLogLevel = nullptr;
  removeUser = nullptr;
  setVariable = nullptr;
}

CdllInterface::~CdllInterface() {
  if (module == nullptr) return;
  if (unInit != nullptr) unInit();
  platform::unloadLibrary(module);
}
