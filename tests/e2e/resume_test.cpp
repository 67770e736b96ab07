// The run after an update that was cut off picks it up where the unit was left, with no
// operator action: a boot loader that talks at its software's speed after a power cut, a
// unit behind a test jig found in its boot loader; and an unattended run that finds no
// unit ends at once instead of asking for a port.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "sim/Flash.h"
#include "e2e/Harness.h"
#include "e2e/RunChecks.h"
#include "e2e/VirtualUnit.h"

namespace {

using e2e::Contains;
using e2e::Hex;
using e2e::ReadWholeFile;
using e2e::RunResult;
using e2e::Sandbox;
using e2e::StateItem;
using e2e::VirtualUnit;

std::string ExampleText(const std::string& name) {
  return ReadWholeFile(std::string(SIM_EXAMPLES_DIR) + "/" + name);
}

// ta1-605.bus with its boot loader at the speed its software ran at (19200).
std::string BootLoaderAtSoftwareSpeed() {
  return std::regex_replace(ExampleText("ta1-605.bus"), std::regex("boot_rate = 9600[^\n]*"),
                            "boot_rate = inherit");
}

TEST(ResumeEndToEnd, BootLoaderAtTheSoftwareSpeedAfterAPowerCutIsFoundAndUpdated) {
  const e2e::JobResult clean = e2e::CleanRun({"ta1-605.bus", {"-f", "-y"}});
  for (const std::vector<std::string>& again_args :
       {std::vector<std::string>{"-f", "-y", "-d"},
        std::vector<std::string>{"-f", "-y", "-d", "-b19200", "-u1"}}) {
    SCOPED_TRACE(again_args.back());
    Sandbox box;
    e2e::PrepareSandbox(box);
    // The power goes in the middle of the software write.
    VirtualUnit unit(box, e2e::BusFromText(BootLoaderAtSoftwareSpeed() +
                                           "fault = powercut times 1 value 20\n"));
    START_UNIT(unit);
    const RunResult cut = box.Run({"-f", "-y"}, "", 100000);
    EXPECT_NE(cut.exit_code, 0) << cut.out;
    e2e::ClearFaults(unit);
    e2e::AwaitBusSettled(unit);
    ASSERT_EQ(StateItem(unit, "mode"), "boot");

    const RunResult again = box.Run(again_args, "", 100000);
    EXPECT_EQ(again.exit_code, 0) << again.out;
    EXPECT_TRUE(Contains(again.out, "Success: all operations are complete")) << again.out;
    EXPECT_FALSE(Contains(again.out, "power off and on")) << again.out;
    EXPECT_FALSE(Contains(again.out, "RPC: GotoBootLoader")) << again.out;
    e2e::ExpectSameResult(e2e::ResultOf(box, unit), clean, false);
  }
}

TEST(ResumeEndToEnd, JigTargetFoundInItsBootLoaderIsUpdatedWithoutARestartRequest) {
  Sandbox box;
  e2e::PrepareSandbox(box);
  box.SetEnv("TOLVENORLOCKDIR", box.path("locks"));
  const std::string text = std::regex_replace(ExampleText("jig-proxy.bus"),
                                              std::regex("proxy_port = 2"),
                                              "proxy_port = 2\nmode = boot");
  VirtualUnit unit(box, e2e::BusFromText(text));
  START_UNIT(unit);
  ASSERT_EQ(StateItem(unit, "mode", 2), "boot");
  const std::string ini = box.path("station.ini");
  std::ofstream(ini, std::ios::binary)
      << "Firmforge=1\r\nProgram=1\r\nBasicProductCode=51\r\nSerialNo=100808\r\n"
      << "ManufacturingFields="
      << Hex(sim::MakeManufacturingRecord(100808, 1234, {'s', 't', 'a', 't'})) << "\r\n";
  const RunResult r = box.Run({"COM1", "-d", ini}, "", 100000);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(Contains(r.out, "Success: all operations are complete")) << r.out;
  EXPECT_FALSE(Contains(r.out, "RPC: GotoBootLoader")) << r.out;
  EXPECT_FALSE(Contains(r.out, "power off and on")) << r.out;
  // The update went in at the speed the jig reported; after the restart the jig is asked
  // again where its target now is.
  EXPECT_TRUE(Contains(r.out, "COMPLETE: Result=00 PortNumber=2 BaudRate=57600 UnitID=1 "
                              "BootLoader=1\r\n"))
      << r.out;
  e2e::AwaitBusSettled(unit);
  EXPECT_EQ(StateItem(unit, "software", 2), "6.11r04");
  EXPECT_EQ(StateItem(unit, "mode", 2), "software");
  EXPECT_TRUE(Contains(r.out, "-- found unit behind the proxy, ID = 07\r\n")) << r.out;
}

// A station's pipe stays open: the run must not wait for a port number that never comes.
TEST(ResumeEndToEnd, UnattendedRunWithNoUnitEndsWithItsFatalError) {
  const std::string station =
      "Firmforge=1\r\nProgram=1\r\nBasicProductCode=51\r\nSerialNo=100808\r\n"
      "ManufacturingFields=" +
      Hex(sim::MakeManufacturingRecord(100808, 1234, {'s', 't', 'a', 't'})) + "\r\n";
  for (bool manufacturing : {false, true}) {
    SCOPED_TRACE(manufacturing);
    Sandbox box;
    e2e::PrepareSandbox(box);
    std::vector<std::string> args = {"-i", "-y"};
    if (manufacturing) {
      std::ofstream(box.path("station.ini"), std::ios::binary) << station;
      args = {box.path("station.ini")};
    }
    e2e::Process p = box.Start(args);  // standard input left open
    const RunResult r = p.Wait(60000);
    EXPECT_EQ(r.signal, 0) << r.out;
    EXPECT_NE(r.exit_code, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "Fatal Error: Unable to connect to Tolvenor unit\r\n")) << r.out;
    EXPECT_FALSE(Contains(r.out, "Please enter COM port number")) << r.out;
  }
}

}  // namespace
