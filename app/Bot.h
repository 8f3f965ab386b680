// The main routine's work once the library is bound and the settings known:
// log in, poll the keyboard, prompt for removals, log out.
//
// Threads: main thread only. The listener runs meanwhile on the library's
// threads; the two share the console and nothing else.
#pragma once

#include "CdllInterface.h"
#include "MessagerInterface.h"
#include "Platform.h"
#include "Settings.h"

// Logs `settings.account` in with `listener` installed, runs the keyboard
// loop until "e"/"E" or a stop signal, logs out and returns exit status 0.
// `settings` and `listener` must stay valid until the library's `unInit`.
int runBot(const CdllInterface& library, IMessagerListener& listener, const Settings& settings);

// Asks the operator for one contact identifier and removes that contact. A
// stop signal during the question removes no one.
void promptRemoveContact(const CdllInterface& library, platform::ConsoleInput& console);
