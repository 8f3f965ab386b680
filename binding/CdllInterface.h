// The program's one binding to the messaging library: loads the library,
// looks up its eight entry points and, at destruction, shuts it down and
// unloads it.
//
// Lifetime: the program keeps exactly one instance in static storage, so it
// binds before `main` starts and tears down after `main` returns. Whatever
// the library may still call until `unInit` returns (the listener, the texts
// given to `setVariable`) must outlive that instance.
//
// Threads: the fields are written only during construction (and by
// `unloadUnused`, before any library thread exists) and only read
// afterwards, from the main thread and from the library's threads alike; no
// lock is needed.
#pragma once

#include <string>

#include "MessagerInterface.h"
#include "Platform.h"

class CdllInterface {
 public:
  // Binds the library found the usual way: the file named by the
  // environment variable MULTICHAT_LIBRARY if it is set (that path and
  // nothing else); otherwise libMultiChat.so beside the executable, then
  // in the installed private directory (REPLYBOT_PRIVATE_LIBRARY_DIR, e.g.
  // /usr/lib/x86_64-linux-gnu/replybot), then through the dynamic loader's
  // usual search.
  CdllInterface();
  // Binds exactly the library file at `libraryPath`.
  explicit CdllInterface(const std::string& libraryPath);
  // Calls `unInit` (when found) and unloads the library, whenever a library
  // was loaded, complete or not and whether `init` was called or not.
  virtual ~CdllInterface();
  CdllInterface(const CdllInterface&) = delete;
  CdllInterface& operator=(const CdllInterface&) = delete;

  // True only when the library was loaded and all eight entry points found.
  bool isLoaded() const { return loaded; }
  // Unloads the library now, if one was loaded, without calling any of its
  // entry points (unInit neither): for a run that ends before it would use
  // the library (--help, --version). Nothing is bound afterwards, and the
  // destructor has nothing left to do.
  void unloadUnused();

  bool loaded = false;
  platform::LibraryHandle module = nullptr;
  SetStatusFn setStatus = nullptr;
  SendMessageFn sendMessage = nullptr;
  AddUserFn addUser = nullptr;
  InitFn init = nullptr;
  UnInitFn unInit = nullptr;
  SetLogLevelFn setLogLevel = nullptr;
  RemoveUserFn removeUser = nullptr;
  SetVariableFn setVariable = nullptr;

 private:
  void bind(platform::LibraryHandle library);
};
