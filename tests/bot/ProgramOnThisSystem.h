// What differs between the systems for the program tests, said once for
// each: in LinuxProgramTest.cpp (a pseudo-terminal) and in
// WindowsProgramTest.cpp (pipes, as a redirected console program). Every
// other difference is the build's: narrow literals are the system's narrow
// text (TextForms.h), so the program's console lines compare as literals.
#pragma once

#include <string>
#include <string_view>

struct Launch;

namespace thisSystem {

// What the program's text-mode streams make of the lines `text`.
std::string shown(std::string_view text);
// The first bytes of the log-in lines, 帳號, as the console lines carry
// them: the check that literals really are the system's narrow text.
extern const std::string kAccountLabelBytes;

// What ends a line the operator types.
extern const std::string kEnter;
// What the program's terminal shows of `keys` typed at the prompt (Enter
// and Ctrl-C among them), where it echoes them.
std::string echoOf(std::string_view keys);

// A settings file as an operator keeps it on this system, holding `lines`.
void writeSettingsFile(const std::string& path, std::string_view lines);
// A file `name` in a folder that does not exist, in the system's own form.
std::string absentFile(std::string_view name);
// Makes `directory` a place the system's library search would look into,
// apart from the program's own directory.
void offerForSearch(Launch& launch, const std::string& directory);

}  // namespace thisSystem
