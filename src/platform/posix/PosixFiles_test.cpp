/*
 * Tests the platform layer's file functions against a real file system: creating, copying,
 * overwriting, locking, renaming and listing files, and the error text a failure leaves. Each test
 * works in a temporary folder of its own, made before it and removed after it. The helpers write
 * and read files through the same FileOpen, FileWrite and FileRead that are under test, while
 * stat, chmod, symlink and std::filesystem set up states and look at results independently of
 * them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/Platform.h"

namespace firmcaster {

namespace platform {
namespace {

namespace fs = std::filesystem;

class FilesTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string name = (fs::temp_directory_path() / "firmcaster-files-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs the string's own buffer, and
    // name holds the real folder only after this call.
    ASSERT_NE(mkdtemp(name.data()), nullptr);
    dir_ = name;
  }
  void TearDown() override {
    std::error_code ignored;
    // The owner's rights come back first, since remove_all cannot empty a folder it may not read
    // or change. Errors go to ignored, so a failed clean-up neither throws nor fails the test.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(dir_, ignored);
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // A failed assertion here leaves this helper but not the calling test, which is marked as failed
  // and runs on. A file already under the name loses its old content.
  void MakeFile(const std::string& name, const std::string& content) const {
    const int file = FileOpen(Path(name), OpenMode::kCreate);
    ASSERT_GE(file, 0) << LastErrorText();
    ASSERT_EQ(FileWrite(file, content.data(), content.size()), static_cast<long>(content.size()));
    ASSERT_TRUE(FileClose(file));
  }

  // Failures come back as marker texts instead of assertions, so the caller's comparison prints
  // them as the actual value.
  std::string Content(const std::string& path) const {
    const int file = FileOpen(path, OpenMode::kRead);
    if (file < 0) return "<missing>";
    std::string content;
    char chunk[7];  // small, so that reading takes several calls
    long got;
    while ((got = FileRead(file, chunk, sizeof chunk)) > 0) {
      content.append(chunk, static_cast<size_t>(got));
    }
    FileClose(file);
    // The loop stops on 0 at the end of the file and on a negative value after a failure; what was
    // read before a failure is dropped.
    return got < 0 ? "<read failed>" : content;
  }

  // Keeps the order of the entries, so comparing the names also checks how the listing is sorted.
  static std::vector<std::string> Names(const std::vector<DirEntry>& entries) {
    std::vector<std::string> names;
    for (const DirEntry& entry : entries) names.push_back(entry.name);
    return names;
  }

  std::string dir_;
};

TEST_F(FilesTest, CreateWritesBinaryTruncatesAndGivesTheOwnerReadAndWrite) {
  // The length is given because the third byte is a zero, where a plain C string would end after
  // two bytes. The 37 bytes are 36 written characters and the literal's own terminating zero.
  MakeFile("data.bin", std::string("\r\n\0\xff long enough to need three reads", 37));
  EXPECT_EQ(Content(Path("data.bin")),
            std::string("\r\n\0\xff long enough to need three reads", 37));
  // Two bytes over the former 37: without truncation the old tail would still follow "ab".
  MakeFile("data.bin", "ab");
  EXPECT_EQ(Content(Path("data.bin")), "ab");
  struct stat info {};
  ASSERT_EQ(stat(Path("data.bin").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(FilesTest, ExclusiveCreateFailsOnAnExistingFile) {
  // Starts at -1 so that the 0 expected below must have been stored by the successful call.
  int error = -1;
  const int file = FileOpen(Path("Cleanup.lck"), OpenMode::kCreateExclusive, &error);
  ASSERT_GE(file, 0);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(FileWrite(file, "x", 1), 1);
  EXPECT_TRUE(FileClose(file));

  // Emptied so that the text compared below can only come from the refused open.
  SetLastErrorText("");
  EXPECT_EQ(FileOpen(Path("Cleanup.lck"), OpenMode::kCreateExclusive, &error), -1);
  EXPECT_EQ(error, EEXIST);
  EXPECT_EQ(LastErrorText(), std::strerror(EEXIST));
  EXPECT_EQ(Content(Path("Cleanup.lck")), "x");  // the existing file is untouched
}

TEST_F(FilesTest, CreateNewFileNeverFollowsOrReplacesAName) {
  int error = 0;
  const int file = CreateNewFile(Path("new"), &error);
  ASSERT_GE(file, 0) << LastErrorText();
  EXPECT_EQ(error, 0);
  ASSERT_EQ(FileWrite(file, "abc", 3), 3);
  ASSERT_TRUE(FileClose(file));
  EXPECT_EQ(Content(Path("new")), "abc");
  struct stat info {};
  ASSERT_EQ(stat(Path("new").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // An existing file, a link to a file and a link that points nowhere are all refused, and
  // nothing is written through the links.
  MakeFile("target", "keep");
  ASSERT_EQ(symlink(Path("target").c_str(), Path("link").c_str()), 0);
  // An ordinary creating open would follow this link and make "nowhere"; the check after the loop
  // shows that it did not happen.
  ASSERT_EQ(symlink(Path("nowhere").c_str(), Path("dangling").c_str()), 0);
  for (const char* name : {"new", "link", "dangling"}) {
    // Reset for each name, or the EEXIST of the previous round would satisfy the check.
    error = 0;
    EXPECT_EQ(CreateNewFile(Path(name), &error), -1) << name;
    EXPECT_EQ(error, EEXIST) << name;
  }
  EXPECT_EQ(Content(Path("target")), "keep");
  EXPECT_FALSE(fs::exists(Path("nowhere")));
  EXPECT_EQ(CreateNewFile(Path("no-folder/x"), &error), -1);
  EXPECT_EQ(error, ENOENT);
}

TEST_F(FilesTest, CopyFileModeAndPathKinds) {
  MakeFile("model", "m");
  // 0640 differs from the 0600 a new file gets, so finding it on the copy proves that the mode was
  // handed over.
  ASSERT_EQ(chmod(Path("model").c_str(), 0640), 0);
  const int file = CreateNewFile(Path("copy"));
  ASSERT_GE(file, 0);
  EXPECT_TRUE(CopyFileMode(Path("model"), file));
  ASSERT_TRUE(FileClose(file));
  struct stat info {};
  ASSERT_EQ(stat(Path("copy").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  EXPECT_FALSE(CopyFileMode(Path("missing"), 0));

  // A FIFO is neither a regular file nor a folder. A plain blocking open of it for reading would
  // wait for a writer, so a look at its kind must not depend on one.
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  EXPECT_EQ(GetPathKind(Path("model")), PathKind::kFile);
  EXPECT_EQ(GetPathKind(dir_), PathKind::kFolder);
  EXPECT_EQ(GetPathKind(Path("fifo")), PathKind::kOther);
  EXPECT_EQ(GetPathKind(Path("missing")), PathKind::kMissing);
}

// A folder made by another run between the look and the make is no failure; a file under
// the name is.
TEST_F(FilesTest, MakeFolderTakesAFolderAlreadyThere) {
  EXPECT_TRUE(MakeFolder(Path("made")));
  EXPECT_TRUE(MakeFolder(Path("made")));
  MakeFile("file", "f");
  EXPECT_FALSE(MakeFolder(Path("file")));
}

// Giving a file another's owner needs root; a file already owned as the model is kept.
TEST_F(FilesTest, CopyFileOwnerHandsOnOwnerAndGroup) {
  MakeFile("model", "m");
  const int file = CreateNewFile(Path("copy"));
  ASSERT_GE(file, 0);
  // Both files were made by this process, so this must succeed without root as well.
  EXPECT_TRUE(CopyFileOwner(Path("model"), file));
  if (geteuid() == 0) {
    // As root, the model moves to another owner and group, so the copy can match it only through
    // the next call.
    ASSERT_EQ(chown(Path("model").c_str(), 65534, 65534), 0);
    EXPECT_TRUE(CopyFileOwner(Path("model"), file));
    struct stat info {};
    ASSERT_EQ(fstat(file, &info), 0);
    EXPECT_EQ(info.st_uid, 65534u);
    EXPECT_EQ(info.st_gid, 65534u);
  }
  ASSERT_TRUE(FileClose(file));
}

TEST_F(FilesTest, OverwriteFileKeepsTheFileAndNeverFollowsALink) {
  MakeFile("target", "a rather long original text");
  // A mode other than the 0600 of new files, so a file made afresh would show up in the mode check
  // below.
  ASSERT_EQ(chmod(Path("target").c_str(), 0604), 0);
  struct stat before {};
  ASSERT_EQ(stat(Path("target").c_str(), &before), 0);
  int error = 0;
  bool touched = false;
  // The 27 bytes shrink to 5, which needs the old tail cut off; the next call grows the file to
  // 70000.
  EXPECT_TRUE(OverwriteFile(Path("target"), "short", &error, &touched));
  EXPECT_EQ(Content(Path("target")), "short");
  EXPECT_TRUE(OverwriteFile(Path("target"), std::string(70000, 'x'), &error, &touched));
  EXPECT_EQ(Content(Path("target")), std::string(70000, 'x'));
  struct stat after {};
  ASSERT_EQ(stat(Path("target").c_str(), &after), 0);
  // The same inode means the content was written into the existing file; a new file renamed over
  // it would have another number.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0604u);

  ASSERT_EQ(symlink(Path("target").c_str(), Path("link").c_str()), 0);
  EXPECT_FALSE(OverwriteFile(Path("link"), "through the link", &error, &touched));
  // The flag was also passed to the calls that succeeded, so the refused call has to leave it
  // false itself.
  EXPECT_FALSE(touched);
  EXPECT_EQ(error, ELOOP);
  EXPECT_EQ(Content(Path("target")), std::string(70000, 'x'));
  EXPECT_FALSE(OverwriteFile(Path("missing"), "x", &error, &touched));
  EXPECT_EQ(error, ENOENT);
}

TEST_F(FilesTest, AFileLockIsHeldAgainstOthersAndRemovedWhenLetGo) {
  const std::string name = Path("shared.ini.lck");
  int error = 0;
  const int first = TakeFileLock(name, 0, &error);
  ASSERT_GE(first, 0) << LastErrorText();
  // The first lock is held by this same process and still refuses the second attempt. The lock
  // therefore belongs to the open file, as with flock; an fcntl record lock would not conflict
  // within one process.
  EXPECT_LT(TakeFileLock(name, 30, &error), 0);
  EXPECT_EQ(error, EWOULDBLOCK);
  ReleaseFileLock(first, name);
  EXPECT_FALSE(fs::exists(name));
  const int second = TakeFileLock(name, 0, &error);
  EXPECT_GE(second, 0);
  ReleaseFileLock(second, name);

  // A lock left by a process that ended is let go with it: the file alone blocks nobody.
  MakeFile("shared.ini.lck", "");
  const int third = TakeFileLock(name, 0, &error);
  EXPECT_GE(third, 0);
  // The release also deletes the file, which the symlink below relies on: it fails if the name is
  // taken.
  ReleaseFileLock(third, name);
  // A link under the lock's name is never followed.
  ASSERT_EQ(symlink(Path("elsewhere").c_str(), name.c_str()), 0);
  EXPECT_LT(TakeFileLock(name, 0, &error), 0);
  EXPECT_EQ(error, ELOOP);
  EXPECT_FALSE(fs::exists(Path("elsewhere")));
}

TEST_F(FilesTest, FailuresReportTheSystemMessage) {
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas capture nothing and get the folder as an argument.
    // They return true on success, which the loop below counts as a failure of the test.
    bool (*operation)(const std::string& dir);
    int code;
  };
  const Case cases[] = {
      {"open a missing file",
       [](const std::string& dir) { return FileOpen(dir + "/none", OpenMode::kRead) >= 0; },
       ENOENT},
      {"remove a missing file", [](const std::string& dir) { return RemoveFile(dir + "/none"); },
       ENOENT},
      {"test a missing file", [](const std::string& dir) { return FileExists(dir + "/none"); },
       ENOENT},
      {"make a folder where a file is",
       [](const std::string& dir) {
         // Puts a file under the name first; if that failed, MakeFolder would succeed and the case
         // would be reported.
         const int file = FileOpen(dir + "/plain", OpenMode::kCreate);
         FileClose(file);
         return MakeFolder(dir + "/plain");
       },
       EEXIST},
      {"make a folder in a missing one",
       [](const std::string& dir) { return MakeFolder(dir + "/none/sub"); }, ENOENT},
      {"make a missing file writable",
       [](const std::string& dir) { return MakeWritable(dir + "/none"); }, ENOENT},
      {"rename a missing file",
       [](const std::string& dir) { return RenameReplacing(dir + "/none", dir + "/x"); }, ENOENT},
      {"list a missing folder",
       [](const std::string& dir) {
         std::vector<DirEntry> entries;
         return ListFolder(dir + "/none", "*", &entries);
       },
       ENOENT},
      {"write into a missing folder",
       [](const std::string& dir) { return FolderWritable(dir + "/none"); }, ENOENT},
      {"read a descriptor that is not open",
       [](const std::string&) {
         char byte;
         // A result of 0 would mean the end of the file and counts as success, so only a negative
         // value passes the case.
         return FileRead(-1, &byte, 1) >= 0;
       },
       EBADF},
      {"write a descriptor that is not open",
       [](const std::string&) { return FileWrite(-1, "x", 1) >= 0; }, EBADF},
      {"close a descriptor that is not open", [](const std::string&) { return FileClose(-1); },
       EBADF},
  };
  for (const Case& c : cases) {
    // Several neighbouring cases expect ENOENT, so a text left by the one before could hide a call
    // that sets none.
    SetLastErrorText("");
    EXPECT_FALSE(c.operation(dir_)) << c.what;
    EXPECT_EQ(LastErrorText(), SystemErrorText(c.code)) << c.what;
  }
  // The loop compares against SystemErrorText itself and would not notice a wrong text there; this
  // fixed text does.
  EXPECT_EQ(SystemErrorText(ENOENT), "No such file or directory");
}

TEST_F(FilesTest, RenameReplacesAnExistingFile) {
  MakeFile("new.ini", "Message=done");
  MakeFile("run.ini", "Message=old");
  ASSERT_TRUE(RenameReplacing(Path("new.ini"), Path("run.ini"))) << LastErrorText();
  EXPECT_EQ(Content(Path("run.ini")), "Message=done");
  EXPECT_FALSE(FileExists(Path("new.ini")));
}

TEST_F(FilesTest, ListFolderMatchesThePatternAndReportsAttributes) {
  MakeFile("2026-03-01 10-00-00.log", "12345");
  MakeFile("2026-11-01 10-00-00.log", "");
  // The leading dot keeps this name out of "20*.log", but "*.log" does match it, unlike a shell's
  // pattern.
  MakeFile(".2026-01-01 10-00-00.log", "hidden");
  MakeFile("notes.txt", "text");
  MakeFile("2026.txt", "");
  ASSERT_TRUE(MakeFolder(Path("2020 old.log")));
  ASSERT_EQ(chmod(Path("2026-11-01 10-00-00.log").c_str(), 0444), 0);

  std::vector<DirEntry> entries;
  ASSERT_TRUE(ListFolder(dir_, "20*.log", &entries)) << LastErrorText();
  // The folder was made last yet comes first: the listing is sorted by name, and "2020" sorts
  // before "2026".
  ASSERT_EQ(Names(entries), (std::vector<std::string>{"2020 old.log", "2026-03-01 10-00-00.log",
                                                      "2026-11-01 10-00-00.log"}));
  EXPECT_TRUE(entries[0].directory);
  EXPECT_FALSE(entries[1].directory);
  EXPECT_EQ(entries[1].size, 5u);
  EXPECT_FALSE(entries[1].read_only);
  EXPECT_TRUE(entries[2].read_only);
  for (const DirEntry& entry : entries) EXPECT_FALSE(entry.hidden) << entry.name;

  // The vector still holds the three entries from before; a count of 4 rather than 7 shows that a
  // listing replaces them.
  ASSERT_TRUE(ListFolder(dir_, "*.log", &entries));
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].name, ".2026-01-01 10-00-00.log");
  EXPECT_TRUE(entries[0].hidden);
  EXPECT_EQ(entries[0].size, 6u);

  // Each ? stands for exactly one character, so "2026.txt" matches and "notes.txt", with five
  // before the dot, does not.
  ASSERT_TRUE(ListFolder(dir_, "????.txt", &entries));
  EXPECT_EQ(Names(entries), std::vector<std::string>{"2026.txt"});

  ASSERT_TRUE(ListFolder(dir_, "19*.log", &entries));  // no match: a valid, empty listing
  EXPECT_TRUE(entries.empty());
}

TEST_F(FilesTest, BackslashSeparatorsAreTakenAsSlashes) {
  // POSIX allows a backslash inside a file name, so an untranslated path would make an oddly named
  // entry beside dir_. The checks through Path use real slashes to rule that out.
  const std::string dos = dir_ + "\\LogFiles";
  ASSERT_TRUE(MakeFolder(dos)) << LastErrorText();
  EXPECT_TRUE(fs::is_directory(Path("LogFiles")));
  EXPECT_TRUE(FolderWritable(dos));

  const int file = FileOpen(dos + "\\Cleanup.lck", OpenMode::kCreateExclusive);
  ASSERT_GE(file, 0) << LastErrorText();
  EXPECT_TRUE(FileClose(file));
  EXPECT_TRUE(fs::is_regular_file(Path("LogFiles/Cleanup.lck")));
  EXPECT_TRUE(FileExists(dos + "\\Cleanup.lck"));

  std::vector<DirEntry> entries;
  ASSERT_TRUE(ListFolder(dos, "*.lck", &entries));
  EXPECT_EQ(Names(entries), std::vector<std::string>{"Cleanup.lck"});

  ASSERT_TRUE(RenameReplacing(dos + "\\Cleanup.lck", dos + "\\Renamed.lck"));
  ASSERT_EQ(chmod(Path("LogFiles/Renamed.lck").c_str(), 0400), 0);
  // Adds write permission for the owner alone: 0400 becomes 0600, with nothing for group or
  // others.
  ASSERT_TRUE(MakeWritable(dos + "\\Renamed.lck"));
  struct stat info {};
  ASSERT_EQ(stat(Path("LogFiles/Renamed.lck").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_TRUE(RemoveFile(dos + "\\Renamed.lck"));
  EXPECT_FALSE(fs::exists(Path("LogFiles/Renamed.lck")));
}

TEST_F(FilesTest, FolderWritableOnlyForFolders) {
  // The owner may write this file, so the refusal below comes from its not being a folder.
  MakeFile("plain", "");
  EXPECT_TRUE(FolderWritable(dir_));
  SetLastErrorText("");
  EXPECT_FALSE(FolderWritable(Path("plain")));
  EXPECT_EQ(LastErrorText(), SystemErrorText(ENOTDIR));
}

TEST_F(FilesTest, CurrentDirectoryFollowsTheProcess) {
  const std::string before = CurrentDirectory();
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  const std::string inside = CurrentDirectory();
  // The working directory belongs to the whole process, so it is put back before the results are
  // checked and before TearDown removes the folder.
  ASSERT_EQ(chdir(before.c_str()), 0);
  // The temporary folder may be reached through symbolic links, while the system reports the
  // resolved path.
  EXPECT_EQ(inside, fs::canonical(dir_).string());
  EXPECT_EQ(CurrentDirectory(), before);
  EXPECT_EQ(PathSeparator(), '/');
}

}  // namespace
}  // namespace platform

}  // namespace firmcaster
