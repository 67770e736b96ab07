// The console on Windows: unbuffered writes to the standard handles; keys from the console
// input buffer, or byte by byte from a standard input that is redirected.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include "platform/Platform.h"
#include "platform/win32/Win32Internal.h"

namespace firmcaster {

namespace platform {
namespace {

constexpr DWORD kWaitSliceMs = 20;

bool Usable(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

void WriteAll(HANDLE handle, const char* data, size_t size) {
  if (!Usable(handle)) return;
  while (size > 0) {
    const DWORD chunk = size > 0x10000000 ? 0x10000000 : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(handle, data, chunk, &written, nullptr) || written == 0) return;
    data += written;
    size -= written;
  }
}

bool IsConsoleInput(HANDLE input) {
  DWORD mode = 0;
  return Usable(input) && GetConsoleMode(input, &mode) != 0;
}

// Takes the next key press that carries a character from the console input buffer. Other
// events (key releases, keys without a character, mouse, focus, window size) are dropped.
// -1 when no such key is waiting.
int TakeConsoleKey(HANDLE input) {
  for (;;) {
    DWORD waiting = 0;
    if (!GetNumberOfConsoleInputEvents(input, &waiting) || waiting == 0) return -1;
    INPUT_RECORD record;
    DWORD got = 0;
    if (!ReadConsoleInputA(input, &record, 1, &got) || got == 0) return -1;
    if (record.EventType != KEY_EVENT) continue;
    const KEY_EVENT_RECORD& key = record.Event.KeyEvent;
    if (key.bKeyDown && key.uChar.AsciiChar != 0) {
      return static_cast<unsigned char>(key.uChar.AsciiChar);
    }
  }
}

// Waits for a key on the console, checking for a recorded Ctrl-C between slices.
int WaitConsoleKey(HANDLE input) {
  for (;;) {
    CheckInterrupt();
    const DWORD state = WaitForSingleObject(input, kWaitSliceMs);
    if (state == WAIT_FAILED) return -1;
    if (state != WAIT_OBJECT_0) continue;
    const int key = TakeConsoleKey(input);
    if (key >= 0) return key;
  }
}

// The next byte of a redirected standard input; -1 at its end or on an error. A pipe is
// watched in slices so that Ctrl-C still ends the run while nothing arrives.
int ReadInputByte(HANDLE input) {
  if (!Usable(input)) return -1;
  if (GetFileType(input) == FILE_TYPE_PIPE) {
    for (;;) {
      CheckInterrupt();
      DWORD available = 0;
      // Fails at the end of the pipe, and where pipes cannot be peeked into (Wine's pipes
      // to Linux processes); the read below then reports the end or waits for the byte.
      if (!PeekNamedPipe(input, nullptr, 0, nullptr, &available, nullptr)) break;
      if (available > 0) break;
      ::Sleep(kWaitSliceMs);
    }
  }
  unsigned char byte = 0;
  DWORD got = 0;
  const bool read = ReadFile(input, &byte, 1, &got, nullptr) && got == 1;
  CheckInterrupt();  // Ctrl-C during a read that could not be watched in slices
  return read ? byte : -1;
}

class Win32Console : public Console {
 public:
  void Write(const char* data, size_t size) override {
    WriteAll(GetStdHandle(STD_OUTPUT_HANDLE), data, size);
  }

  void WriteError(const char* data, size_t size) override {
    WriteAll(GetStdHandle(STD_ERROR_HANDLE), data, size);
  }

  int ReadKey() override {
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    int key = IsConsoleInput(input) ? WaitConsoleKey(input) : ReadInputByte(input);
    if (key < 0 || key == '\n') key = '\r';
    if (key >= 0x20 && key <= 0x7E) {
      const char echo = static_cast<char>(key);
      Write(&echo, 1);
    }
    return key;
  }

  int PollKey() override {
    CheckInterrupt();
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    if (!IsConsoleInput(input)) return -1;  // a pipe or file is left for ReadKey
    if (WaitForSingleObject(input, 0) != WAIT_OBJECT_0) return -1;
    const int key = TakeConsoleKey(input);
    // A terminal shows a key as it is typed; the console shows it only when it is read with
    // echo, so a printable key is written back here.
    if (key >= 0x20 && key <= 0x7E) {
      const char echo = static_cast<char>(key);
      Write(&echo, 1);
    }
    return key == '\n' ? '\r' : key;
  }
};

Win32Console system_console;

}  // namespace

Console& SystemConsole() { return system_console; }

}  // namespace platform

}  // namespace firmcaster
