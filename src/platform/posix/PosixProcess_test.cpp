/*
 * Tests how a run ends on POSIX: by a recorded signal, by abort or by a direct Exit, along with
 * the program's path and thread ids. The tests that end a process do so in a child started by
 * EXPECT_EXIT, so handlers and recorded signals never reach the test program itself. The child's
 * exit code and its stderr output, in order, tell which steps ran.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "platform/Platform.h"

namespace firmcaster {

namespace platform {
namespace {

void ReportCleanUp() { std::fputs("clean-up ran\n", stderr); }

void CleanUpThatSleeps() {
  Sleep(1);  // must not start a second exit although a signal is recorded
  // A second exit would also give code 1, so only this line shows that the sleep returned.
  std::fputs("clean-up finished\n", stderr);
}

class SignalTest : public testing::TestWithParam<int> {};

// The codes 3, 4 and 5 mark the step that went wrong; _exit skips the exit-time functions, so
// "clean-up ran" cannot appear by that way.
TEST_P(SignalTest, IsRecordedAndEndsTheRunAtTheNextCheckWithCodeOne) {
  EXPECT_EXIT(
      {
        InstallSignalHandlers();
        AtExit(ReportCleanUp);
        if (InterruptPending()) _exit(3);
        raise(GetParam());
        if (!InterruptPending()) _exit(4);
        std::fputs("still running\n", stderr);  // the handler did not end the process
        CheckInterrupt();
        _exit(5);
      },
      testing::ExitedWithCode(1), "still running\nclean-up ran");
}

// SIGABRT is tested apart, because its handler ends the process itself when the abort is raised
// here.
INSTANTIATE_TEST_SUITE_P(Signals, SignalTest, testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT,
                                                          SIGUSR1, SIGUSR2, SIGALRM));

TEST(ProcessTest, CheckInterruptDoesNothingWithoutASignal) {
  EXPECT_FALSE(InterruptPending());
  // Runs in the test program itself, so a wrong exit here would end the whole test run.
  CheckInterrupt();
  SUCCEED();
}

TEST(ProcessTest, ASignalDuringASleepEndsTheRun) {
  EXPECT_EXIT(
      {
        InstallSignalHandlers();
        std::thread([] {
          // Gives the main thread time to enter its sleep before the signal comes.
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          kill(getpid(), SIGTERM);
        }).detach();
        Sleep(60000);
        _exit(6);
      },
      testing::ExitedWithCode(1), "");
}

// A signal while stops are held waits, through sleeps and checks, for the release and then
// ends the run at the next check.
TEST(ProcessTest, AHeldStopEndsTheRunAtTheFirstCheckAfterTheRelease) {
  EXPECT_EXIT(
      {
        InstallSignalHandlers();
        AtExit(ReportCleanUp);
        HoldStops(true);
        raise(SIGTERM);
        Sleep(1);
        CheckInterrupt();
        std::fputs("held\n", stderr);
        HoldStops(false);
        if (!InterruptPending()) _exit(4);
        std::fputs("released\n", stderr);
        CheckInterrupt();
        _exit(5);
      },
      testing::ExitedWithCode(1), "held\nreleased\nclean-up ran");
}

// Without the handler's own Exit(1), abort would kill the child by signal and skip the clean-up.
TEST(ProcessTest, AbortEndsTheRunWithCodeOneThroughTheExitTimeFunctions) {
  EXPECT_EXIT(
      {
        InstallSignalHandlers();
        AtExit(ReportCleanUp);
        abort();
      },
      testing::ExitedWithCode(1), "clean-up ran");
}

TEST(ProcessTest, ExitTimeFunctionsMaySleepAfterAnInterrupt) {
  EXPECT_EXIT(
      {
        InstallSignalHandlers();
        AtExit(CleanUpThatSleeps);
        raise(SIGINT);
        CheckInterrupt();
      },
      testing::ExitedWithCode(1), "clean-up finished");
}

TEST(ProcessTest, ExitPassesTheCode) { EXPECT_EXIT(Exit(2), testing::ExitedWithCode(2), ""); }

TEST(ProcessTest, ExecutablePathIsTheAbsolutePathOfThisProgram) {
  const std::string path = ExecutablePath();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.front(), '/');
  // Must match the name of the built test program.
  EXPECT_EQ(std::filesystem::path(path).filename(), "platform_posix_tests");
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
}

TEST(ProcessTest, ThreadIdsDifferBetweenThreads) {
  const unsigned long main_id = CurrentThreadId();
  // Starts equal to main_id, so the test fails if the thread never stores its own id.
  unsigned long other_id = main_id;
  std::thread([&] { other_id = CurrentThreadId(); }).join();
  EXPECT_NE(main_id, 0u);
  EXPECT_NE(other_id, main_id);
  EXPECT_EQ(CurrentThreadId(), main_id);
}

}  // namespace
}  // namespace platform

}  // namespace firmcaster
