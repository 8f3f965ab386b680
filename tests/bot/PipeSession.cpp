/*
 * Starts the program with its standard streams on pipes or on the test's console, and gathers what
 * it writes until an expected text, its end or a deadline comes. The constructor opens the
 * streams, starts the process and closes the test's copies of the program's ends. Each wait then
 * loops over `pump`, which keeps one overlapped read going per output pipe and appends finished
 * reads to that Reader's text. A program that could not be started counts as one that has exited
 * with both outputs ended, so waits on it fail at once.
 */
#include "PipeSession.h"

#include <algorithm>
#include <atomic>
#include <cwctype>
#include <fstream>

namespace {

// After the program has ended, the end of its output normally follows at
// once; this long at most, in case something else still holds a pipe's
// writing end (wine's helper processes can).
constexpr ULONGLONG kEndOfOutputGraceMs = 2000;

// The times are unsigned, so a deadline that has passed must be caught before subtracting: 1000
// less 1200 would wrap to a huge wait. Zero also tells callers that their time is up.
DWORD millisecondsUntil(ULONGLONG deadline) {
  const ULONGLONG now = GetTickCount64();
  return now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
}

// The first conversion measures, the second fills. Empty text returns early because
// MultiByteToWideChar rejects a length of zero.
std::wstring wide(std::string_view text) {
  if (text.empty()) return {};
  const int size = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring result(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), result.data(), size);
  return result;
}

// Windows ignores case in the names of environment variables, so they are compared in this form.
std::wstring upper(std::wstring_view text) {
  std::wstring result(text);
  for (auto& c : result) c = static_cast<wchar_t>(std::towupper(c));
  return result;
}

// The command line that CommandLineToArgvW and the C runtime split back
// into `args`.
std::wstring commandLine(const std::vector<std::string>& args) {
  std::wstring line;
  for (const auto& arg : args) {
    if (!line.empty()) line += L' ';
    const std::wstring w = wide(arg);
    // An empty argument needs quotes too, or it would vanish from the split line.
    if (!w.empty() && w.find_first_of(L" \t\"") == std::wstring::npos) {
      line += w;
      continue;
    }
    line += L'"';
    std::size_t backslashes = 0;
    // Backslashes are counted and held back until the next character shows whether they need
    // doubling. For a\"b the one backslash before the quote becomes 1 * 2 + 1 = 3, then the quote
    // follows; in a\b it stays one.
    for (const wchar_t c : w) {
      if (c == L'\\') {
        ++backslashes;
        continue;
      }
      // Backslashes are literal unless they precede a quote.
      line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
      backslashes = 0;
      line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
  }
  return line;
}

// Keeps settings from the shell that runs the tests out of the program. Those a test sets itself
// still arrive, since they are appended without this check.
bool isOurVariable(std::wstring_view name) {
  const std::wstring n = upper(name);
  return n.starts_with(L"REPLYBOT_") || n.starts_with(L"MULTICHAT_") || n.starts_with(L"FAKE_MULTICHAT_");
}

// The test's environment less our variables and those `added` replaces,
// then `added`: a block of "name=value\0" entries ending in an empty one.
std::wstring environmentBlock(const std::map<std::string, std::string>& added) {
  std::vector<std::wstring> replaced;
  for (const auto& entry : added) replaced.push_back(upper(wide(entry.first)));
  std::wstring block;
  wchar_t* const strings = GetEnvironmentStringsW();
  for (const wchar_t* entry = strings; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    const std::wstring_view text(entry);
    // Names may start with '=' (the per-drive directories): look past it.
    const auto equals = text.find(L'=', 1);
    // For "=C:=C:\dir" the search from index 1 finds the second '=', at 3, and the name is "=C:".
    const std::wstring_view name = text.substr(0, equals);
    if (isOurVariable(name) || std::count(replaced.begin(), replaced.end(), upper(name)) > 0) continue;
    block.append(text);
    block += L'\0';
  }
  // Not before the loop is over: the views in it point into this block.
  FreeEnvironmentStringsW(strings);
  for (const auto& [name, value] : added) {
    block += wide(name) + L"=" + wide(value);
    block += L'\0';
  }
  block += L'\0';
  return block;
}

// Resetting the handle makes a second close harmless, as when the destructor follows `closeInput`,
// and handles that were never opened are passed over.
void closeHandle(HANDLE& handle) {
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  handle = INVALID_HANDLE_VALUE;
}

// An output pipe: the test's end reads with overlapped reads and is not
// inherited; the program's end is. Named, since anonymous pipes have no
// overlapped reads.
bool outputPipe(HANDLE& testEnd, HANDLE& programEnd) {
  // The process id separates test programs that run at the same time, the counter the pipes within
  // one of them.
  static std::atomic<unsigned> serial{0};
  const std::wstring name = L"\\\\.\\pipe\\replybot-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                            std::to_wstring(serial++);
  // With FILE_FLAG_FIRST_PIPE_INSTANCE creation fails if the name is already taken, instead of
  // joining another pipe. The null security attributes keep this end from being inherited.
  testEnd = CreateNamedPipeW(name.c_str(),
                             PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                             PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 0, 64 * 1024, 0, nullptr);
  if (testEnd == INVALID_HANDLE_VALUE) return false;
  SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
  // Opened without FILE_FLAG_OVERLAPPED, so the program can write to it as to an ordinary pipe.
  programEnd = CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherited, OPEN_EXISTING, 0, nullptr);
  return programEnd != INVALID_HANDLE_VALUE;
}

// The test shares the program's console while it sends Ctrl-C, and so gets
// the event too: it must not end.
BOOL WINAPI ignoreControlEvents(DWORD) { return TRUE; }

}  // namespace

// While a read is pending the system owns `buffer` and `overlapped`, so a second one must not
// start.
void PipeSession::Reader::startRead() {
  if (pending || ended) return;
  ResetEvent(event);
  overlapped = OVERLAPPED{};
  overlapped.hEvent = event;
  // Done at once or not: either way the event is set when it is.
  if (ReadFile(pipe, buffer, sizeof buffer, nullptr, &overlapped) || GetLastError() == ERROR_IO_PENDING) {
    pending = true;
  } else {
    ended = true;  // ERROR_BROKEN_PIPE: every writing end is closed
  }
}

// Without `wait`, a read still under way stays pending for a later call. Any failure other than
// that ends the stream; text gathered before is kept.
void PipeSession::Reader::finishRead(bool wait) {
  if (!pending) return;
  DWORD count = 0;
  if (GetOverlappedResult(pipe, &overlapped, &count, wait ? TRUE : FALSE)) {
    text.append(buffer, count);
  } else if (GetLastError() == ERROR_IO_INCOMPLETE) {
    return;
  } else {
    ended = true;
  }
  pending = false;
}

// The order matters: cancel, wait until the read is really over, and only then close the pipe and
// the event it uses.
void PipeSession::Reader::close() {
  if (pending) {
    CancelIoEx(pipe, &overlapped);
    finishRead(true);  // the buffer is the system's until the read is over
  }
  closeHandle(pipe);
  if (event != nullptr) CloseHandle(event);
  event = nullptr;
}

PipeSession::PipeSession(const Launch& launch, ConsoleChoice console) : eventsFile_(scratch_.file("events")) {
  // The file exists, empty, before the program starts and can look for it.
  writeFile(eventsFile_, "");
  HANDLE inputRead = INVALID_HANDLE_VALUE;
  HANDLE outputWrite = INVALID_HANDLE_VALUE;
  HANDLE errorsWrite = INVALID_HANDLE_VALUE;
  SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
  const auto onConsole = [&inherited](const wchar_t* name, HANDLE& handle) {
    handle = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                         OPEN_EXISTING, 0, nullptr);
    return handle != INVALID_HANDLE_VALUE;
  };
  const bool all = console.testsConsole == TestsConsole::kAllStreams;
  const bool output = console.testsConsole != TestsConsole::kNone;
  // The chain stops at the first failure and leaves the remaining handles invalid. CreatePipe
  // makes both ends inheritable here, so the writing end is taken back: a program holding it would
  // never see the end of its own input.
  const bool piped = (all ? onConsole(L"CONIN$", inputRead)
                          : CreatePipe(&inputRead, &inputWrite_, &inherited, 64 * 1024) &&
                                SetHandleInformation(inputWrite_, HANDLE_FLAG_INHERIT, 0)) &&
                     (output ? onConsole(L"CONOUT$", outputWrite) : outputPipe(output_.pipe, outputWrite)) &&
                     (all ? onConsole(L"CONOUT$", errorsWrite) : outputPipe(errors_.pipe, errorsWrite));
  // A stream on the console has no pipe to read. Marked as ended, it is neither read nor waited
  // for.
  output_.ended = output;
  errors_.ended = all;
  output_.event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  errors_.event = CreateEventW(nullptr, TRUE, FALSE, nullptr);

  if (piped) {
    auto environment = launch.environment;
    environment["FAKE_MULTICHAT_EVENTS"] = eventsFile_;
    std::wstring block = environmentBlock(environment);
    std::vector<std::string> args{launch.executable};
    args.insert(args.end(), launch.args.begin(), launch.args.end());
    // Not const, because CreateProcessW may write into the command line it is given.
    std::wstring line = commandLine(args);
    const std::wstring executable = wide(launch.executable);
    const std::wstring directory = wide(launch.workingDirectory);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // A console of its own, hidden: nothing for the test's runner to see.
    startup.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    startup.hStdInput = inputRead;
    startup.hStdOutput = outputWrite;
    startup.hStdError = errorsWrite;
    // Zero shares the test's console, and `ownConsole` then has no effect.
    const DWORD consoleFlag = console.testsConsole != TestsConsole::kNone ? 0
                              : console.ownConsole                        ? CREATE_NEW_CONSOLE
                                                                          : DETACHED_PROCESS;
    const DWORD flags = CREATE_UNICODE_ENVIRONMENT | consoleFlag;
    // Inheritance must be on for the three standard handles to reach the program. Without a
    // working directory it starts in the test's own.
    if (!CreateProcessW(executable.c_str(), line.data(), nullptr, nullptr, TRUE, flags, block.data(),
                        directory.empty() ? nullptr : directory.c_str(), &startup, &process_)) {
      // The null process handle is the mark of a failed start that the other methods check.
      process_ = PROCESS_INFORMATION{};
    }
  }
  // Only the program holds these ends now, so its end is the pipes' end.
  closeHandle(inputRead);
  closeHandle(outputWrite);
  closeHandle(errorsWrite);
  if (process_.hProcess == nullptr) {
    exited_ = true;
    output_.ended = errors_.ended = true;
  }
}

// The program is ended before its pipes are closed, and the wait for that is limited to five
// seconds.
PipeSession::~PipeSession() {
  if (process_.hProcess != nullptr) {
    if (!exited_) {
      TerminateProcess(process_.hProcess, 255);
      WaitForSingleObject(process_.hProcess, 5000);
    }
    CloseHandle(process_.hProcess);
    CloseHandle(process_.hThread);
  }
  closeHandle(inputWrite_);
  output_.close();
  errors_.close();
}

// A write may take only part of the keys, so the rest is offered again. A failed write drops what
// is left without a report, and with the input closed or on the console nothing is sent.
void PipeSession::type(std::string_view keys) {
  while (!keys.empty() && inputWrite_ != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    if (!WriteFile(inputWrite_, keys.data(), static_cast<DWORD>(keys.size()), &written, nullptr) ||
        written == 0) {
      return;
    }
    keys.remove_prefix(written);
  }
}

// The test holds the only writing end, so the program reads what is still in the pipe and then the
// end of its input.
void PipeSession::closeInput() { closeHandle(inputWrite_); }

// The file is opened and closed for each line, so the line has left the test's buffer when this
// returns.
void PipeSession::sendEvent(std::string_view line) {
  std::ofstream(eventsFile_, std::ios::binary | std::ios::app) << line << '\n';
}

bool PipeSession::pressCtrlC() {
  if (process_.hProcess == nullptr || exited_) return false;
  // Installed once and kept for the life of the test's process, and before attaching, so that the
  // event cannot end the test.
  static const bool ignoring = SetConsoleCtrlHandler(ignoreControlEvents, TRUE);
  // A process sends console events only to its own console: borrow the
  // program's for the moment.
  FreeConsole();
  // A process can have one console at a time, hence the FreeConsole before. Attaching fails for a
  // program without a console. The test is left with none, whatever the result.
  if (!ignoring || !AttachConsole(process_.dwProcessId)) return false;
  // Group 0 means every process on the console, the test included.
  const bool sent = GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
  FreeConsole();
  return sent;
}

bool PipeSession::pump(ULONGLONG deadline) {
  output_.startRead();
  errors_.startRead();
  std::vector<HANDLE> waits;
  for (Reader* reader : {&output_, &errors_}) {
    if (reader->pending) waits.push_back(reader->event);
  }
  // A process handle stays signalled after the end, so waiting on it again would return at once
  // each time and turn the callers' loops into spinning.
  if (!exited_) waits.push_back(process_.hProcess);
  if (waits.empty()) return false;
  WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), FALSE, millisecondsUntil(deadline));
  // The wait reports one event even if several are set, so both readers are asked, and so is the
  // process. The result is true after a timeout as well; callers check the deadline themselves.
  output_.finishRead(false);
  errors_.finishRead(false);
  if (!exited_ && WaitForSingleObject(process_.hProcess, 0) == WAIT_OBJECT_0) exited_ = true;
  return true;
}

bool PipeSession::waitForOutput(std::string_view text) {
  const ULONGLONG deadline = GetTickCount64() + kDeadlineMilliseconds;
  for (;;) {
    // The search starts after the last match, so each wait uses up its text. In "ab\nab\n" a first
    // wait for "ab" leaves `matched_` at 2, a second finds it at 3 and leaves 5.
    if (const auto at = output_.text.find(text, matched_); at != std::string::npos) {
      matched_ = at + text.size();
      return true;
    }
    if (millisecondsUntil(deadline) == 0 || !pump(deadline)) return false;
  }
}

// Searches from the beginning and uses nothing up, so the same text can be found again.
bool PipeSession::waitForErrors(std::string_view text) {
  const ULONGLONG deadline = GetTickCount64() + kDeadlineMilliseconds;
  for (;;) {
    if (errors_.text.find(text) != std::string::npos) return true;
    if (millisecondsUntil(deadline) == 0 || !pump(deadline)) return false;
  }
}

std::optional<int> PipeSession::waitForExit() {
  if (process_.hProcess == nullptr) return std::nullopt;
  const ULONGLONG deadline = GetTickCount64() + kDeadlineMilliseconds;
  while (!exited_ && millisecondsUntil(deadline) > 0) pump(deadline);
  if (!exited_) return std::nullopt;
  // The last output may still be in the pipes when the process has ended. The grace period never
  // runs past the overall deadline: with 500 ms left, it is 500 ms.
  const ULONGLONG outputDeadline = std::min(deadline, GetTickCount64() + kEndOfOutputGraceMs);
  while (!(output_.ended && errors_.ended) && millisecondsUntil(outputDeadline) > 0) pump(outputDeadline);
  DWORD status = 0;
  if (!GetExitCodeProcess(process_.hProcess, &status)) return std::nullopt;
  // A status with the top bit set, such as that of a crash, comes out negative.
  return static_cast<int>(status);
}

std::unique_ptr<ProgramSession> startProgram(const Launch& launch) {
  return std::make_unique<PipeSession>(launch);
}
