/*
 * Checks the guarded heap, the buffered files and the path functions against exact bytes, texts
 * and file sizes. The heap tests look at the header through negative offsets from the user pointer
 * and run fatal reports inside the test process through FatalExitCode; one death test lets a child
 * process really end. The file tests work on real files in a temporary folder of their own, which
 * the fixture makes and removes around each test. The path tests need no fixture and compare
 * tables of names with their expected results.
 */
#include "QuillSub/QuillSubPC.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "QuillSub/testing/FatalTesting.h"
#include "QuillSub/testing/QuillSubTesting.h"
#include "platform/Platform.h"

namespace firmcaster {

namespace {

namespace fs = std::filesystem;
using quillsub_testing::OutputTest;

uint32_t Word(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

class GuardedHeapTest : public OutputTest {};
using GuardedHeapDeathTest = GuardedHeapTest;

TEST_F(GuardedHeapTest, BlockCarriesHeaderAndGuards) {
  // The count is compared with this starting value and not with 0, as other string blocks may be
  // alive in the process.
  const uint32_t live = LiveGuardedStringBlocks();
  auto* user = static_cast<unsigned char*>(GuardedAllocate("Test", 1, 5));
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(user) % 16, 0u) << "user bytes stay aligned";
  EXPECT_EQ(LiveGuardedStringBlocks(), live + 1);
  EXPECT_EQ(Word(user - 12), kStringBlockMagic);
  // The size word counts the 16 bytes of overhead: 12 of header, then the guard byte and three
  // zero bytes after the 5 user bytes, 21 in all.
  EXPECT_EQ(Word(user - 8), 5u + 16u);
  EXPECT_EQ(Word(user - 4), 0xFFFFFFFFu);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(user[i], 0) << "zeroed";
  EXPECT_EQ(user[5], 0xFF);
  // The three bytes joined with OR give 0 only when every one of them is 0.
  EXPECT_EQ(user[6] | user[7] | user[8], 0);
  GuardedFree("Test", 2, user);
  EXPECT_EQ(LiveGuardedStringBlocks(), live);

  auto* record = static_cast<unsigned char*>(GuardedAllocateRecord("Test", 3, 8));
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(Word(record - 12), kHeapBlockMagic);
  EXPECT_EQ(LiveGuardedStringBlocks(), live) << "records are not string blocks";
  GuardedFreeRecord("Test", 4, record);
}

TEST_F(GuardedHeapTest, LargeAllocationsWarnAtMostTenTimes) {
  // The rule with small blocks: the threshold is a parameter of the heap.
  const size_t previous = SetLargeBlockWarning(1000);
  // One round more than the limit, so the eleventh must print nothing. Each block is freed at
  // once, which keeps the live count low and the warning about many blocks out of the expected
  // text.
  for (int i = 0; i < 11; ++i) {
    void* p = GuardedAllocate("Big", 5, 1001);
    ASSERT_NE(p, nullptr);
    GuardedFree("Big", 6, p);
  }
  const std::string warning = "LARGE STRING ALLOCATION 1001 Big(5)\n";
  std::string expected;
  for (int i = 0; i < 10; ++i) expected += warning;
  EXPECT_EQ(console.out, expected);
  void* atThreshold = GuardedAllocate("Big", 7, 1000);
  GuardedFree("Big", 8, atThreshold);
  EXPECT_EQ(console.out, expected);
  // Puts the old threshold back before the check below, which reads it by setting the same value
  // again. Both calls also restart the count of warnings for later tests.
  SetLargeBlockWarning(previous);

  // The program's own threshold: a block of exactly 100,000,000 bytes is no warning.
  EXPECT_EQ(SetLargeBlockWarning(previous), 100000000u);
}

TEST_F(GuardedHeapTest, DamagedBlocksStopTheProgram) {
  using fatal_testing::FatalExitCode;
  // The damage offsets count from the user pointer of a 10-byte block: 10 is the over-run guard
  // byte, and -2 lies in the under-run guard word at -4 to -1. The two cases without damage free a
  // block as the other kind, so the magic does not match.
  struct Case {
    const char* expected;
    bool string_block;  // allocated as a string block (else as a record)
    bool free_as_string;
    int damage_at;      // offset of the damaged byte (0: none)
    int line;
  };
  const Case cases[] = {
      {"STRING HEAP WRITE OUT OF BOUNDS (OVER):Mod:77", true, true, 10, 77},
      {"STRING HEAP WRITE OUT OF BOUNDS (UNDER):Mod:78", true, true, -2, 78},
      {"INVALID STRING HEAP POINTER:Mod:79", false, true, 0, 79},
      {"HEAP WRITE OUT OF BOUNDS (OVER):Mod:80", false, false, 10, 80},
      {"INVALID HEAP POINTER:Mod:81", true, false, 0, 81},
  };
  for (const Case& c : cases) {
    console.out.clear();
    auto* p = static_cast<char*>(c.string_block ? GuardedAllocate("Mod", 1, 10)
                                                : GuardedAllocateRecord("Mod", 1, 10));
    const char saved = p[c.damage_at];
    // 0x11 differs from the 0xFF of both guards, so writing it is sure to be noticed.
    if (c.damage_at != 0) p[c.damage_at] = 0x11;
    // The report leaves GuardedFree or GuardedFreeRecord before the block is filled or released,
    // so p is still valid after this and can be mended.
    EXPECT_EQ(FatalExitCode([&] {
                if (c.free_as_string) {
                  GuardedFree("Mod", c.line, p);
                } else {
                  GuardedFreeRecord("Mod", c.line, p);
                }
              }),
              1)
        << c.expected;
    // The leading ": " is the end of the time stamp, so the message has to start right after it.
    EXPECT_NE(console.out.find(std::string(": ") + c.expected + "\r\n"), std::string::npos)
        << c.expected << " in " << console.out;
    // Mend the block and free it the right way, so the test leaves no leak behind.
    p[c.damage_at] = saved;
    // Goes by how the block was allocated, not by how the case tried to free it.
    if (c.string_block) {
      GuardedFree("Mod", 2, p);
    } else {
      GuardedFreeRecord("Mod", 2, p);
    }
  }
}

TEST_F(GuardedHeapTest, ReportsPrintStampedTextReadAKeyAndEndWithOne) {
  using fatal_testing::FatalExitCode;
  // Holds a single key. The first report uses it up, and its pattern ends in the "k"; the second
  // report finds none left, so its pattern allows only an optional line end there.
  platform::ScriptedConsole keys("k");
  platform::SetConsole(&keys);
  EXPECT_EQ(FatalExitCode([] { FatalRunTimeReport("Source", 42, "Something broke"); }), 1);
  EXPECT_TRUE(::testing::internal::RE::FullMatch(
      keys.out, "\r\n[0-9][0-9]\\.[0-9][0-9][0-9]: Something broke:Source:42\r\n[0-9.]+: k"))
      << keys.out;
  // FullMatch compares the whole output, so the first report has to be cleared away before the
  // next.
  keys.out.clear();
  EXPECT_EQ(FatalExitCode([] { RunTimeAssert("Source", 823); }), 1);
  EXPECT_TRUE(::testing::internal::RE::FullMatch(
      keys.out, "\r\n[0-9.]+: Assert Failed:Source:823\r\n[0-9.]+: \r?\n?"))
      << keys.out;
  EXPECT_EQ(FatalExitCode([] { FileErrorReport(ENOENT); }), 1);
  // This report goes to the error stream and carries no time stamp, unlike the two above.
  EXPECT_EQ(keys.err, "Fatal error: No such file or directory\r\n");
}

// The process exit itself: a report that is not caught ends the process with exit code 1.
TEST_F(GuardedHeapDeathTest, AReportEndsTheProcessWithOne) {
  // EXPECT_EXIT runs its statement in a child process and matches the pattern against the child's
  // standard error, so the console text has to arrive there.
  UseStderrConsole();
  EXPECT_EXIT(FatalRunTimeReport("Source", 42, "Something broke"), ::testing::ExitedWithCode(1),
              "\r\n[0-9][0-9]\\.[0-9][0-9][0-9]: Something broke:Source:42\r\n[0-9.]+: <key>");
  EXPECT_EXIT(FileErrorReport(ENOENT), ::testing::ExitedWithCode(1),
              "Fatal error: No such file or directory");
}

// --- Buffered files ---------------------------------------------------------------------

class BufferedFileTest : public OutputTest {
 protected:
  void SetUp() override {
    OutputTest::SetUp();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The test name and process id keep tests that run in parallel out of each other's folders.
    // Process ids are used again, so a folder left by an earlier run is removed first.
    folder = fs::temp_directory_path() /
             (std::string("quillsub_") + info->name() + "_" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
  }
  void TearDown() override {
    // Removing entries needs write permission on the folder, so the owner's rights are given back
    // first.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(folder);
    OutputTest::TearDown();
  }
  std::string Path(const char* name) const { return (folder / name).string(); }
  static std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path folder;
};

TEST_F(BufferedFileTest, AFullBufferIsWrittenOnceWhenItsLastCharacterIsStored) {
  const std::string path = Path("out.bin");
  BufferedFile* file = CreateBufferedFile(path.c_str());
  ASSERT_NE(file, nullptr);
  // Stores 32767 characters, one short of a full buffer, so nothing may have reached the disk yet.
  // The 'z' below is the character that fills it.
  for (size_t i = 0; i + 1 < kFileBufferSize; ++i) FilePutChar(file, static_cast<char>(i));
  EXPECT_EQ(FileBufferWrites(file), 0);
  EXPECT_EQ(fs::file_size(path), 0u);
  FilePutChar(file, 'z');
  EXPECT_EQ(FileBufferWrites(file), 1);
  EXPECT_EQ(fs::file_size(path), kFileBufferSize);
  CloseBufferedFile(file);
  EXPECT_EQ(fs::file_size(path), kFileBufferSize) << "closing writes nothing more";

  // One character more is written at close.
  file = CreateBufferedFile(path.c_str());
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(fs::file_size(path), 0u) << "created files are truncated";
  // The <= makes this 32769 characters: the first 32768 go out in one write and a single one is
  // left for the close.
  for (size_t i = 0; i <= kFileBufferSize; ++i) FilePutChar(file, 'a');
  // The count has to be read before the close, which frees the record.
  EXPECT_EQ(FileBufferWrites(file), 1);
  CloseBufferedFile(file);
  EXPECT_EQ(fs::file_size(path), kFileBufferSize + 1);
}

TEST_F(BufferedFileTest, ReadingReturnsEveryByteThenSetsTheEndFlag) {
  std::string data;
  // The low byte of i * 7 repeats every 256 bytes; adding i / 256 makes neighbouring stretches
  // differ. Byte 0 is 0 and byte 32768 is 128, so a second buffer that repeated the first would be
  // seen. 70000 bytes make two full buffers and 4464 bytes more.
  for (int i = 0; i < 70000; ++i) data.push_back(static_cast<char>(i * 7 + i / 256));
  const std::string path = Path("in.bin");
  // The unnamed stream closes at the end of the statement, so the data is in the file before it is
  // opened for reading.
  std::ofstream(path, std::ios::binary) << data;

  BufferedFile* file = OpenBufferedFile(path.c_str());
  ASSERT_NE(file, nullptr);
  std::string read;
  while (!FileAtEnd(file)) read.push_back(FileGetChar(file));
  EXPECT_EQ(read.size(), data.size());
  EXPECT_TRUE(read == data);
  EXPECT_EQ(FileGetChar(file), 0) << "past the end";
  CloseBufferedFile(file);

  // A file of exactly one buffer.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data.substr(0, kFileBufferSize);
  file = OpenBufferedFile(path.c_str());
  ASSERT_NE(file, nullptr);
  // With exactly one buffer of data the refill after the last character reads nothing and sets the
  // flag at once. A flag set only by a read past the end would give 32769 here.
  size_t n = 0;
  while (!FileAtEnd(file)) {
    FileGetChar(file);
    ++n;
  }
  EXPECT_EQ(n, kFileBufferSize);
  CloseBufferedFile(file);

  std::ofstream(Path("empty.bin"), std::ios::binary);
  // The temporary string lives until the end of the full expression, long enough for the open to
  // use its characters.
  file = OpenBufferedFile(Path("empty.bin").c_str());
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(FileAtEnd(file)) << "an empty file is at its end when opened";
  EXPECT_EQ(FileGetChar(file), 0);
  CloseBufferedFile(file);
}

TEST_F(BufferedFileTest, OpenFailuresReportOnTheConsoleAndReturnNoFile) {
  int error = 0;
  const std::string missing = Path("missing.txt");
  EXPECT_EQ(OpenBufferedFile(missing.c_str(), &error), nullptr);
  EXPECT_EQ(error, ENOENT);
  EXPECT_NE(console.out.find("Cannot open file: " + missing), std::string::npos) << console.out;

  const std::string nowhere = Path("no/such/folder.txt");
  EXPECT_EQ(CreateBufferedFile(nowhere.c_str(), &error), nullptr);
  EXPECT_NE(error, 0);
  EXPECT_NE(console.out.find("Cannot create file: " + nowhere), std::string::npos) << console.out;
}

TEST_F(BufferedFileTest, DeleteExistAndMakeFolder) {
  const std::string path = Path("victim.txt");
  std::ofstream(path) << "x";
  fs::permissions(path, fs::perms::owner_read, fs::perm_options::replace);
  EXPECT_TRUE(FileExistsChecked(String(path)));
  EXPECT_TRUE(DeleteFileChecked(String(path)));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(FileExistsChecked(String(path)));

  // Cleared first, so the text found afterwards must come from the failed removal.
  platform::SetLastErrorText("");
  EXPECT_FALSE(DeleteFileChecked(String(path)));
  EXPECT_FALSE(platform::LastErrorText().empty());

  EXPECT_FALSE(FileExistsChecked(String()));
  EXPECT_EQ(platform::LastErrorText(), "Invalid Filename");
  EXPECT_EQ(OpenBufferedFile(""), nullptr);
  EXPECT_EQ(platform::LastErrorText(), "Invalid Filename");

  // The program builds its paths with '\'.
  const String made(Path("made") + "\\inner");
  EXPECT_TRUE(MakeFolder(String(Path("made"))));
  EXPECT_TRUE(MakeFolder(made));
  // Shows that '\' was taken as a separator and not as a character of one long folder name.
  EXPECT_TRUE(fs::is_directory(folder / "made" / "inner"));
  EXPECT_TRUE(MakeFolder(made));  // there already (another run made it): no failure
  std::ofstream(Path("plain")) << "x";
  platform::SetLastErrorText("");
  // A folder that exists already is accepted above, but a plain file of that name is a failure.
  EXPECT_FALSE(MakeFolder(String(Path("plain"))));
  EXPECT_FALSE(platform::LastErrorText().empty());
}

TEST_F(BufferedFileTest, ListingMatchesAWildcardPath) {
  std::ofstream(Path("a.txt")) << "1";
  std::ofstream(Path("b.txt")) << "22";
  std::ofstream(Path("c.log")) << "3";
  std::vector<platform::DirEntry> entries;
  // One listing splits the path at '\' and the next at '/', as ListMatchingFiles accepts both.
  ASSERT_TRUE(ListMatchingFiles(String(folder.string() + "\\*.txt"), &entries));
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name + ":" + std::to_string(e.size));
  // The order of a folder listing is not fixed, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt:1", "b.txt:2"}));

  EXPECT_TRUE(ListMatchingFiles(String(folder.string() + "/*.none"), &entries));
  EXPECT_TRUE(entries.empty()) << "no match is a valid, empty listing";
  EXPECT_FALSE(ListMatchingFiles(String(folder.string() + "/missing/*"), &entries));
}

// --- Paths --------------------------------------------------------------------------------

TEST(QuillSubPathTest, AbsolutePathNormalises) {
  const std::string cwd = platform::CurrentDirectory();
  // The parent is cut from the text of the current directory, in the same way that ".." removes
  // the last component.
  const std::string parent = cwd.substr(0, cwd.find_last_of('/'));
  struct Case {
    std::string name, expected;
  } cases[] = {
      {"", cwd + "/"},
      {"file.txt", cwd + "/file.txt"},
      {"LogFiles\\run.log", cwd + "/LogFiles/run.log"},
      {".\\a\\.\\b\\..\\c", cwd + "/a/c"},
      {"..\\up.txt", parent + "/up.txt"},
      {"/x/./y/../z", "/x/z"},
      {"\\x\\y\\", "/x/y/"},
      {"/../../a", "/a"},
      {"C:\\data\\..\\logs\\run.log", "C:/logs/run.log"},
      {"D:rel\\x", "D:rel/x"},
  };
  for (const Case& c : cases) {
    // In ".\a\.\b\..\c" both dots are dropped and ".." takes away "b", which leaves "a/c" under
    // the current directory. "D:rel\x" has a drive prefix, so no directory is put in front and no
    // '/' appears after the colon.
    EXPECT_EQ(AbsolutePath(String(c.name)).str(), c.expected) << "'" << c.name << "'";
  }
}

TEST(QuillSubPathTest, DirectoryPartAndTrailingSeparator) {
  struct Case {
    const char* path;
    const char* directory;
  } parts[] = {
      {"C:\\a\\b.txt", "C:\\a"}, {"/x/y", "/x"}, {"C:b", "C"}, {"name", ""}, {"", ""},
      {"a\\b/c", "a\\b"},
  };
  for (const auto& c : parts) {
    // "a\b/c" is cut at the last separator of either kind, and "C:b" at the colon, which is not
    // part of the result.
    EXPECT_EQ(DirectoryPart(String(c.path)).str(), c.directory) << c.path;
  }
  struct Folder {
    const char* folder;
    const char* expected;
  } folders[] = {
      {"logs", "logs\\"},
      {"logs\\", "logs\\"},
      {"logs/", "logs/"},
      {"C:", "C:"},
  };
  for (const auto& c : folders) {
    // Only "logs" gets a '\' added; the other three already end in one of the accepted characters
    // and come back unchanged.
    EXPECT_EQ(WithTrailingSeparator(String(c.folder)).str(), c.expected) << c.folder;
  }
}

}  // namespace

}  // namespace firmcaster
