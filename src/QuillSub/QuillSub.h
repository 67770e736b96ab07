// Text sinks and sources, number writers and readers, the console and log writers, the
// microsecond clock and the trace gates. Every text the program produces goes character by
// character into a TextSink.
#pragma once

#include <cstdint>

#include "QuillSub/DynamicStrings.h"

namespace firmcaster {

struct BufferedFile;

// --- Sinks and sources ------------------------------------------------------------------

struct TextSink;
using SinkPutFn = void (*)(TextSink* sink, char c);
struct TextSink {
  SinkPutFn put = nullptr;
  void* context = nullptr;
  void Put(char c) { put(this, c); }
};

struct TextSource;
using SourceGetFn = char (*)(TextSource* source);
struct TextSource {
  SourceGetFn get = nullptr;
  void* context = nullptr;
  uint16_t position = 0;  // for string sources
  char Get() { return get(this); }
};

// Standard sinks (console / run log policy):
//   ConsoleSink         console always, log never
//   InfoSink            both always
//   ExtraInfoSink       console unless Silence, log always
//   DebugSink           console when DebugOn, log always
//   DetailSink          console when DetailedDebug, log always
//   LogSink             log only
//   StampedConsoleSink  console, each line stamped with seconds.milliseconds
TextSink ConsoleSink();
TextSink InfoSink();
TextSink ExtraInfoSink();
TextSink DebugSink();
TextSink DetailSink();
TextSink LogSink();
TextSink StampedConsoleSink();
// Appends each character to the string variable.
TextSink StringSink(StringHandle* variable);
inline TextSink StringSink(String* s) { return StringSink(&s->raw()); }
// Writes each character into a buffered file.
TextSink FileSink(BufferedFile* file);
// Stores at a moving pointer; the Z form also stores a terminating zero after each
// character.
TextSink MemorySink(char** cursor);
TextSink MemorySinkZ(char** cursor);

// Over a string with a 16-bit position; 0 at or past the end.
TextSource StringSource(StringHandle h, uint16_t position = 0);
// Over a plain text pointer, which advances.
TextSource TextSourceOver(const char** cursor);

// The gates of the standard sinks. They point at the run settings' flags (installed at
// start-up); a null gate reads as false.
struct SinkGates {
  const bool* silence = nullptr;
  const bool* debug_on = nullptr;
  const bool* detailed_debug = nullptr;
};
extern SinkGates OutputGates;

// The run log as the log writer sees it; the run-log module opens and closes it.
struct RunLogState {
  bool open = false;
  BufferedFile* file = nullptr;
  uint32_t start_tick = 0;
};
extern RunLogState RunLog;

// Per-packet trace is written only while TraceDepth is above 0.
extern int8_t TraceDepth;
// CommErrorReporter passes messages on only while this is above 0.
extern int8_t ErrorReportCounter;

// Console line state (deferred line ends).
struct ConsoleLineState {
  bool PendingCR = false;
  bool PendingLF = false;
  bool AtInput = false;
  bool MarksOpen = false;  // progress marks stand at the end of the line
};
extern ConsoleLineState ConsoleLine;
// Stamped-console line state.
extern bool StampedPendingNewline;

// --- Writers ----------------------------------------------------------------------------

void WriteText(TextSink sink, const char* text);
void WriteString(TextSink sink, StringHandle h);
inline void WriteString(TextSink sink, const String& s) { WriteString(sink, s.handle()); }
// Integer conversion. flags: 0x01 zero fill, 0x02 drop trailing fraction zeros, 0x04 ','
// point and ' ' separator, 0x08 group by three, 0x80 width counts the whole text.
// signMode: 0 sign for negatives only, 1 blank for non-negatives, 2 '+' for non-negatives.
void WriteInt(TextSink sink, int64_t value, uint8_t flags = 0, uint8_t signMode = 0,
              int8_t width = 0, int8_t decimals = 0);
void WriteHex(TextSink sink, uint64_t value, int digits);
// Automatic layout with d - 1 significant digits (7 for 32-bit reals, 15 for 64-bit).
void WriteReal(TextSink sink, double value, int digits);
void WriteBigEndian16(TextSink sink, uint16_t value);
void WriteBigEndian32(TextSink sink, uint32_t value);

// The full integer conversion record, for callers that need extra zeros.
struct NumberFormat {
  int64_t value = 0;
  int8_t width = 0;
  int8_t decimals = 0;
  uint8_t sign_mode = 0;
  uint8_t flags = 0;
  uint8_t digits = 0;
  int8_t extra_zeros = 0;
};
void WriteNumber(TextSink sink, const NumberFormat& format);

// --- Readers ----------------------------------------------------------------------------

int64_t ReadDecimal(TextSource& source);
// At most 2n hex digits (n = 0: no limit).
uint64_t ReadHex(TextSource& source, int maxBytes);
double ReadReal(TextSource& source);
int32_t ReadBigEndian32(TextSource& source);
double ReadBigEndianReal(TextSource& source);

// Convenience: readers over a plain text.
int64_t ReadDecimal(const char* text);
uint64_t ReadHex(const char* text, int maxBytes);
double ReadReal(const char* text);

// --- Console keys (the console half of the prompts) -------------------------------------

// Flushes a pending line end, marks AtInput and reads one key with echo.
int ReadConsoleKey();

// Progress marks (such as the "!" of a recovered block) on the console line: the next text
// on the console starts on a new line.
void WriteConsoleMark(const char* mark);
// Ends the console line: writes the held-back line end, or ends a line of progress marks.
// The program calls it before it exits, so the last line ends with its line end.
void FinishConsoleLine();

// --- Clock and debugger trace -----------------------------------------------------------

void StartMicroClock();
uint32_t MicroClock();         // microseconds since start (32-bit total)
uint32_t WrappedMicroClock();  // microseconds modulo 1,843,200,000
// printf-style line to the debugger output, prefixed "%.6d TID=%d " and ended CR LF.
void DebuggerTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// --- Comm-error reporter ----------------------------------------------------------------

using CommErrorFn = void (*)(const char* message);
extern CommErrorFn CommErrorReporter;
// The reporter the main program installs: while ErrorReportCounter > 0 the message and
// CR LF go to the log, and to the console when DebugOn.
void StandardCommErrorReporter(const char* message);
// Calls the installed reporter, if any.
void ReportCommError(const char* message);

}  // namespace firmcaster
