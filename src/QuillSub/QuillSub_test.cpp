#include "QuillSub/QuillSub.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>

#include "QuillSub/QuillSubPC.h"
#include "QuillSub/testing/QuillSubTesting.h"

namespace firmcaster {

namespace {

namespace fs = std::filesystem;
using quillsub_testing::OutputTest;

// Everything a sink receives, as a std::string.
struct Capture {
  // The sink holds a bare pointer to this object, so a Capture has to outlive every sink taken
  // from it.
  std::string text;
  static void Put(TextSink* sink, char c) { static_cast<Capture*>(sink->context)->text += c; }
  TextSink sink() { return {Put, this}; }
};

// --- Number writers -------------------------------------------------------------------------

TEST(WriteIntTest, Conversions) {
  // Positive decimals place the point, negative ones append zeros: 12345 with 2 gives 123.45,
  // 123457 with -2 gives 12345700. In the flags, 0x01 fills with zeros, 0x08 groups by three, 0x02
  // drops trailing zeros (500 with 2 decimals gives 5) and 0x04 changes the separators (123,45).
  // Width 8 for 12345 with 2 decimals pads the 123 to eight places and then adds .45; with 0x80
  // the eight places hold the whole 123.45.
  struct Case {
    int64_t value;
    uint8_t flags, sign;
    int8_t width, decimals;
    std::string expected;
  } cases[] = {
      {0, 0, 0, 0, 0, "0"},
      {-7, 0, 0, 4, 0, "  -7"},
      {7, 0x11, 0, 2, 0, "07"},
      {1234567, 0x08, 0, 0, 0, "1,234,567"},
      {1234567, 0x0C, 0, 0, 0, "1 234 567"},
      {5, 0x02, 0, 0, 2, "0.05"},
      {500, 0x02, 0, 0, 2, "5"},
      {123457, 0, 0, 0, -2, "12345700"},
      {5, 0, 0, 0, 2, "0.05"},
      {12345, 0, 0, 0, 2, "123.45"},
      {123, 0x11, 0, 6, 0, "000123"},       // the log stamp
      {1234567, 0x11, 0, 6, 0, "1234567"},  // ... past six digits
      {4, 0x11, 0, 2, 0, "04"},             // a version part
      {12, 0, 0, 4, 0, "  12"},             // an address in a unit list
      {0, 0, 0, 0, -2, "0"},                // no zeros appended to nothing
      {0, 0, 0, 0, 2, "0.00"},
      {0, 0x02, 0, 0, 2, "0"},
      {-5, 0, 0, 0, 2, "-0.05"},
      {7, 0, 1, 0, 0, " 7"},
      {7, 0, 2, 0, 0, "+7"},
      {-7, 0, 2, 0, 0, "-7"},
      {7, 0, 1, 3, 0, "   7"},  // the blank sign is not counted in the width
      {-5, 0x01, 0, 4, 0, "-005"},
      {12345, 0, 0, 8, 2, "     123.45"},  // the width counts the part before the point
      {12345, 0x80, 0, 8, 2, "  123.45"},  // ... or the whole text
      {-12345, 0x80, 0, 8, 2, " -123.45"},
      {12345, 0x04, 0, 0, 2, "123,45"},
      {123, 0x09, 0, 5, 0, "0,123"},  // zero fill continues the grouping
      {123, 0x09, 0, 4, 0, " 123"},   // ... with a blank for a leading separator
      {12, 0x09, 0, 6, 0, "00,012"},
      {1234567, 0x08, 0, 0, 6, "1.234,567"},
      {1000000, 0x0A, 0, 0, 6, "1"},                  // trailing zeros and separators dropped
      {1, 0, 0, 127, 0, std::string(34, ' ') + "1"},  // width clamped to 35
      {std::numeric_limits<int64_t>::min(), 0, 0, 0, 0, "-9223372036854775808"},
      {std::numeric_limits<int64_t>::max(), 0x08, 0, 0, 0, "9,223,372,036,854,775,807"},
      {1, 0, 0, 0, 24, "0.000000000000000000000001"},
      {1, 0, 0, 0, 100, "0.000000000000000000000001"},  // decimals clamped to 24
      {-3, 0, 0, 0, -24, "-3000000000000000000000000"},
  };
  for (const Case& c : cases) {
    Capture out;
    WriteInt(out.sink(), c.value, c.flags, c.sign, c.width, c.decimals);
    // The braces widen the 8-bit fields to int, because a stream would print them as characters.
    EXPECT_EQ(out.text, c.expected)
        << c.value << " flags " << int{c.flags} << " sign " << int{c.sign} << " width "
        << int{c.width} << " decimals " << int{c.decimals};
  }
}

// Extra zeros go behind a point that the value itself does not have: 5 with two of them reads
// 5.00.
TEST(WriteIntTest, ExtraZerosAndLongestTextsStayInTheBuffer) {
  NumberFormat format;
  format.value = 5;
  format.extra_zeros = 2;
  Capture out;
  WriteNumber(out.sink(), format);
  EXPECT_EQ(out.text, "5.00");

  // Grouped, 24 appended zeros and as many extra zeros as the field allows: the text is
  // cut at the conversion buffer, never written past it.
  format.value = std::numeric_limits<int64_t>::min();
  // The 19 digits, 24 appended zeros and 127 extra zeros come to 170 digits before a single
  // separator is counted, well over the 80 characters that are kept. The check of the first twelve
  // characters shows that the cut takes the tail and leaves the sign and leading digits.
  format.flags = 0x08;
  format.decimals = -24;
  format.extra_zeros = 127;
  Capture longest;
  WriteNumber(longest.sink(), format);
  EXPECT_EQ(longest.text.substr(0, 12), "-9,223,372,0");
  EXPECT_EQ(longest.text.size(), 81u);  // the sign and 80 characters
}

// The digit count is exact, not a minimum: 0x1A with 4 is filled to 001A, while 0x123 with 2 loses
// its high digit and gives 23. Letters come out in upper case.
TEST(WriteHexTest, Digits) {
  struct Case {
    uint64_t value;
    int digits;
    const char* expected;
  } cases[] = {
      {0x1A, 2, "1A"},  {0x1A, 4, "001A"},  {0xDEADBEEF, 8, "DEADBEEF"},
      {0x123, 2, "23"}, {0xabc, 4, "0ABC"}, {0, 2, "00"},
  };
  for (const Case& c : cases) {
    Capture out;
    WriteHex(out.sink(), c.value, c.digits);
    EXPECT_EQ(out.text, c.expected);
  }
}

// One significant digit fewer than asked for is shown: 123456789 with 7 becomes 1.23457E8, and pi
// with 15 stops after fourteen digits. The plain layout still holds for 0.001 and for the eight
// digits of 10000000, whereas 0.0001 and 123456789 move to an exponent. Rounding comes before that
// choice, so 99999999 turns into 1E8 and not into a nine-digit number. Infinities and NaN give
// four fill characters in place of digits.
TEST(WriteRealTest, AutomaticLayout) {
  struct Case {
    double value;
    int digits;
    const char* expected;
  } cases[] = {
      {1.5, 7, "1.5"},
      {123.456, 7, "123.456"},
      {0.001, 7, "0.001"},
      {0.0001, 7, "1E-4"},
      {123456789, 7, "1.23457E8"},
      {-2, 7, "-2"},
      {0, 7, "0"},
      {10000000, 7, "10000000"},
      {99999999, 7, "1E8"},  // rounding adds a digit
      {9.9999999, 7, "10"},
      {0.00012345, 7, "1.2345E-4"},
      {-0.5, 7, "-0.5"},
      {3.14159265358979, 15, "3.1415926535898"},
      {0.1, 15, "0.1"},
      {12345678, 15, "12345678"},
      {123456789, 15, "1.23456789E8"},
      {1e-300, 15, "1E-300"},
      {2.5, 0, "2.5"},  // below 2 means 15
      {std::numeric_limits<double>::infinity(), 7, "++++"},
      {-std::numeric_limits<double>::infinity(), 7, "----"},
      {std::numeric_limits<double>::quiet_NaN(), 7, "0000"},
  };
  for (const Case& c : cases) {
    Capture out;
    WriteReal(out.sink(), c.value, c.digits);
    EXPECT_EQ(out.text, c.expected) << c.value << " d=" << c.digits;
  }
}

// A null text and an empty String add nothing, so the expected bytes run straight from abcd into
// the binary part. Big-endian means the high byte goes first: 0x0102 is written as 01, then 02.
TEST(SinkWriterTest, TextStringsAndBigEndian) {
  Capture out;
  WriteText(out.sink(), "ab");
  WriteText(out.sink(), nullptr);
  WriteString(out.sink(), String("cd"));
  WriteString(out.sink(), String());
  WriteBigEndian16(out.sink(), 0x0102);
  WriteBigEndian32(out.sink(), 0xA0B0C0D0u);
  EXPECT_EQ(out.text, std::string("abcd\x01\x02\xA0\xB0\xC0\xD0", 10));

  // String, memory and file sinks.
  String built;
  // The sink appends directly to built, so each write below sees the result of the one before.
  TextSink sink = StringSink(&built);
  WriteText(sink, "n=");
  WriteInt(sink, 42);
  // The source grows while it is being read. The copy has to stop after the four characters
  // present at the start, which gives n=42n=42 and not a text without end.
  WriteString(sink, built);  // a string written into itself
  EXPECT_EQ(built.str(), "n=42n=42");

  char memory[16];
  // The filler makes a stray write visible: memory[3] must still be '#' after three characters,
  // which proves that the plain memory sink adds no terminator.
  std::memset(memory, '#', sizeof memory);
  char* cursor = memory;
  WriteText(MemorySink(&cursor), "xyz");
  EXPECT_EQ(cursor, memory + 3);
  EXPECT_EQ(memory[3], '#');
  cursor = memory;
  // The buffer still holds xyz from the first write, so it can only compare equal to xy if this
  // sink put a zero over the z.
  WriteText(MemorySinkZ(&cursor), "xy");
  EXPECT_STREQ(memory, "xy");
}

// --- Readers ----------------------------------------------------------------------------

TEST(NumberReaderTest, Decimal) {
  // The character that ends a number is consumed with it, even when no digit was found: abc gives
  // 0 and leaves bc. A blank after the sign also ends the number, so "- 5" is 0 with the 5 left
  // over. The long number is 2 to the 64th plus 1 and therefore wraps to 1.
  struct Case {
    const char* text;
    int64_t expected;
    const char* rest;  // what is left once the ending character was consumed
  } cases[] = {
      {"  -42x", -42, ""}, {"abc", 0, "bc"}, {"\t7,8", 7, "8"},
      {"123", 123, ""},    {"- 5", 0, "5"},  {"18446744073709551617", 1, ""},  // overflow wraps
  };
  for (const Case& c : cases) {
    // The source advances this very pointer, so afterwards it marks where reading stopped.
    const char* cursor = c.text;
    TextSource source = TextSourceOver(&cursor);
    EXPECT_EQ(ReadDecimal(source), c.expected) << c.text;
    EXPECT_STREQ(cursor, c.rest) << c.text;
  }
}

TEST(NumberReaderTest, Hex) {
  // A byte limit allows two digits per byte and 0 sets no limit. When the limit ends the number,
  // the next character stays unread: 1234 with one byte gives 0x12 and leaves 34. A 0x prefix does
  // not count towards the limit. When another character ends the number, as the minus in abCD-, it
  // is consumed.
  struct Case {
    const char* text;
    int maxBytes;
    uint64_t expected;
    const char* rest;
  } cases[] = {
      {"$1F", 0, 31, ""},
      {"0x1F", 0, 31, ""},
      {"1234", 1, 0x12, "34"},
      {"0123", 1, 0x01, "23"},  // a leading 0 without x counts as a digit
      {"0x1234", 1, 0x12, "34"},
      {" \tabCD-", 0, 0xABCD, ""},
      {"0", 0, 0, ""},
      {"0 ", 0, 0, ""},
      {"g", 0, 0, ""},
      {"123456789", 4, 0x12345678, "9"},
      {"FFFFFFFFFFFFFFFF", 0, 0xFFFFFFFFFFFFFFFFull, ""},
  };
  for (const Case& c : cases) {
    const char* cursor = c.text;
    TextSource source = TextSourceOver(&cursor);
    EXPECT_EQ(ReadHex(source, c.maxBytes), c.expected) << c.text;
    EXPECT_STREQ(cursor, c.rest) << c.text;
  }
}

// Only a point separates the fraction, so 1,5 ends at the comma and reads as 1. Exponents beyond
// the range of a double give infinity or 0 and not an error.
TEST(NumberReaderTest, Real) {
  struct Case {
    const char* text;
    double expected;
  } cases[] = {
      {"1.5E3", 1500}, {"1,5", 1}, {"  -0.25", -0.25},  {"2e-2", 0.02}, {"12.5x", 12.5},
      {"abc", 0},      {"7.", 7},  {"1e400", HUGE_VAL}, {"1e-400", 0},  {"3E0", 3},
  };
  for (const Case& c : cases) {
    // This comparison allows a difference of four units in the last place, so a rounding step in
    // the scaling by ten does not fail a case.
    EXPECT_DOUBLE_EQ(ReadReal(c.text), c.expected) << c.text;
  }
  // A huge exponent ends as soon as the value can change no more.
  EXPECT_EQ(ReadReal("1e9223372036854775807"), HUGE_VAL);
}

// The first read takes the blank, both digits and the blank that ends them, hence position 4. At
// the end of the string Get returns 0 and does not move, so the position stays at the length, 6.
TEST(NumberReaderTest, StringSourceAndBigEndian) {
  String text(" 12 34");
  TextSource source = StringSource(text.handle());
  EXPECT_EQ(ReadDecimal(source), 12);
  EXPECT_EQ(source.position, 4);
  EXPECT_EQ(ReadDecimal(source), 34);
  EXPECT_EQ(source.Get(), 0) << "0 at the end";
  EXPECT_EQ(source.position, 6);

  // The length is given because the bytes contain zeros, at which a plain literal would end. The
  // first four bytes are -2 as a signed 32-bit number and the other eight are the IEEE double 1.5.
  String bytes(std::string_view("\xFF\xFF\xFF\xFE\x3F\xF8\0\0\0\0\0\0", 12));
  TextSource binary = StringSource(bytes.handle());
  EXPECT_EQ(ReadBigEndian32(binary), -2);
  EXPECT_EQ(ReadBigEndianReal(binary), 1.5);
}

// --- Console writer ------------------------------------------------------------------------

class ConsoleWriterTest : public OutputTest {};

// A line end is remembered and only written when more text follows. A CR, an LF or the pair counts
// as one line end and comes out as CR LF, while a repeated character starts another: in a\r\r\nb
// the LF joins the second CR, which makes two.
TEST_F(ConsoleWriterTest, LineEndsAreDeferred) {
  struct Case {
    const char* text;
    const char* shown;
  } cases[] = {
      {"abc\r\n", "abc"},         {"abc\r\ndef\r\n", "abc\r\ndef"},
      {"\r\n\r\nx", "\r\n\r\nx"},  // one empty line
      {"a\rb", "a\r\nb"},         {"a\nb", "a\r\nb"},
      {"a\n\nb", "a\r\n\r\nb"},   {"a\r\r\nb", "a\r\n\r\nb"},
  };
  for (const Case& c : cases) {
    console.out.clear();
    // Without this reset the line end held back by one case would appear in front of the text of
    // the next.
    ConsoleLine = ConsoleLineState{};
    WriteText(ConsoleSink(), c.text);
    EXPECT_EQ(console.out, c.shown) << "'" << c.text << "'";
  }
}

TEST_F(ConsoleWriterTest, TheNextMessageStartsOnANewLine) {
  // The two writes use separate sinks, so the held-back line end has to live in ConsoleLine and
  // not in the sink.
  WriteText(ConsoleSink(), "abc\r\n");
  EXPECT_EQ(console.out, "abc");
  WriteText(ConsoleSink(), "def");
  EXPECT_EQ(console.out, "abc\r\ndef");
}

// A mark leaves its line open, so further marks join it and other text first gets a line end. If
// that text brings its own line end, the two count as one.
TEST_F(ConsoleWriterTest, MarksEndTheirLineBeforeTheNextTextAndAtTheEnd) {
  struct Case {
    const char* what;
    // The lambdas capture nothing and so convert to a plain function pointer; they work on the
    // global console state alone.
    void (*write)();
    const char* shown;
  } cases[] = {
      {"marks then a line",
       [] {
         WriteText(ConsoleSink(), "Reading file");
         WriteConsoleMark("!");
         WriteConsoleMark("!");
         WriteText(ConsoleSink(), "-- done\r\n");
         FinishConsoleLine();
       },
       "Reading file!!\r\n-- done\r\n"},
      {"marks at the end", [] { WriteConsoleMark("!"); FinishConsoleLine(); }, "!\r\n"},
      {"marks then a line end of the program's own: one line end only",
       [] {
         WriteConsoleMark("!");
         WriteText(ConsoleSink(), "\r\nnext\r\n");
         FinishConsoleLine();
       },
       "!\r\nnext\r\n"},
      {"a held-back line end at the end",
       [] {
         WriteText(ConsoleSink(), "-- nothing to do\r\n");
         // The first call writes the held-back line end, the second finds nothing pending and must
         // add nothing.
         FinishConsoleLine();
         FinishConsoleLine();
       },
       "-- nothing to do\r\n"},
      {"nothing pending", [] { FinishConsoleLine(); }, ""},
  };
  for (const Case& c : cases) {
    console.out.clear();
    ConsoleLine = ConsoleLineState{};
    c.write();
    EXPECT_EQ(console.out, c.shown) << c.what;
  }
}

TEST_F(ConsoleWriterTest, AKeyEchoStaysOnThePromptLine) {
  platform::ScriptedConsole keys("y");
  platform::SetConsole(&keys);
  WriteText(ConsoleSink(), "done\r\n");
  WriteText(ConsoleSink(), "Continue? (y/n)");
  EXPECT_EQ(ReadConsoleKey(), 'y');
  // The echoed y left the cursor on the prompt line. This line end closes that line, and the text
  // after it clears AtInput again.
  WriteText(ConsoleSink(), "\r\nNext\r\n");
  EXPECT_EQ(keys.out, "done\r\nContinue? (y/n)y\r\nNext");
  EXPECT_FALSE(ConsoleLine.AtInput);

  // A pending line end is flushed before the key is read.
  keys.out.clear();
  ConsoleLine = ConsoleLineState{};
  WriteText(ConsoleSink(), "Press Enter\r\n");
  // The one scripted key is already used up, so the checks below look at the output and the line
  // state and not at the key.
  ReadConsoleKey();
  EXPECT_EQ(keys.out, "Press Enter\r\n");
  EXPECT_TRUE(ConsoleLine.AtInput);
  EXPECT_FALSE(ConsoleLine.PendingCR || ConsoleLine.PendingLF);
}

// Unlike the plain console, this sink writes a line end at once and puts the stamp for the next
// line right behind it. 7481 ms gives 07.481. In the second text the lone LF adds nothing and the
// CR ends the line, hence ab on one line.
TEST_F(ConsoleWriterTest, StampedConsoleStampsEachLine) {
  clock.Advance(7481);
  WriteText(StampedConsoleSink(), "\r\nCannot open file: x\r\n");
  EXPECT_EQ(console.out, "\r\n07.481: Cannot open file: x\r\n07.481: ");
  console.out.clear();
  clock.Advance(100000);  // the stamp runs modulo 100 seconds
  WriteText(StampedConsoleSink(), "a\nb\r");
  EXPECT_EQ(console.out, "ab\r\n07.481: ");
  EXPECT_EQ(ConsoleLine.PendingCR, false) << "the stamped console has a state of its own";
}

// --- Standard sinks and the log writer -------------------------------------------------------

class LogWriterTest : public OutputTest {
 protected:
  // The base SetUp comes first because it replaces RunLog as a whole and would drop the file
  // opened here. The process id in the name keeps test processes that run side by side off each
  // other's log.
  void SetUp() override {
    OutputTest::SetUp();
    path = (fs::temp_directory_path() / ("quillsub_log_" + std::to_string(::getpid()))).string();
    RunLog.file = CreateBufferedFile(path.c_str());
    ASSERT_NE(RunLog.file, nullptr);
    RunLog.open = true;
    RunLog.start_tick = clock.TickCount();
  }
  // The file is closed before the base TearDown clears RunLog, which would lose the handle.
  void TearDown() override {
    CloseBufferedFile(RunLog.file);
    fs::remove(path);
    OutputTest::TearDown();
  }
  // Closing the file brings the buffered text to disk. Creating it again empties it, so each call
  // returns just what was logged since the call before.
  std::string Log() {
    CloseBufferedFile(RunLog.file);
    std::ifstream in(path, std::ios::binary);
    std::string text{std::istreambuf_iterator<char>(in), {}};
    RunLog.file = CreateBufferedFile(path.c_str());
    return text;
  }
  std::string path;
};

// A stamp is written together with the line end before it and so carries the time at which the
// previous line ended: de is written at 456 ms but stands behind 000123. The first line has no
// stamp for the same reason. Stamps count from start_tick, so the first 5000 ms do not show, and
// the lone LF in d\ne is dropped.
TEST_F(LogWriterTest, LinesEndInCrLfAndAreStampedWithMilliseconds) {
  clock.Advance(5000);
  RunLog.start_tick = clock.TickCount();
  clock.Advance(123);
  WriteText(LogSink(), "abc\r\n");
  clock.Advance(333);
  WriteText(LogSink(), "d\ne\r\n");
  clock.Advance(1234567 - 456);
  WriteText(LogSink(), "late\r\n");
  EXPECT_EQ(Log(), "abc\r\n000123: de\r\n000456: late\r\n1234567: ");
  EXPECT_EQ(console.out, "") << "the log sink never reaches the console";

  RunLog.open = false;
  WriteText(LogSink(), "closed\r\n");
  EXPECT_EQ(Log(), "");
}

TEST_F(LogWriterTest, StandardSinksFollowTheRunSettings) {
  // OutputGates keeps pointers to these locals, so the assignments in the loop change the routing
  // at once, without installing the gates again.
  bool silence = false, debug = false, detail = false;
  OutputGates = SinkGates{&silence, &debug, &detail};
  using SinkFn = TextSink (*)();
  // Silence only keeps extra information off the console, not out of the log. The debug and detail
  // gates are independent: debug alone does not bring detail text to the console.
  struct Case {
    SinkFn sink;
    bool silence, debug, detail;
    bool console;
    bool log;
  } cases[] = {
      {ConsoleSink, true, false, false, true, false},
      {InfoSink, true, false, false, true, true},
      {ExtraInfoSink, false, false, false, true, true},
      {ExtraInfoSink, true, false, false, false, true},
      {DebugSink, false, false, false, false, true},
      {DebugSink, false, true, false, true, true},
      {DetailSink, false, true, false, false, true},
      {DetailSink, false, false, true, true, true},
      {LogSink, false, true, true, false, true},
  };
  int i = 0;
  for (const Case& c : cases) {
    silence = c.silence;
    debug = c.debug;
    detail = c.detail;
    console.out.clear();
    ConsoleLine = ConsoleLineState{};
    WriteText(c.sink(), "msg");
    EXPECT_EQ(console.out == "msg", c.console) << "case " << i;
    // Log() also empties the file, so it has to run for each case, including those that expect
    // nothing in the log.
    EXPECT_EQ(Log() == "msg", c.log) << "case " << i;
    ++i;
  }
  // Null gates read as false.
  OutputGates = SinkGates{};
  console.out.clear();
  WriteText(ExtraInfoSink(), "x");
  // The x on the console shows that a null silence gate does not silence, the absent y that a null
  // debug gate does not enable.
  WriteText(DebugSink(), "y");
  EXPECT_EQ(console.out, "x");
}

TEST_F(LogWriterTest, CommErrorsAreReportedOnlyWhileTheCounterIsRaised) {
  bool debug = false;
  OutputGates.debug_on = &debug;
  CommErrorReporter = StandardCommErrorReporter;
  // SetUp left the counter at 0, so this report is dropped although a reporter is installed.
  ReportCommError("Comm port framing error");
  EXPECT_EQ(Log(), "");

  ErrorReportCounter = 1;
  ReportCommError("Comm port framing error");
  EXPECT_EQ(console.out, "");
  EXPECT_EQ(Log(), "Comm port framing error\r\n000000: ");

  debug = true;
  // With debug on the report reaches the console too. Its line end is held back there, while the
  // log gets line end and stamp at once; the stamp is zero because the clock has not moved.
  ReportCommError("Comm port overrun");
  EXPECT_EQ(console.out, "Comm port overrun");
  ErrorReportCounter = 0;
  // The fixture does not reset this pointer, so the test clears it itself. The report that follows
  // must be harmless with no reporter set.
  CommErrorReporter = nullptr;
  ReportCommError("dropped");
  EXPECT_EQ(Log(), "Comm port overrun\r\n000000: ");
}

// --- Microsecond clock ----------------------------------------------------------------------

// A counter with a frequency that does not divide a million.
class SlowCounter : public platform::VirtualClock {
 public:
  // At three counts a second one count lasts 333333 and a third microseconds, so a remainder is
  // left at each step; the test raises counts by hand.
  uint64_t PerformanceCounter() override { return counts; }
  uint64_t PerformanceFrequency() override { return 3; }
  uint64_t counts = 0;
};

TEST_F(ConsoleWriterTest, MicroClockCarriesRemaindersAndWraps) {
  clock.AdvanceMicroseconds(1500);
  EXPECT_EQ(MicroClock(), 1500u);
  // This brings the total to 1843199990, ten short of the point where the wrapped clock returns to
  // 0. The next 25 therefore read as 15 there, while MicroClock simply goes on to 1843200015.
  clock.AdvanceMicroseconds(1843200000u - 1500 - 10);
  EXPECT_EQ(WrappedMicroClock(), 1843199990u);
  clock.AdvanceMicroseconds(25);
  EXPECT_EQ(WrappedMicroClock(), 15u);
  EXPECT_EQ(MicroClock(), 1843200015u);
  clock.AdvanceMicroseconds((uint64_t{1} << 32) - 1843200015u + 7);
  EXPECT_EQ(MicroClock(), 7u) << "the 32-bit total wraps";

  SlowCounter slow;
  platform::SetClock(&slow);
  // Starting again takes the new counter as the base and sets the total back to 0; otherwise the 7
  // from above would be part of the readings.
  StartMicroClock();
  uint32_t readings[3];
  for (uint32_t& r : readings) {
    ++slow.counts;
    r = MicroClock();
  }
  EXPECT_EQ(readings[0], 333333u);
  EXPECT_EQ(readings[1], 666666u);
  // Without the carried remainder three steps of 333333 would end at 999999.
  EXPECT_EQ(readings[2], 1000000u) << "the remainder is carried";
  // slow is destroyed when the test body ends, so the fixture's clock goes back in before that.
  platform::SetClock(&clock);
}

}  // namespace

}  // namespace firmcaster
