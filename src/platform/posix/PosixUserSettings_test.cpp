#include <gtest/gtest.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "platform/Platform.h"

namespace firmcaster {

namespace platform {
namespace {

namespace fs = std::filesystem;

// The SOFTWARE part is dropped from the path, so values land in Orvanex/Tolvenor under the
// settings folder.
constexpr char kKey[] = "SOFTWARE\\Orvanex\\Tolvenor";

// Saves and restores one environment variable.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    // Copied, because a later setenv may invalidate the pointer from getenv. An empty optional
    // means the variable was not set, which differs from set but empty.
    if (const char* v = getenv(name)) saved_ = v;
  }
  ~EnvGuard() {
    if (saved_) {
      setenv(name_, saved_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

class UserSettingsTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string name = (fs::temp_directory_path() / "firmcaster-settings-XXXXXX").string();
    ASSERT_NE(mkdtemp(name.data()), nullptr);
    dir_ = name;
    // Neither folder exists yet, so a write has to create the whole path.
    setenv("HOME", (dir_ + "/home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string FileText(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void PutFile(const std::string& path, const std::string& text) const {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  // As members, the guards save the variables before SetUp changes them and restore them after
  // TearDown.
  EnvGuard home_{"HOME"};
  EnvGuard config_{"XDG_CONFIG_HOME"};
  std::string dir_;
};

TEST_F(UserSettingsTest, WrittenValueLandsInTheConfigFolderAndReadsBack) {
  // A failed read must also clear the old content.
  std::string value = "stale";
  EXPECT_FALSE(ReadUserSetting(kKey, "CommPort", &value));
  EXPECT_EQ(value, "");

  ASSERT_TRUE(WriteUserSetting(kKey, "CommPort", "7"));
  EXPECT_EQ(FileText(dir_ + "/config/Orvanex/Tolvenor/CommPort"), "7");
  ASSERT_TRUE(ReadUserSetting(kKey, "CommPort", &value));
  EXPECT_EQ(value, "7");

  ASSERT_TRUE(WriteUserSetting(kKey, "CommPort", "12"));  // replaces, leaves no temporary
  ASSERT_TRUE(ReadUserSetting(kKey, "CommPort", &value));
  EXPECT_EQ(value, "12");
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir_ + "/config/Orvanex/Tolvenor")) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1);
}

TEST_F(UserSettingsTest, HomeConfigIsUsedWithoutXdgConfigHome) {
  // An XDG_CONFIG_HOME set empty counts as unset, as it does in a shell's ${...:-...}.
  ASSERT_EQ(setenv("XDG_CONFIG_HOME", "", 1), 0);
  ASSERT_TRUE(WriteUserSetting(kKey, "CommPort", "2"));
  EXPECT_EQ(FileText(dir_ + "/home/.config/Orvanex/Tolvenor/CommPort"), "2");

  unsetenv("XDG_CONFIG_HOME");
  ASSERT_TRUE(WriteUserSetting(kKey, "CommPort", "3"));
  EXPECT_EQ(FileText(dir_ + "/home/.config/Orvanex/Tolvenor/CommPort"), "3");

  unsetenv("HOME");
  std::string value;
  EXPECT_FALSE(ReadUserSetting(kKey, "CommPort", &value));
  EXPECT_FALSE(WriteUserSetting(kKey, "CommPort", "3"));
}

TEST_F(UserSettingsTest, OnlyPlainValuesOfAtMost256CharactersAreRead) {
  const std::string path = dir_ + "/config/Orvanex/Tolvenor/CommPort";
  std::string value;
  PutFile(path, std::string(256, '4'));
  EXPECT_TRUE(ReadUserSetting(kKey, "CommPort", &value));
  EXPECT_EQ(value.size(), 256u);

  // The reader's buffer holds one byte more than the limit, so 257 bytes fill it and are refused
  // instead of being cut to 256.
  PutFile(path, std::string(257, '4'));
  EXPECT_FALSE(ReadUserSetting(kKey, "CommPort", &value));
  EXPECT_EQ(value, "");

  // The explicit length keeps the zero byte, at which the literal alone would end.
  PutFile(path, std::string("5\0", 2));
  EXPECT_FALSE(ReadUserSetting(kKey, "CommPort", &value));

  fs::remove(path);
  fs::create_directories(path);  // a folder where the value should be
  EXPECT_FALSE(ReadUserSetting(kKey, "CommPort", &value));
  // The temporary file can be written, but renaming it over a folder fails.
  EXPECT_FALSE(WriteUserSetting(kKey, "CommPort", "5"));
}

TEST_F(UserSettingsTest, APipeUnderTheValuesNameIsRefusedWithoutWaiting) {
  // Opening a pipe for reading blocks until a writer comes; the setting is refused at once.
  const std::string path = dir_ + "/config/Orvanex/Tolvenor/CommPort";
  fs::create_directories(fs::path(path).parent_path());
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  std::string value = "stale";
  EXPECT_FALSE(ReadUserSetting(kKey, "CommPort", &value));
  EXPECT_EQ(value, "");
}

TEST_F(UserSettingsTest, NamesThatWouldLeaveTheSettingsFolderAreRefused) {
  std::string value;
  // The first part left after the prefix is "..", so the write is refused before any folder is
  // made.
  EXPECT_FALSE(WriteUserSetting("SOFTWARE\\..\\..\\escape", "CommPort", "1"));
  EXPECT_FALSE(WriteUserSetting(kKey, "../CommPort", "1"));
  EXPECT_FALSE(WriteUserSetting(kKey, "", "1"));
  EXPECT_FALSE(fs::exists(dir_ + "/escape"));
  EXPECT_FALSE(ReadUserSetting(kKey, "..", &value));
}

}  // namespace
}  // namespace platform

}  // namespace firmcaster
