// The tolvenor-sim program as a user runs it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "ScriptedClient.h"

extern char** environ;

namespace sim {
namespace {

using namespace std::chrono_literals;

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array.
    char pattern[] = "/tmp/tolvenor-sim-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // Still set when a test ended before Wait(), for example at a failed ASSERT. The kill keeps
    // the program from outliving the test.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }

  // Starts the program with its output in dir/out.txt.
  void Spawn(std::vector<std::string> args) {
    args.insert(args.begin(), TOLVENOR_SIM_BIN);
    // The pointers aim into the strings of args, so args must stay unchanged until the spawn.
    // posix_spawn needs the null pointer as the end of the list.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = dir_ + "/out.txt";
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Comes after the open, so stderr joins the same file and Output() sees error messages too.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    ASSERT_EQ(posix_spawn(&pid_, TOLVENOR_SIM_BIN, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
  }

  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    // Cleared once the process is reaped, so TearDown does not signal a number that may by then
    // belong to another process.
    pid_ = -1;
    // Death by a signal gives -1, which differs from the exit codes the tests expect.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string Output() {
    std::ifstream in(dir_ + "/out.txt");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string dir_;
  pid_t pid_ = -1;
};

TEST_F(ProgramTest, ChecksBusFiles) {
  for (const char* name :
       {"ta1.bus", "da2-remotes.bus", "bootloader.bus", "blank.bus", "dx90.bus", "ta1-605.bus",
        "da1-old.bus", "tx-strings.bus", "vcom.bus", "vcom-nofiles.bus"}) {
    Spawn({"--bus", std::string(SIM_EXAMPLES_DIR) + "/" + name, "--check"});
    EXPECT_EQ(Wait(), 0) << name << ": " << Output();
  }
  std::ofstream(dir_ + "/bad.bus") << "[unit]\ncard = 648\nrate = fast\n";
  Spawn({"--bus", dir_ + "/bad.bus", "--link", dir_ + "/com1"});
  EXPECT_EQ(Wait(), 1);
  EXPECT_NE(Output().find("bad.bus:3: rate: 'fast' is not a number"), std::string::npos)
      << Output();
  Spawn({"--bus", std::string(SIM_EXAMPLES_DIR) + "/ta1.bus", "--colour"});
  EXPECT_EQ(Wait(), 1);
  EXPECT_NE(Output().find("unknown option --colour"), std::string::npos);
}

TEST_F(ProgramTest, RunsAUnitOnTheLinkUntilStopped) {
  const std::string link = dir_ + "/com1";
  const std::string state = dir_ + "/state.txt";
  Spawn({"--bus", std::string(SIM_EXAMPLES_DIR) + "/ta1.bus", "--link", link, "--verbose",
         "--state", state});
  const auto end = std::chrono::steady_clock::now() + 10s;
  struct stat st {};
  while (lstat(link.c_str(), &st) != 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(10ms);
  }
  ScriptedClient client;
  ASSERT_TRUE(client.Open(link, LineSettings{19200, true, false}));
  ASSERT_TRUE(client.SendPacket({0xF0, 0x41}));
  EXPECT_EQ(client.Read(4, 3000), WithCrc({0xF0, 0x42}));
  client.Close();
  kill(pid_, SIGTERM);
  EXPECT_EQ(Wait(), 0);
  EXPECT_NE(lstat(link.c_str(), &st), 0) << "the link is removed at the end";
  const std::string output = Output();
  EXPECT_NE(output.find("19200 8N2 request [F0 41] unit 0 -> [F0 42"), std::string::npos) << output;
  // The state of the unit when it stopped.
  std::ifstream in(state);
  std::ostringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str().rfind("unit 0 name TA1 transmitter\nunit 0 mode software\n"
                             "unit 0 software 6.11r04\n",
                             0),
            0u)
      << text.str();
}

}  // namespace
}  // namespace sim
