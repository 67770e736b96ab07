#include "QuillSub/QuillSub.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>

#include "QuillSub/QuillSubPC.h"
#include "platform/Platform.h"

namespace firmcaster {

SinkGates OutputGates;
RunLogState RunLog;
int8_t TraceDepth = 0;
int8_t ErrorReportCounter = 0;
ConsoleLineState ConsoleLine;
bool StampedPendingNewline = false;
CommErrorFn CommErrorReporter = nullptr;

namespace {

constexpr const char* kModule = "QuillSub";

bool Gate(const bool* flag) { return flag != nullptr && *flag; }

// --- Console writer: line ends are deferred so that the console never shows a trailing
// empty line and a key's echo stays on the prompt's line.

void ConsoleWrite(const char* data, size_t size) { platform::GetConsole().Write(data, size); }
void ConsoleNewLine() { ConsoleWrite("\r\n", 2); }

// A line end is only noted and is written when the next character shows that more follows. For
// "A\r\nB", A is written, CR and LF set the two flags, and B writes one line end and then itself.
// Either character alone also counts as a line end.
void ConsoleChar(char c) {
  ConsoleLineState& s = ConsoleLine;
  // The line end now noted takes the place of the one that open marks would have forced.
  if (c == '\r' || c == '\n') s.MarksOpen = false;
  if (c == '\n') {
    // A second LF means an empty line, so the earlier line end is written now and this one becomes
    // the pending one.
    if (s.PendingLF) {
      ConsoleNewLine();
      s.PendingCR = false;
    }
    s.PendingLF = true;
  } else if (c == '\r') {
    if (s.PendingCR) {
      ConsoleNewLine();
      // The CR stays pending for the new line end; clearing PendingLF lets the LF that follows
      // pair with it instead of counting as another line.
      s.PendingLF = false;
    } else if (s.AtInput) {
      // After a key the cursor stands behind the echo, so the line end is written at once. AtInput
      // stays set, which tells the next ordinary character that this has been done.
      ConsoleNewLine();
      s.PendingLF = false;
      s.PendingCR = true;
    } else {
      s.PendingCR = true;
    }
  } else {
    if (s.MarksOpen) {
      s.MarksOpen = false;
      // With a line end pending, the branch below writes it; writing one here too would leave an
      // empty line.
      if (!s.PendingCR && !s.PendingLF) ConsoleNewLine();
    }
    // After a key, the flags are dropped without output: "\r\nOK" writes its line end at the CR,
    // nothing at the LF, then OK.
    if (s.AtInput) {
      s.AtInput = false;
      s.PendingCR = false;
      s.PendingLF = false;
    } else if (s.PendingCR || s.PendingLF) {
      s.PendingCR = false;
      s.PendingLF = false;
      ConsoleNewLine();
    }
    ConsoleWrite(&c, 1);
  }
}

// --- Log writer: every line ends in CR LF and the next begins with the milliseconds since
// the log was opened.

void LogChar(char c) {
  // CR alone ends a log line and writes both characters, so LF is dropped here to avoid doubling
  // it.
  if (c == '\n') return;
  if (!RunLog.open || RunLog.file == nullptr) return;
  BufferedFile* file = RunLog.file;
  FilePutChar(file, c);
  if (c == '\r') {
    FilePutChar(file, '\n');
    // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 gives
    // 32.
    uint32_t elapsed = platform::TickCount() - RunLog.start_tick;
    TextSink sink = FileSink(file);
    // Zero fill to six places: 1234 ms is written as "001234". The digits go straight to the file.
    WriteInt(sink, elapsed, 0x11, 0, 6);
    FilePutChar(file, ':');
    FilePutChar(file, ' ');
  }
}

// --- Stamped console writer: each line begins with seconds and milliseconds.

void StampedChar(char c);

void StampedPut(TextSink*, char c) { StampedChar(c); }

void StampedChar(char c) {
  if (c == '\n') return;
  if (c == '\r') {
    if (StampedPendingNewline) ConsoleWrite("\r\n", 2);
    // Set before the stamp is written, so that the stamp's first digit, coming back through
    // StampedPut, writes the line end ahead of itself. The recursion stops there because a stamp
    // contains no CR.
    StampedPendingNewline = true;
    // The stamp repeats after 100 seconds. The milliseconds are printed as a number with three
    // decimals and two integer places, so 1234 gives "01.234" and 5 gives "00.005".
    uint32_t ms = (WrappedMicroClock() % 100000000u) / 1000u;
    TextSink sink{StampedPut, nullptr};
    WriteInt(sink, ms, 0x01, 0, 2, 3);
    WriteText(sink, ": ");
    return;
  }
  if (StampedPendingNewline) {
    StampedPendingNewline = false;
    ConsoleWrite("\r\n", 2);
  }
  ConsoleWrite(&c, 1);
}

void ConsolePut(TextSink*, char c) { ConsoleChar(c); }
void InfoPut(TextSink*, char c) {
  ConsoleChar(c);
  LogChar(c);
}
void ExtraInfoPut(TextSink*, char c) {
  // The gate is read for each character, so a change takes effect in the middle of a text. A null
  // silence gate leaves the console on, while a null gate in the two debug sinks leaves it off.
  if (!Gate(OutputGates.silence)) ConsoleChar(c);
  LogChar(c);
}
void DebugPut(TextSink*, char c) {
  if (Gate(OutputGates.debug_on)) ConsoleChar(c);
  LogChar(c);
}
void DetailPut(TextSink*, char c) {
  if (Gate(OutputGates.detailed_debug)) ConsoleChar(c);
  LogChar(c);
}
void LogPut(TextSink*, char c) { LogChar(c); }
void StringPut(TextSink* sink, char c) {
  // The context is the address of the caller's handle variable, so that variable must outlive the
  // sink.
  AppendChar(*static_cast<StringHandle*>(sink->context), c);
}
void FilePut(TextSink* sink, char c) { FilePutChar(static_cast<BufferedFile*>(sink->context), c); }
void MemoryPut(TextSink* sink, char c) {
  // A reference to the caller's own pointer, which therefore ends up behind the last character. No
  // limit is checked: the caller must provide enough room.
  char*& cursor = *static_cast<char**>(sink->context);
  *cursor++ = c;
}
// Needs one byte more than the text. Nothing is stored before the first character, so an empty
// text leaves the buffer without a terminating zero.
void MemoryPutZ(TextSink* sink, char c) {
  char*& cursor = *static_cast<char**>(sink->context);
  *cursor++ = c;
  *cursor = 0;
}

char StringGet(TextSource* source) {
  // The context holds the handle value itself, not an address. No reference is added, so the
  // caller must keep the string alive while reading.
  auto h = static_cast<StringHandle>(reinterpret_cast<uintptr_t>(source->context));
  int length = StringLength(h);
  // The position is 16 bits: it stays at the end rather than wrapping round.
  if (source->position >= length || source->position == UINT16_MAX) return 0;
  return StringData(h)[source->position++];
}

char PointerGet(TextSource* source) {
  // Advances the caller's pointer, which afterwards shows how far a reader got. At the end each
  // further call returns 0 again.
  const char*& cursor = *static_cast<const char**>(source->context);
  char c = *cursor;
  if (c != 0) ++cursor;  // never past the terminating zero
  return c;
}

}  // namespace

TextSink ConsoleSink() { return {ConsolePut, nullptr}; }
TextSink InfoSink() { return {InfoPut, nullptr}; }
TextSink ExtraInfoSink() { return {ExtraInfoPut, nullptr}; }
TextSink DebugSink() { return {DebugPut, nullptr}; }
TextSink DetailSink() { return {DetailPut, nullptr}; }
TextSink LogSink() { return {LogPut, nullptr}; }
TextSink StampedConsoleSink() { return {StampedPut, nullptr}; }
TextSink StringSink(StringHandle* variable) { return {StringPut, variable}; }
TextSink FileSink(BufferedFile* file) { return {FilePut, file}; }
TextSink MemorySink(char** cursor) { return {MemoryPut, cursor}; }
TextSink MemorySinkZ(char** cursor) { return {MemoryPutZ, cursor}; }

TextSource StringSource(StringHandle h, uint16_t position) {
  TextSource source;
  source.get = StringGet;
  source.context = reinterpret_cast<void*>(static_cast<uintptr_t>(h));
  source.position = position;
  return source;
}

TextSource TextSourceOver(const char** cursor) {
  TextSource source;
  source.get = PointerGet;
  source.context = static_cast<void*>(cursor);
  return source;
}

// --- Writers -----------------------------------------------------------------------------

namespace {

constexpr int kConversionBuffer = 81;  // on the stack: 80 characters and a spare byte
constexpr int kMinConversionBuffer = 80;

constexpr uint64_t kPowersOfTen[20] = {1ull,
                                       10ull,
                                       100ull,
                                       1000ull,
                                       10000ull,
                                       100000ull,
                                       1000000ull,
                                       10000000ull,
                                       100000000ull,
                                       1000000000ull,
                                       10000000000ull,
                                       100000000000ull,
                                       1000000000000ull,
                                       10000000000000ull,
                                       100000000000000ull,
                                       1000000000000000ull,
                                       10000000000000000ull,
                                       100000000000000000ull,
                                       1000000000000000000ull,
                                       10000000000000000000ull};

// The digit at position p (1 is the units digit); positions below 1 and above 20 are 0.
int DigitAt(uint64_t magnitude, int p) {
  // Positions outside the number read as 0, which supplies leading zeros for small fractions and
  // trailing zeros for negative decimals. Inside it, position 2 of 374 is 374 / 10 % 10 = 7.
  if (p < 1 || p > 20) return 0;
  return static_cast<int>((magnitude / kPowersOfTen[p - 1]) % 10);
}

// The result of one integer conversion: the digits (with point and separators) in the
// caller's buffer, and the working fields the writers read back.
struct Conversion {
  char* text = nullptr;
  int capacity = 0;
  int length = 0;
  char sign = 0;  // 0, '-', ' ' or '+'
  char point = '.';
  char separator = ',';
  int point_position = -1;  // index of the point in text; -1 without one
  int integer_digits = 0;
  int fraction_digits = 0;
  int pad = 0;
  bool negative = false;

  void Add(char c) {
    // Characters beyond the capacity are dropped, and length counts only what was stored.
    if (length < capacity) text[length++] = c;
  }
};

// Treats the value as a whole number whose last decimals digits stand behind the point. For -12345
// with two decimals and width 8 the text becomes "123.45", the sign '-' and the pad 4, since width
// covers the sign and the three digits before the point. Sign and pad stay outside the text
// because Emit orders them differently for blanks and zeros.
void ConvertInteger(const NumberFormat& format, char* buffer, int size, Conversion& out) {
  if (size < kMinConversionBuffer) RunTimeAssert(kModule, 823);
  out.text = buffer;
  out.capacity = size;
  const uint8_t flags = format.flags;
  // Negative decimals append zeros to the integer part: 5 with -2 gives 500.
  int decimals = format.decimals < -24 ? -24 : (format.decimals > 24 ? 24 : format.decimals);
  int maxWidth = (flags & 0x80) ? 50 : 35;
  int width = format.width > maxWidth ? maxWidth : format.width;

  out.negative = format.value < 0;
  // Negating in unsigned arithmetic also works for the lowest 64-bit value, whose magnitude has no
  // signed form.
  uint64_t magnitude =
      out.negative ? 0 - static_cast<uint64_t>(format.value) : static_cast<uint64_t>(format.value);
  if (out.negative) {
    out.sign = '-';
  } else if (format.sign_mode == 1) {
    out.sign = ' ';
  } else if (format.sign_mode == 2) {
    out.sign = '+';
  }
  out.point = (flags & 0x04) ? ',' : '.';
  out.separator = (flags & 0x04) ? ' ' : ',';
  const bool group = (flags & 0x08) != 0;

  // Counts the decimal digits; zero counts as one digit.
  int t = 1;
  for (int i = 1; i < 20; ++i) {
    if (magnitude >= kPowersOfTen[i]) ++t;
  }

  // Integer part; leading zeros skipped, the units digit always written.
  bool written = false;
  int top = t > decimals ? t : decimals;
  for (int p = top; p >= decimals + 1; --p) {
    int digit = DigitAt(magnitude, p);
    if (!written && digit == 0 && p != decimals + 1) continue;
    out.Add(static_cast<char>('0' + digit));
    written = true;
    ++out.integer_digits;
    int toCome = p - (decimals + 1);
    // A separator follows when the digits still to come are a multiple of three: 1234567 with two
    // decimals gives "12,345.67".
    if (group && toCome > 0 && toCome % 3 == 0) out.Add(out.separator);
  }

  int extraZeros = format.extra_zeros > 0 ? format.extra_zeros : 0;
  if (decimals > 0 || extraZeros > 0) {
    // Reached when the value has no more digits than decimals, as 5 with two decimals, which
    // becomes "0.05".
    if (!written) {
      out.Add('0');
      ++out.integer_digits;
    }
    out.point_position = out.length;
    out.Add(out.point);
    for (int p = decimals, k = 0; p >= 1; --p, ++k) {
      if (group && k > 0 && k % 3 == 0) out.Add(out.separator);
      out.Add(static_cast<char>('0' + DigitAt(magnitude, p)));
      ++out.fraction_digits;
    }
    for (int i = 0; i < extraZeros; ++i) {
      out.Add('0');
      ++out.fraction_digits;
    }
  }

  // Separators are removed along with the zeros but are not counted as digits. "1.500" becomes
  // "1.5"; "1.000" loses the point too, and point_position goes back to -1 so that the width below
  // is measured on the whole text.
  if ((flags & 0x02) && out.point_position >= 0) {
    while (out.length > out.point_position + 1 &&
           (out.text[out.length - 1] == '0' || out.text[out.length - 1] == out.separator)) {
      if (out.text[out.length - 1] == '0') --out.fraction_digits;
      --out.length;
    }
    if (out.length == out.point_position + 1) {
      --out.length;
      out.point_position = -1;
    }
  }

  int pad;
  if (!(flags & 0x80)) {
    // Width covers only what stands before the point, so points line up in a column. In sign modes
    // 1 and 2 each number has a sign character, which comes on top of the width.
    pad = width - (out.point_position >= 0 ? out.point_position : out.length);
    if (format.sign_mode == 0 && out.negative) --pad;
  } else {
    pad = width - out.length;
    if (out.sign != 0) --pad;
  }
  out.pad = pad < 0 ? 0 : pad;
}

void Emit(SinkPutFn put, TextSink& sink, const Conversion& c, uint8_t flags) {
  if (!(flags & 0x01)) {
    for (int i = 0; i < c.pad; ++i) put(&sink, ' ');
    // Blanks go before the sign, but zeros go after it: "  -5" against "-005".
    if (c.sign != 0) put(&sink, c.sign);
  } else {
    if (c.sign != 0) put(&sink, c.sign);
    // Zero fill continues the digits leftwards, grouped when grouping is on; a separator
    // that would come first becomes a blank.
    char fill[64];
    // The fill is built from the digit next to the number outwards and then sent in reverse.
    // Grouped 1234 at width 9 has pad 4 and becomes "0,001,234"; at width 8 the outermost place
    // would be a separator, giving " 001,234".
    int n = 0;
    int digits = c.integer_digits;
    bool lastWasSeparator = false;
    const bool group = (flags & 0x08) != 0;
    while (n < c.pad && n < static_cast<int>(sizeof fill)) {
      // A separator does not change digits, so without lastWasSeparator the loop would add nothing
      // but separators from here on.
      if (group && digits % 3 == 0 && !lastWasSeparator) {
        fill[n++] = c.separator;
        lastWasSeparator = true;
      } else {
        fill[n++] = '0';
        ++digits;
        lastWasSeparator = false;
      }
    }
    if (n > 0 && lastWasSeparator) fill[n - 1] = ' ';
    for (int i = n - 1; i >= 0; --i) put(&sink, fill[i]);
  }
  for (int i = 0; i < c.length; ++i) put(&sink, c.text[i]);
}

}  // namespace

void WriteText(TextSink sink, const char* text) {
  if (text == nullptr) return;
  SinkPutFn put = sink.put;
  for (; *text != 0; ++text) put(&sink, *text);
}

void WriteString(TextSink sink, StringHandle h) {
  // The length is taken once, so a string written into itself is doubled rather than growing
  // without end.
  int length = StringLength(h);
  if (length == 0) return;
  // Hold a reference while writing: a string sink may be appending to this very string.
  AddReference(h);
  const char* data = StringData(h);
  SinkPutFn put = sink.put;
  for (int i = 0; i < length; ++i) put(&sink, data[i]);
  ReleaseString(h);
}

void WriteNumber(TextSink sink, const NumberFormat& format) {
  char buffer[kConversionBuffer];
  Conversion c;
  // Passes 80, the smallest size ConvertInteger takes without raising its assertion.
  ConvertInteger(format, buffer, kConversionBuffer - 1, c);
  Emit(sink.put, sink, c, format.flags);
}

void WriteInt(TextSink sink, int64_t value, uint8_t flags, uint8_t signMode, int8_t width,
              int8_t decimals) {
  NumberFormat format;
  format.value = value;
  format.flags = flags;
  format.sign_mode = signMode;
  format.width = width;
  format.decimals = decimals;
  WriteNumber(sink, format);
}

// Writes exactly the given number of digits, limited to 1 to 16. Higher digits are cut off: 0x374B
// with two digits gives "4B", with six "00374B".
void WriteHex(TextSink sink, uint64_t value, int digits) {
  if (digits < 1) digits = 1;
  if (digits > 16) digits = 16;
  SinkPutFn put = sink.put;
  for (int i = digits - 1; i >= 0; --i) {
    put(&sink, "0123456789ABCDEF"[(value >> (4 * i)) & 0xF]);
  }
}

namespace {

// 10^k as a long double; exact for |k| up to 27.
long double PowerOfTen(int k) {
  int n = k < 0 ? -k : k;
  if (n > 27) return std::pow(10.0L, static_cast<long double>(k));
  long double p = 1.0L;
  for (int i = 0; i < n; ++i) p *= 10.0L;
  return k < 0 ? 1.0L / p : p;
}

// v scaled by 10^k and rounded half away from zero.
int64_t ScaledDigits(double v, int k) {
  long double x = v;
  int n = k < 0 ? -k : k;
  // For a negative k it divides by the exact positive power, because 10^-n has no exact binary
  // form and multiplying by it would add an error.
  if (n <= 27) {
    long double p = PowerOfTen(n);
    x = k < 0 ? x / p : x * p;
  } else {
    x *= PowerOfTen(k);
  }
  return static_cast<int64_t>(std::llroundl(x));
}

}  // namespace

// Scales the value to a whole number n of s = digits - 1 digits and lets WriteNumber place the
// point. With 7 digits, 2.5 has s = 6, e = 0 and n = 250000; five decimals and dropped zeros give
// "2.5".
void WriteReal(TextSink sink, double value, int digits) {
  SinkPutFn put = sink.put;
  if (std::isnan(value) || std::isinf(value)) {
    // NaN is written as "0000", the infinities as "++++" and "----".
    char fill = std::isnan(value) ? '0' : (value > 0 ? '+' : '-');
    for (int i = 0; i < 4; ++i) put(&sink, fill);
    return;
  }
  if (digits < 2) digits = 15;
  if (digits > 18) digits = 18;  // the scaled digits must fit a 64-bit integer
  const int s = digits - 1;
  const bool negative = value < 0;
  double v = negative ? -value : value;
  // Zero must leave here, since its logarithm is minus infinity.
  if (v == 0) {
    put(&sink, '0');
    return;
  }

  int e = static_cast<int>(std::floor(std::log10(v)));
  int64_t n = ScaledDigits(v, s - 1 - e);
  const auto low = static_cast<int64_t>(kPowersOfTen[s - 1]);
  const auto high = static_cast<int64_t>(kPowersOfTen[s]);
  // Rounding, or an inexact logarithm, can make n one digit too long or too short. For 9.999996
  // with s = 6, n becomes 1000000, so e goes to 1 and the second scaling gives 100000, printed as
  // "10".
  if (n >= high) {
    ++e;
    n = ScaledDigits(v, s - 1 - e);
  } else if (n < low) {
    --e;
    n = ScaledDigits(v, s - 1 - e);
  }
  if (n >= high) n = high - 1;  // rounding at the very top of the range

  NumberFormat format;
  format.value = negative ? -n : n;
  format.flags = 0x02;
  // Values from about 0.001 to below 10^8 are written without an exponent. With 7 digits, 12345678
  // gets decimals -2 and becomes 12345700, while 123456789 becomes 1.23457E8.
  const bool fixed = e >= -3 && e <= 7;
  format.decimals = static_cast<int8_t>(fixed ? s - 1 - e : s - 1);
  WriteNumber(sink, format);
  if (!fixed) {
    put(&sink, 'E');
    WriteInt(sink, e);
  }
}

void WriteBigEndian16(TextSink sink, uint16_t value) {
  SinkPutFn put = sink.put;
  put(&sink, static_cast<char>(value >> 8));
  put(&sink, static_cast<char>(value));
}

void WriteBigEndian32(TextSink sink, uint32_t value) {
  SinkPutFn put = sink.put;
  for (int shift = 24; shift >= 0; shift -= 8) put(&sink, static_cast<char>(value >> shift));
}

// --- Readers -----------------------------------------------------------------------------

namespace {

// The returned character has already left the source, and so has the one that later ends a number.
// There is no way to put it back: reading "42,7" uses up the comma.
char SkipBlanks(TextSource& source) {
  char c = source.Get();
  while (c == ' ' || c == '\t') c = source.Get();
  return c;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Input without digits gives 0, the same as a real zero, so callers cannot tell the two apart from
// the result.
int64_t ReadDecimal(TextSource& source) {
  char c = SkipBlanks(source);
  bool negative = false;
  if (c == '-') {
    negative = true;
    c = source.Get();
  }
  uint64_t value = 0;  // unsigned so that overflow wraps
  while (c >= '0' && c <= '9') {
    value = value * 10 + static_cast<uint64_t>(c - '0');
    c = source.Get();
  }
  if (negative) value = 0 - value;
  return static_cast<int64_t>(value);
}

// Accepts "1F", "$1F" and "0x1F", with digits in either case. Without a limit, digits beyond
// sixteen push the highest ones out.
uint64_t ReadHex(TextSource& source, int maxBytes) {
  const int maxDigits = maxBytes > 0 ? 2 * maxBytes : 0;
  char c = SkipBlanks(source);
  if (c == '$') c = source.Get();
  uint64_t value = 0;
  int count = 0;
  if (c == '0') {
    // A leading zero may begin "0x" or be a digit, which only the next character tells. As a digit
    // it counts towards the limit; a prefix does not.
    char next = source.Get();
    if (next == 'x') {
      c = source.Get();
    } else {
      count = 1;  // the '0' was a digit
      c = next;
    }
  }
  while (maxDigits == 0 || count < maxDigits) {
    int digit = HexValue(c);
    if (digit < 0) break;
    value = value * 16 + static_cast<uint64_t>(digit);
    ++count;
    // Stops before fetching again, so what follows a full-length number stays unread: "123456789"
    // with four bytes gives 0x12345678 and leaves the 9.
    if (maxDigits != 0 && count >= maxDigits) break;
    c = source.Get();
  }
  return value;
}

double ReadReal(TextSource& source) {
  char c = SkipBlanks(source);
  bool negative = false;
  if (c == '-') {
    negative = true;
    c = source.Get();
  }
  double value = 0;
  while (c >= '0' && c <= '9') {
    value = value * 10 + (c - '0');
    c = source.Get();
  }
  if (c == '.') {
    double divisor = 1;
    c = source.Get();
    while (c >= '0' && c <= '9') {
      divisor *= 10;
      // Each digit is added at its own place: "1.25" is 1 + 2/10 + 5/100.
      value += (c - '0') / divisor;
      c = source.Get();
    }
  }
  if (c == 'E' || c == 'e') {
    // The source already stands behind the E, so the exponent may have its own minus sign.
    int64_t exponent = ReadDecimal(source);
    // One factor at a time; stop once the value can change no more.
    for (; exponent > 0 && value != 0 && std::isfinite(value); --exponent) value *= 10;
    for (; exponent < 0 && value != 0; ++exponent) value /= 10;
  }
  return negative ? -value : value;
}

int32_t ReadBigEndian32(TextSource& source) {
  uint32_t value = 0;
  // The cast keeps a byte such as 0xFF from filling the upper bits with ones. At the end of a
  // string source the bytes read as 0, so 12 34 alone gives 0x12340000. A source from
  // TextSourceOver does not pass a zero byte and so does not suit binary values.
  for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(source.Get());
  return static_cast<int32_t>(value);
}

double ReadBigEndianReal(TextSource& source) {
  uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits = (bits << 8) | static_cast<unsigned char>(source.Get());
  double value;
  // Copies the bit pattern into the double; a cast would convert the number instead.
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

int64_t ReadDecimal(const char* text) {
  if (text == nullptr) return 0;
  // Points at this function's own parameter, so the caller's pointer does not move.
  TextSource source = TextSourceOver(&text);
  return ReadDecimal(source);
}

uint64_t ReadHex(const char* text, int maxBytes) {
  if (text == nullptr) return 0;
  TextSource source = TextSourceOver(&text);
  return ReadHex(source, maxBytes);
}

double ReadReal(const char* text) {
  if (text == nullptr) return 0;
  TextSource source = TextSourceOver(&text);
  return ReadReal(source);
}

// --- Console keys ------------------------------------------------------------------------

int ReadConsoleKey() {
  ConsoleLineState& s = ConsoleLine;
  // If AtInput is still set, a CR since the last key has already written its line end, so the
  // flags are only cleared.
  if (!s.AtInput && (s.PendingCR || s.PendingLF)) ConsoleNewLine();
  s.PendingCR = false;
  s.PendingLF = false;
  s.AtInput = true;
  s.MarksOpen = false;
  return platform::GetConsole().ReadKey();
}

void WriteConsoleMark(const char* mark) {
  // If it stayed set, ConsoleChar would start a new line for this mark. Two "!" marks and then
  // "Done" give "!!" on one line and "Done" on the next.
  ConsoleLine.MarksOpen = false;  // marks follow each other on one line
  WriteText(ConsoleSink(), mark);
  ConsoleLine.MarksOpen = true;
}

void FinishConsoleLine() {
  ConsoleLineState& s = ConsoleLine;
  if (s.PendingCR || s.PendingLF || s.MarksOpen) {
    // A line end pending after a key was written when its CR came, so writing it here would leave
    // an empty line.
    if (!s.AtInput || s.MarksOpen) ConsoleNewLine();
  }
  s.PendingCR = false;
  s.PendingLF = false;
  s.MarksOpen = false;
}

// --- Clock and debugger trace ------------------------------------------------------------

namespace {

constexpr uint64_t kWrapMicroseconds = 1843200000u;

struct MicroClockState {
  uint64_t frequency = 0;
  uint64_t last_counter = 0;
  uint64_t remainder = 0;  // counts times one million, below the frequency
  uint64_t total = 0;      // microseconds; the clock reports the low 32 bits
  uint64_t wrapped = 0;
  uint64_t wrapped_last_total = 0;
};

// Guarded by g_clock_lock. The functions ending in Locked expect the caller to hold it, and the
// lock is not recursive, so they must not call the public clock functions.
MicroClockState g_clock;
std::mutex g_clock_lock;

void StartLocked() {
  platform::Clock& clock = platform::GetClock();
  g_clock = MicroClockState{};
  g_clock.frequency = clock.PerformanceFrequency();
  // Zero marks a clock that has not been started, and it is also a divisor, so it must not remain
  // here.
  if (g_clock.frequency == 0) g_clock.frequency = 1;
  g_clock.last_counter = clock.PerformanceCounter();
}

uint64_t ReadLocked() {
  if (g_clock.frequency == 0) StartLocked();
  uint64_t now = platform::GetClock().PerformanceCounter();
  // A counter that went backwards (another clock installed) adds nothing.
  uint64_t counts = now >= g_clock.last_counter ? now - g_clock.last_counter : 0;
  g_clock.last_counter = now;
  const uint64_t f = g_clock.frequency;
  // counts * 1,000,000 / f, split so that the product cannot overflow.
  uint64_t whole = counts / f;
  // The remainder carries the fraction of a microsecond to the next reading. At 3,000,000 counts
  // per second, three readings of 10 counts add 3, 3 and 4 microseconds, so nothing is lost by
  // reading often.
  uint64_t scaled = (counts % f) * 1000000u + g_clock.remainder;
  g_clock.total += whole * 1000000u + scaled / f;
  g_clock.remainder = scaled % f;
  return g_clock.total;
}

}  // namespace

void StartMicroClock() {
  std::lock_guard<std::mutex> lock(g_clock_lock);
  StartLocked();
}

uint32_t MicroClock() {
  std::lock_guard<std::mutex> lock(g_clock_lock);
  return static_cast<uint32_t>(ReadLocked());
}

uint32_t WrappedMicroClock() {
  std::lock_guard<std::mutex> lock(g_clock_lock);
  uint64_t total = ReadLocked();
  // Advances by the time since the last call of this function, so calls to MicroClock in between
  // change nothing.
  g_clock.wrapped = (g_clock.wrapped + (total - g_clock.wrapped_last_total)) % kWrapMicroseconds;
  g_clock.wrapped_last_total = total;
  return static_cast<uint32_t>(g_clock.wrapped);
}

void DebuggerTrace(const char* format, ...) {
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, "%.6u TID=%lu ", WrappedMicroClock() % 1000000u,
                platform::CurrentThreadId());
  va_list args;
  va_start(args, format);
  // The arguments are walked twice, first to measure and then to write, and a va_list cannot be
  // reused after the first walk.
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string line = prefix;
  if (n > 0) {
    // The extra byte takes the terminating zero that vsnprintf writes; the resize below removes it
    // so that the line end can follow the text.
    std::string body(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(body.data(), body.size(), format, args);
    body.resize(static_cast<size_t>(n));
    line += body;
  }
  va_end(args);
  line += "\r\n";
  platform::DebugOutput(line.c_str());
}

// --- Comm-error reporter -----------------------------------------------------------------

void StandardCommErrorReporter(const char* message) {
  if (ErrorReportCounter <= 0) return;
  // The debug policy: always to the log, to the console with DebugOn.
  TextSink sink = DebugSink();
  WriteText(sink, message);
  // The CR ends the log line and puts the next line's stamp in the log; on the console the line
  // end waits for further output.
  WriteText(sink, "\r\n");
}

void ReportCommError(const char* message) {
  // Without an installed reporter the message is dropped.
  if (CommErrorReporter != nullptr) CommErrorReporter(message);
}

}  // namespace firmcaster
