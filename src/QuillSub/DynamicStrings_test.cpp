#include "QuillSub/DynamicStrings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "QuillSub/testing/FatalTesting.h"
#include "QuillSub/QuillSubPC.h"
#include "QuillSub/testing/QuillSubTesting.h"

namespace firmcaster {

namespace {

using quillsub_testing::OutputTest;

// The alias below keeps this fixture but gives the process-ending tests a suite name ending in
// DeathTest, which GoogleTest runs ahead of the other suites.
class DynamicStringsTest : public OutputTest {};
using DynamicStringsDeathTest = DynamicStringsTest;

TEST_F(DynamicStringsTest, CopiesShareOneBlockAndReleaseIt) {
  const uint32_t live = LiveStringBlocks();
  {
    // The inner scope makes the destructor of a run before the final count, which must come back
    // to the starting value.
    String a("hello");
    ASSERT_TRUE(IsBlockHandle(a.handle()));
    EXPECT_EQ(LiveStringBlocks(), live + 1);
    {
      String b = a;
      String c;
      c = b;
      EXPECT_EQ(b.handle(), a.handle());
      EXPECT_EQ(c.handle(), a.handle());
      // One reference each for a, b and c; leaving the inner scope takes back two of them.
      EXPECT_EQ(ReferenceCount(a.handle()), 3);
      EXPECT_EQ(LiveStringBlocks(), live + 1);
    }
    EXPECT_EQ(ReferenceCount(a.handle()), 1);
    EXPECT_EQ(a.str(), "hello");
  }
  EXPECT_EQ(LiveStringBlocks(), live);
}

TEST_F(DynamicStringsTest, AssigningTheHeldHandleChangesNoCount) {
  StringHandle a = NewString("abc", 3);
  StringHandle v = 0;
  AssignString(v, a);
  EXPECT_EQ(ReferenceCount(a), 2);
  // The variable already holds this handle, so the call must leave the count at 2. Releasing and
  // sharing again would be risky for a sole holder, whose block would be freed before it could be
  // shared.
  AssignString(v, a);
  EXPECT_EQ(ReferenceCount(a), 2);
  ReleaseString(v);
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(ReferenceCount(a), 1);
  ReleaseString(a);
}

TEST_F(DynamicStringsTest, ChangingOneSharerCopiesTheBlock) {
  String a("shared");
  String b = a;
  const StringHandle block = a.handle();
  ASSERT_EQ(ReferenceCount(block), 2);

  // The block has two holders here, so the append has to move b to a block of its own. That gives
  // up b's reference and leaves a as the only holder, with its handle unchanged.
  b += '!';
  EXPECT_NE(b.handle(), block);
  EXPECT_EQ(a.handle(), block);
  EXPECT_EQ(ReferenceCount(block), 1);
  EXPECT_EQ(a.str(), "shared");
  EXPECT_EQ(b.str(), "shared!");

  String c = a;
  c.Put(0, 'S');
  EXPECT_EQ(a.str(), "shared");
  EXPECT_EQ(c.str(), "Shared");
  EXPECT_EQ(ReferenceCount(block), 1);

  String d = a;
  // Characters 0 to 2 ("sha") give way to "X" and the tail "red" is kept, so the result is shorter
  // than the shared original.
  d.Replace(0, 3, String("X"));
  EXPECT_EQ(a.str(), "shared");
  EXPECT_EQ(d.str(), "Xred");
  EXPECT_EQ(ReferenceCount(block), 1);
}

TEST_F(DynamicStringsTest, ConstantTextsAreTableIndicesThatCostNothing) {
  // The array is static because a constant handle refers to the text itself and does not copy it.
  static const char kLiteral[] = "a literal text";
  const uint32_t live = LiveStringBlocks();
  const StringHandle h = ConstantText(kLiteral);
  EXPECT_NE(h, 0u);
  EXPECT_FALSE(IsBlockHandle(h));
  EXPECT_EQ(ConstantText(kLiteral), h) << "the same literal must give the same handle";
  EXPECT_EQ(ConstantText(""), 0u);
  // Both sides are character pointers, so this compares addresses and proves that the text was not
  // copied; the EXPECT_STREQ checks below compare contents.
  EXPECT_EQ(StringData(h), kLiteral);
  EXPECT_EQ(StringLength(h), 14);
  EXPECT_EQ(ReferenceCount(h), 0);
  EXPECT_EQ(LiveStringBlocks(), live);

  // Releasing a constant or 0 does nothing to the heap.
  StringHandle v = h;
  ReleaseString(v);
  EXPECT_EQ(v, 0u);
  ReleaseString(v);
  EXPECT_EQ(LiveStringBlocks(), live);

  // Assigning a constant handle copies it; assigning the constant itself does not.
  AssignConstant(v, kLiteral);
  EXPECT_EQ(v, h);
  StringHandle w = 0;
  AssignString(w, h);
  EXPECT_TRUE(IsBlockHandle(w));
  EXPECT_STREQ(StringData(w), kLiteral);
  EXPECT_EQ(LiveStringBlocks(), live + 1);

  // Writing to a constant makes a private block.
  char* data = MakeStringWritable(v);
  // The call replaces the handle in v as well as returning the characters, so the constant handle
  // saved in h no longer equals v.
  EXPECT_TRUE(IsBlockHandle(v));
  data[0] = 'A';
  EXPECT_STREQ(StringData(v), "A literal text");
  EXPECT_STREQ(kLiteral, "a literal text");
  ReleaseString(v);
  ReleaseString(w);
  EXPECT_EQ(LiveStringBlocks(), live);
}

TEST_F(DynamicStringsTest, AppendingReallocatesOnlyEvery32Characters) {
  String s;
  s += 'a';
  ASSERT_EQ(BlockCapacity(s.handle()), 32);
  const char* area = s.c_str();
  const StringHandle h = s.handle();
  // One character is already there and the loop adds 30 more, making 31. With the terminating zero
  // that fills the 32 bytes exactly.
  for (int i = 1; i < 31; ++i) s += static_cast<char>('a' + i % 26);
  EXPECT_EQ(s.length(), 31);
  EXPECT_EQ(s.c_str(), area) << "31 characters fit the first 32-byte area";
  EXPECT_EQ(BlockCapacity(s.handle()), 32);

  // 32 characters and the zero need 33 bytes, which rounds up to 64. The data area moves but the
  // handle stays, so a pointer from c_str() must not be kept across an append.
  s += '!';
  EXPECT_EQ(s.length(), 32);
  EXPECT_EQ(BlockCapacity(s.handle()), 64);
  EXPECT_NE(s.c_str(), area) << "the 32nd character moves to a 64-byte area";
  EXPECT_EQ(s.handle(), h) << "a private block keeps its handle";
  EXPECT_EQ(s[31], '!');
  EXPECT_EQ(s.c_str()[32], '\0');
  EXPECT_EQ(s.Sub(0, 5).str(), "abcde");
}

TEST_F(DynamicStringsTest, ReplaceRangeEditsHeadAndTail) {
  // Each row replaces count characters at start. In the first row "hello" is kept, the one space
  // is dropped, ", " goes in and "world" follows. In the row with count 99 only the two characters
  // after "a" exist, so both are replaced.
  struct Case {
    const char* text;
    int start, count;
    const char* with;
    const char* expected;
  } cases[] = {
      {"hello world", 5, 1, ", ", "hello, world"},  // replace
      {"hello world", 5, 6, "", "hello"},           // delete the tail
      {"abc", 0, 0, "xy", "xyabc"},                 // insert at the front
      {"abc", 3, 0, "d", "abcd"},                   // append
      {"abc", 1, 99, "Z", "aZ"},                    // count clamped to the string
      {"abc", 10, 0, "!", "abc!"},                  // start clamped to the end
      {"", 0, 0, "new", "new"},
  };
  for (const Case& c : cases) {
    String s(c.text);
    s.Replace(c.start, c.count, String(c.with));
    EXPECT_EQ(s.str(), c.expected) << c.text << " @" << c.start;
    // The zero after the last character must be in place after each edit, because c_str() users
    // depend on it.
    EXPECT_EQ(s.c_str()[s.length()], '\0');
  }
  // Edits on a constant build a block and leave the literal alone.
  String k = String::Constant("constant");
  k.Replace(0, 1, String("K"));
  EXPECT_TRUE(IsBlockHandle(k.handle()));
  EXPECT_EQ(k.str(), "Konstant");

  // Growing across capacity classes keeps head and tail.
  String big(std::string(40, 'x'));
  // 40 + 30 characters and the zero need 71 bytes, which rounds up to 96, the next multiple of 32.
  big.Replace(20, 0, String(std::string(30, 'y')));
  EXPECT_EQ(big.str(), std::string(20, 'x') + std::string(30, 'y') + std::string(20, 'x'));
  EXPECT_EQ(BlockCapacity(big.handle()), 96);
  // Removing 60 of the 70 characters leaves 10, and the capacity drops back to 32: an edit can
  // shrink the data area as well as grow it.
  big.Replace(0, 60, String());
  EXPECT_EQ(big.str(), std::string(10, 'x'));
  EXPECT_EQ(BlockCapacity(big.handle()), 32);

  // A string appended to itself.
  String self("ab");
  self += self;
  // The argument points into the block being extended. After the first append self is "abab", so
  // the text added is "bab", and it has to be read before the block is changed or moved.
  self += self.c_str() + 1;
  EXPECT_EQ(self.str(), "ababbab");
}

TEST_F(DynamicStringsTest, SubstringConcatenateAndUpperCase) {
  String s("Hello, World");
  EXPECT_EQ(s.Sub(7, 5).str(), "World");
  EXPECT_EQ(s.Sub(7, 100).str(), "World");
  // A negative start becomes 0 without shortening the count, so two characters still come back.
  EXPECT_EQ(s.Sub(-3, 2).str(), "He");
  EXPECT_EQ(s.Sub(50, 2).length(), 0);
  EXPECT_EQ((s + String::Constant("!") + String()).str(), "Hello, World!");
  // Only a to z change. The braces, which follow z in ASCII, and the byte 0xE9 must pass through
  // untouched.
  EXPECT_EQ(String("abc-xyz{}\xe9").Upper().str(), "ABC-XYZ{}\xe9");
  EXPECT_EQ(String().Upper().length(), 0);
}

TEST_F(DynamicStringsTest, CompareOrdersBytesAsUnsigned) {
  struct Case {
    StringHandle a, b;
    int expected;
  };
  // The table below stores bare handles, which add no reference, so these variables must stay
  // alive until the loop has finished. The byte 0x80 must sort above "a" (128 against 97); as a
  // signed char it would be -128 and sort below.
  String abc("abc"), abd("abd"), ab("ab"), high("\x80"), low("a"), emptyBlock(std::string("x"));
  emptyBlock.Replace(0, 1, String());  // an empty block, not the handle 0
  const Case cases[] = {
      {abc.handle(), abd.handle(), -1},
      {abd.handle(), abc.handle(), 1},
      {ab.handle(), abc.handle(), -1},
      {abc.handle(), ab.handle(), 1},
      {abc.handle(), ConstantText("abc"), 0},
      {0, ConstantText(""), 0},
      {0, emptyBlock.handle(), 0},
      {high.handle(), low.handle(), 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareStrings(c.a, c.b), c.expected)
        << "'" << StringData(c.a) << "' vs '" << StringData(c.b) << "'";
  }
  EXPECT_TRUE(String() == emptyBlock);
  EXPECT_TRUE(ab < abc);
}

TEST_F(DynamicStringsTest, StringsKeepEmbeddedZeros) {
  // The explicit length is needed because a plain character pointer gives no way to see past the
  // first zero.
  String s(std::string_view("a\0b", 3));
  EXPECT_EQ(s.length(), 3);
  s += '\0';
  EXPECT_EQ(s.length(), 4);
  EXPECT_EQ(s.str(), std::string("a\0b\0", 4));
}

TEST_F(DynamicStringsTest, TableGrowsPastAMillionLiveBlocks) {
  CreateStringHeap();
  const uint32_t entries = StringHeapEntryCount();
  ASSERT_GE(entries, 1000000u);
  std::vector<StringHandle> blocks;
  // Room for every free entry plus the one block that forces the growth.
  blocks.reserve(entries - LiveStringBlocks() + 1);
  while (LiveStringBlocks() < entries) blocks.push_back(NewString("x", 1));
  EXPECT_EQ(StringHeapEntryCount(), entries) << "the table is full, not yet grown";

  blocks.push_back(NewString("past", 4));
  // The table grows by a fixed million entries, and only when a block is requested while no entry
  // is free.
  EXPECT_EQ(StringHeapEntryCount(), entries + 1000000u);
  EXPECT_STREQ(StringData(blocks.back()), "past");
  EXPECT_STREQ(StringData(blocks.front()), "x") << "old blocks survive the move";

  const uint32_t live = LiveStringBlocks();
  // The loop variable is a reference, so the handles in the vector become 0 and cannot be released
  // twice.
  for (StringHandle& h : blocks) ReleaseString(h);
  EXPECT_EQ(LiveStringBlocks(), live - blocks.size());
  // Freed entries are reused before the table grows again.
  StringHandle again = NewString("again", 5);
  EXPECT_EQ(StringHeapEntryCount(), entries + 1000000u);
  ReleaseString(again);
}

// --- Fatal reports ------------------------------------------------------------------------
// The reports end the run through the fatal handler; here it throws, so each case checks
// what was printed and that the heap is still usable afterwards.

using fatal_testing::FatalExitCode;

TEST_F(DynamicStringsTest, PutCharacterOutsideTheStringIsFatal) {
  String s("abc");
  EXPECT_EQ(FatalExitCode([&] { s.Put(-1, 'x'); }), 1);
  EXPECT_NE(console.out.find("_PutStringElement: Index out of range:DynamicStrings:"),
            std::string::npos)
      << console.out;
  // Without clearing, the next search could match the report of the first call.
  console.out.clear();
  // Index 3 is the position of the terminating zero; the valid range for "abc" is 0 to 2.
  EXPECT_EQ(FatalExitCode([&] { s.Put(3, 'x'); }), 1);
  EXPECT_NE(console.out.find("_PutStringElement: Index out of range:DynamicStrings"),
            std::string::npos);
  s.Put(2, 'C');
  EXPECT_EQ(s.str(), "abC");
}

TEST_F(DynamicStringsTest, UsingAFreedHandleIsFatal) {
  StringHandle h = NewString("gone", 4);
  // ReleaseString sets its variable to 0, so a plain copy of the value is needed to keep a handle
  // to the freed entry.
  StringHandle stale = h;
  ReleaseString(h);
  EXPECT_EQ(FatalExitCode([&] { AddReference(stale); }), 1);
  EXPECT_NE(console.out.find("string heap: refcount error:DynamicStrings"), std::string::npos);
  // A free entry's data is the link to the next free entry.
  console.out.clear();
  StringHandle again = stale;
  EXPECT_EQ(FatalExitCode([&] { ReleaseString(again); }), 1);
  EXPECT_NE(console.out.find("CORRUPT STRING HEAP (used block data is "), std::string::npos)
      << console.out;
  console.out.clear();
  // The largest index that fits in the low 24 bits, 16,777,215. It is reported as zero data,
  // unlike the freed entry above, whose data holds a link.
  StringHandle beyond = kBlockHandleTag | 0xFFFFFFu;
  EXPECT_EQ(FatalExitCode([&] { ReleaseString(beyond); }), 1);
  EXPECT_NE(console.out.find("CORRUPT STRING HEAP (used block data is zero)"),
            std::string::npos);
}

TEST_F(DynamicStringsTest, ReferenceCountOverflowIsFatal) {
  StringHandle h = NewString("popular", 7);
  // The count starts at 1, so 32,766 calls reach 32,767 and the next one is refused. The throw
  // leaves the loop long before 40,000.
  EXPECT_EQ(FatalExitCode([&] {
              for (int i = 0; i < 40000; ++i) AddReference(h);
            }),
            1);
  EXPECT_NE(console.out.find("string heap: refcount overflow:DynamicStrings"), std::string::npos);
  // The refused reference is not counted: the count stopped at its limit.
  EXPECT_EQ(ReferenceCount(h), 32767);
  // Copying the raw handle adds no reference, so each pass gives back one that AddReference
  // counted and clears only holder. After 32,766 passes one reference is left for h.
  for (int i = 1; i < 32767; ++i) {
    StringHandle holder = h;
    ReleaseString(holder);
  }
  EXPECT_EQ(ReferenceCount(h), 1);
  ReleaseString(h);
}

// A damaged block is found only after its last reference is gone, so the heap cannot be
// left in order afterwards: these stay death tests.
TEST_F(DynamicStringsDeathTest, OverwritingPastTheDataAreaIsFatalOnRelease) {
  // EXPECT_EXIT matches its pattern against the child's standard error, so the report has to be
  // sent there. The damage is done in the child and leaves this process's heap intact.
  UseStderrConsole();
  EXPECT_EXIT(
      {
        StringHandle h = NewString("abc", 3);
        char* data = MakeStringWritable(h);
        data[BlockCapacity(h)] = 'X';  // the guard byte after the 32-byte area
        ReleaseString(h);
      },
      ::testing::ExitedWithCode(1), "STRING HEAP WRITE OUT OF BOUNDS \\(OVER\\):DynamicStrings");
  // The byte just before the data area is guarded too, and damage there gets its own report.
  EXPECT_EXIT(
      {
        StringHandle h = NewString("abc", 3);
        MakeStringWritable(h)[-1] = 'X';
        ReleaseString(h);
      },
      ::testing::ExitedWithCode(1), "STRING HEAP WRITE OUT OF BOUNDS \\(UNDER\\):DynamicStrings");
}

// The process exit itself: a report reads a key and ends the process with exit code 1.
TEST_F(DynamicStringsDeathTest, AFatalReportEndsTheProcess) {
  // No throwing handler is installed here, so the report runs through to the real process exit.
  UseStderrConsole();
  String s("abc");
  EXPECT_EXIT(s.Put(-1, 'x'), ::testing::ExitedWithCode(1),
              "_PutStringElement: Index out of range:DynamicStrings:[0-9]+.*<key>");
}

}  // namespace

}  // namespace firmcaster
