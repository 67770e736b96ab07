// Updating the unit on the port (-f): the real program against the virtual unit, judged by
// what the unit holds afterwards (its software, the checks over its flash, its files) and
// by what reached it, not by the program's own account.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/Harness.h"
#include "e2e/VirtualUnit.h"

namespace {

using e2e::Contains;
using e2e::ReadWholeFile;
using e2e::RunResult;
using e2e::Sandbox;
using e2e::McuWrites;
using e2e::StateItem;
using e2e::VirtualUnit;

// --- The catalogue the program carries, read as data ----------------------------------------

struct CatalogueEntry {
  std::string file;      // path inside the catalogue folder
  std::string checksum;  // software only: what the unit reports with exactly this image
  std::string checkWord;
};

// The manifest's entries by key.
const std::map<std::string, CatalogueEntry>& Catalogue() {
  static const std::map<std::string, CatalogueEntry> entries = [] {
    std::map<std::string, CatalogueEntry> result;
    std::ifstream in(std::string(SIM_CATALOGUE_FOLDER) + "/manifest.txt");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("entry ", 0) != 0) continue;
      std::vector<std::string> fields;
      std::istringstream parts(line.substr(6));
      for (std::string field; std::getline(parts, field, '|');) {
        field.erase(0, field.find_first_not_of(' '));
        field.erase(field.find_last_not_of(" \r") + 1);
        fields.push_back(field);
      }
      if (fields.size() < 3) continue;
      CatalogueEntry entry{fields[1], "", ""};
      if (fields.size() > 3) {
        std::istringstream checks(fields[3]);
        std::string checksumWord, checkWordWord;
        checks >> checksumWord >> entry.checksum >> checkWordWord >> entry.checkWord;
      }
      result[fields[0]] = entry;
    }
    EXPECT_FALSE(result.empty()) << "no catalogue manifest in " << SIM_CATALOGUE_FOLDER;
    return result;
  }();
  return entries;
}

std::vector<uint8_t> CatalogueBytes(const std::string& key) {
  const std::string text =
      ReadWholeFile(std::string(SIM_CATALOGUE_FOLDER) + "/" + Catalogue().at(key).file);
  return std::vector<uint8_t>(text.begin(), text.end());
}

// The unit files (drive 1) a card's catalogue entries name: "transmitter language 480" is file
// 480, "fieldbus 433 PROFINET GSDML" file 433.
std::map<uint16_t, std::string> CardFiles(const std::vector<std::string>& prefixes) {
  std::map<uint16_t, std::string> files;
  for (const auto& [key, entry] : Catalogue()) {
    for (const std::string& prefix : prefixes) {
      if (key.rfind(prefix, 0) == 0) {
        files[static_cast<uint16_t>(std::stoi(key.substr(prefix.size())))] = key;
      }
    }
  }
  return files;
}

// --- What the virtual unit holds and heard --------------------------------------------------

// Files the unit was asked to create, and file blocks written into it.
int FileWrites(VirtualUnit& unit) {
  int blocks = 0;
  for (const sim::RequestRecord& r : unit.simulator().Requests()) {
    if (r.noise || r.isp || r.unit != 0 || r.bytes.size() < 4) continue;
    if ((r.bytes[1] == 'G' && r.bytes[2] == '2') || (r.bytes[1] == 'H' && r.bytes[3] == '2')) {
      ++blocks;
    }
  }
  return unit.CountRequests(0x29) + blocks;
}

// The update's own words and exit code, and that the unit ended up with the catalogue's
// software image in its flash (the checks the unit computes over its own flash are those of
// the image) and with every file of its card as the catalogue has it.
void ExpectCarriedRelease(VirtualUnit& unit, const std::string& softwareKey,
                          const std::vector<std::string>& filePrefixes) {
  EXPECT_EQ(StateItem(unit, "mode"), "software");
  EXPECT_EQ(StateItem(unit, "software"), "6.11r04");
  EXPECT_EQ(StateItem(unit, "software_runs"), "yes");
  const CatalogueEntry& software = Catalogue().at(softwareKey);
  EXPECT_EQ(StateItem(unit, "checksum"), "0x" + software.checksum);
  EXPECT_EQ(StateItem(unit, "check_word"), "0x" + software.checkWord);
  const std::map<uint16_t, std::string> files = CardFiles(filePrefixes);
  EXPECT_FALSE(files.empty());
  for (const auto& [number, key] : files) {
    const std::optional<sim::SimFile> file = unit.simulator().File(0, 1, number);
    ASSERT_TRUE(file.has_value()) << "no file 1:" << number;
    EXPECT_EQ(file->data, CatalogueBytes(key)) << "file 1:" << number;
  }
}

class UpdateEndToEnd : public ::testing::Test {
 protected:
  UpdateEndToEnd() {
    box.SetEnv("TOLVENORSAMPLEDATA", "1");
    box.SetEnv("TOLVENORLOCKDIR", box.path("locks"));
    std::filesystem::create_directories(box.path("locks"));
  }

  RunResult Run(VirtualUnit& unit, const std::vector<std::string>& args,
                const std::string& input = "") {
    unit.simulator().ClearRequests();
    return box.Run(args, input, 110000);
  }

  // The run log of the newest run ends with its last line whole, and no port lock is left.
  void ExpectClosedCleanly() {
    std::vector<std::string> logs = box.LogFiles();
    ASSERT_FALSE(logs.empty());
    std::sort(logs.begin(), logs.end());
    const std::string log = ReadWholeFile(logs.back());
    EXPECT_TRUE(std::regex_search(log, std::regex("\\d{6}: -- stopped\r\n"))) << log;
    EXPECT_TRUE(std::regex_search(log, std::regex("\\d{6}: \r\n$"))) << log;
    EXPECT_TRUE(std::filesystem::is_empty(box.path("locks")));
  }

  Sandbox box;
};

// --- A field update of each kind of unit ------------------------------------------------------

struct ExampleCase {
  const char* bus;
  const char* softwareKey;
  std::vector<std::string> filePrefixes;
  const char* shows;  // a line of this way of updating
  const char* bootRelease;
};

TEST_F(UpdateEndToEnd, EachExampleReachesTheCarriedReleaseAndASecondRunChangesNothing) {
  const ExampleCase cases[] = {
      {"ta1-605.bus", "TA1 transmitter software, LPC4078 build", {"transmitter language "},
       "Updating Tolvenor software (do not turn off the power!)...", "23"},
      {"da1-old.bus", "DA1/PA1 display software, LPC2478 build",
       {"LPC2478 display language ", "DA1 image ", "DA1 font ", "fieldbus "},
       "This DA1 display unit needs to be updated immediately.", "23"},
      {"vcom.bus", "TA1 transmitter software, LPC4078 build", {"transmitter language "},
       "Sending flash programmer to unit...", "23"},
  };
  for (const ExampleCase& c : cases) {
    SCOPED_TRACE(c.bus);
    VirtualUnit unit(box, e2e::ExampleBus(c.bus));
    START_UNIT(unit);

    RunResult first = Run(unit, {"-f", "-y"});
    EXPECT_EQ(first.exit_code, 0) << first.out;
    EXPECT_TRUE(Contains(first.out, c.shows)) << first.out;
    EXPECT_TRUE(Contains(first.out, "-- tolvenor software will be updated to 6.11r04\r\n"));
    EXPECT_TRUE(Contains(first.out, "Success: all operations are complete")) << first.out;
    ExpectCarriedRelease(unit, c.softwareKey, c.filePrefixes);
    EXPECT_EQ(StateItem(unit, "boot_release"), c.bootRelease);
    const std::string after = unit.simulator().StateText();

    RunResult second = Run(unit, {"-f", "-y"});
    EXPECT_EQ(second.exit_code, 0) << second.out;
    EXPECT_TRUE(Contains(second.out, "-- tolvenor software is already the correct version"))
        << second.out;
    EXPECT_TRUE(Contains(second.out, "Success: all operations are complete")) << second.out;
    EXPECT_EQ(McuWrites(unit), 0);
    EXPECT_EQ(FileWrites(unit), 0);
    EXPECT_FALSE(Contains(second.out, "Sending flash programmer to unit..."));
    EXPECT_EQ(unit.simulator().StateText(), after);
  }
}

// --- The options that change what is written and how ----------------------------------------

TEST_F(UpdateEndToEnd, WriteAlwaysRewritesTheSoftwareAndEveryFileOfACurrentUnit) {
  VirtualUnit unit(box, e2e::ExampleBus("ta1-605.bus"));
  START_UNIT(unit);
  ASSERT_EQ(Run(unit, {"-f", "-y"}).exit_code, 0);
  const std::string after = unit.simulator().StateText();

  RunResult r = Run(unit, {"-f", "-y", "-w", "-d"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(Contains(r.out, "-- updating tolvenor software because -w command line option "
                              "specified"))
      << r.out;
  EXPECT_GT(McuWrites(unit), 0);
  EXPECT_EQ(unit.CountRequests(0x29), 7);  // every language file of the transmitter set
  EXPECT_EQ(unit.simulator().StateText(), after);
  ExpectCarriedRelease(unit, "TA1 transmitter software, LPC4078 build", {"transmitter language "});
}

// A boot loader older than the carried release 23 is renewed with -l only; without -l a field
// update leaves it (and -w alone does not renew it either).
TEST_F(UpdateEndToEnd, BootLoaderRenewedOnlyWithTheOption) {
  std::string text = ReadWholeFile(std::string(SIM_EXAMPLES_DIR) + "/ta1-605.bus");
  text = std::regex_replace(text, std::regex("boot_release = 23"), "boot_release = 21");
  const struct {
    std::vector<std::string> args;
    const char* bootRelease;
  } cases[] = {
      {{"-f", "-y"}, "21"},
      {{"-f", "-y", "-w"}, "21"},
      {{"-f", "-y", "-l"}, "23"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    VirtualUnit unit(box, e2e::BusFromText(text));
    START_UNIT(unit);
    RunResult r = Run(unit, c.args);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(Contains(r.out, "-- tolvenor boot loader will be updated"),
              std::string(c.bootRelease) == "23")
        << r.out;
    EXPECT_EQ(StateItem(unit, "boot_release"), c.bootRelease);
    ExpectCarriedRelease(unit, "TA1 transmitter software, LPC4078 build", {"transmitter language "});
  }
}

// -r921600 programs at that speed and leaves the unit at its own; -p1 with the unit's speed
// finds a unit that talks with even parity; -v reads back what it wrote.
TEST_F(UpdateEndToEnd, ProgrammingSpeedParityAndVerification) {
  std::string text = ReadWholeFile(std::string(SIM_EXAMPLES_DIR) + "/ta1-605.bus");
  {
    SCOPED_TRACE("-r921600");
    VirtualUnit unit(box, e2e::BusFromText(text));
    START_UNIT(unit);
    RunResult r = Run(unit, {"-f", "-y", "-r921600"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    int fast = 0, other = 0;
    for (const sim::RequestRecord& rec : unit.simulator().Requests()) {
      if (rec.noise || rec.unit != 0 || rec.bytes.size() < 4 || rec.bytes[1] != 0x45) continue;
      if (rec.bytes[3] != 0x40 && rec.bytes[3] != 0x42) continue;
      (rec.settings.baud == 921600 ? fast : other)++;
    }
    EXPECT_GT(fast, 0);
    EXPECT_EQ(other, 0);
    EXPECT_EQ(unit.simulator().Status(0).listening.baud, 19200u);
    ExpectCarriedRelease(unit, "TA1 transmitter software, LPC4078 build", {"transmitter language "});
  }
  {
    SCOPED_TRACE("-p1");
    VirtualUnit unit(box, e2e::BusFromText(text + "parity = even\n"));
    START_UNIT(unit);
    RunResult r = Run(unit, {"-f", "-y", "-b19200", "-p1"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    ExpectCarriedRelease(unit, "TA1 transmitter software, LPC4078 build", {"transmitter language "});
  }
  {
    SCOPED_TRACE("-v");
    VirtualUnit unit(box, e2e::BusFromText(text));
    START_UNIT(unit);
    RunResult r = Run(unit, {"-f", "-y", "-v", "-d"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "Verifying new file")) << r.out;
    ExpectCarriedRelease(unit, "TA1 transmitter software, LPC4078 build", {"transmitter language "});
  }
  {
    // A flash cell that reads back wrong: only a verifying run notices, and says so.
    SCOPED_TRACE("-v with a bad cell");
    VirtualUnit unit(box, e2e::BusFromText(text + "fault = flip value 100\n"));
    START_UNIT(unit);
    RunResult r = Run(unit, {"-f", "-y", "-v"});
    EXPECT_NE(r.exit_code, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "Fatal Error: Verify file failed at ")) << r.out;
  }
}

// --- Refusals: the unit keeps what it had ----------------------------------------------------

TEST_F(UpdateEndToEnd, RefusalsLeaveTheUnitAsItWas) {
  const std::string ta1 = ReadWholeFile(std::string(SIM_EXAMPLES_DIR) + "/ta1-605.bus");
  const struct {
    const char* name;
    std::string bus;
    std::vector<std::string> args;
    std::string input;
    int exitCode;
    const char* shows;
    bool sampleConsent = true;  // TOLVENORSAMPLEDATA=1: the sample images may be written
  } cases[] = {
      {"sample firmware without consent", ta1, {"-f", "-y"}, "", 1,
       "This program carries sample firmware only; set TOLVENORSAMPLEDATA=1 to write it into a "
       "unit",
       false},
      {"downgrade guard",
       std::regex_replace(std::regex_replace(ta1, std::regex("software = 6.05r02"),
                                             "software = 6.12r01"),
                          std::regex("build_increment = 1"), "build_increment = 2"),
       {"-f", "-y"}, "", 0, "The software cannot be downgraded to 6.11r04\r\n"},
      {"no to the confirmation", ta1, {"-f"}, "n", 1,
       "Do you wish to upgrade this Tolvenor unit? (y/n)n\r\n"},
      {"virtual port without update files",
       ReadWholeFile(std::string(SIM_EXAMPLES_DIR) + "/vcom-nofiles.bus"), {"-f", "-y"}, "", 1,
       "Fatal Error: The unit does not support Update files, which are required on a vcom port"},
      {"old H8 unit", ReadWholeFile(std::string(SIM_EXAMPLES_DIR) + "/tx-strings.bus"),
       {"-f", "-y"}, "", 1,
       "Fatal Error: This version of Firmcaster is unable to update the software in old H8 "
       "units. Please use the older Firmcaster"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualUnit unit(box, e2e::BusFromText(c.bus));
    START_UNIT(unit);
    const std::string before = unit.simulator().StateText();
    if (c.sampleConsent) {
      box.SetEnv("TOLVENORSAMPLEDATA", "1");
    } else {
      box.UnsetEnv("TOLVENORSAMPLEDATA");
    }
    RunResult r = Run(unit, c.args, c.input);
    EXPECT_EQ(r.exit_code, c.exitCode) << r.out;
    EXPECT_TRUE(Contains(r.out, c.shows)) << r.out;
    EXPECT_EQ(c.exitCode == 0, Contains(r.out, "Success: all operations are complete")) << r.out;
    EXPECT_EQ(McuWrites(unit), 0);
    EXPECT_EQ(FileWrites(unit), 0);
    if (!c.sampleConsent) {
      EXPECT_EQ(unit.CountRequests(0x11), 0);  // not even sent into its boot loader
    }
    EXPECT_EQ(unit.simulator().StateText(), before);
  }
}

// --- Faults and interruptions, each followed by a run that completes the update --------------

TEST_F(UpdateEndToEnd, PowerCutInTheSoftwareWriteIsCompletedByTheNextRun) {
  std::string text = ReadWholeFile(std::string(SIM_EXAMPLES_DIR) + "/ta1-605.bus");
  VirtualUnit unit(box, e2e::BusFromText(text + "fault = powercut times 1 value 20\n"));
  START_UNIT(unit);

  RunResult cut = Run(unit, {"-f", "-y"});
  EXPECT_NE(cut.exit_code, 0) << cut.out;
  EXPECT_TRUE(Contains(cut.out, "Fatal Error: ")) << cut.out;
  EXPECT_FALSE(Contains(cut.out, "Success: all operations are complete"));
  EXPECT_EQ(StateItem(unit, "software_runs"), "no");

  RunResult again = Run(unit, {"-f", "-y"});
  EXPECT_EQ(again.exit_code, 0) << again.out;
  EXPECT_TRUE(Contains(again.out, "Success: all operations are complete")) << again.out;
  ExpectCarriedRelease(unit, "TA1 transmitter software, LPC4078 build", {"transmitter language "});
}

// Ctrl-C while the programmer goes into the unit's RAM and while the software goes into its
// flash: the run stops cleanly, and the next run completes the update. A stop in the flash
// write leaves the unit running the flash programmer, which no search finds: the operator
// turns the unit off and on, and its boot loader (no software runs any more) is found.
struct InterruptCase {
  const char* slowly;  // a fault that keeps the phase going long enough to be interrupted
  const char* waitFor;
  // The request note that shows the phase under way, and whether it must come after the
  // text (a silence shows once, perhaps just before the text is read).
  const char* underWay;
  bool sinceText;
  bool powerCycle;
};

class InterruptedUpdate : public UpdateEndToEnd {
 protected:
  void InterruptAndComplete(const InterruptCase& c) {
    const std::string text = ReadWholeFile(std::string(SIM_EXAMPLES_DIR) + "/ta1-605.bus");
    VirtualUnit unit(box, e2e::BusFromText(text + c.slowly));
    START_UNIT(unit);
    unit.simulator().ClearRequests();
    e2e::Process p = box.Start({"-f", "-y"});
    ASSERT_TRUE(p.WaitForOutput(c.waitFor, 60000)) << p.Output();
    // The stop comes once the phase is on the line: the silenced request, or the next block.
    const size_t heard = unit.simulator().RequestsSoFar();
    ASSERT_TRUE(e2e::AwaitRequestNote(unit, c.underWay, c.sinceText ? heard : 0)) << p.Output();
    p.Signal(SIGINT);
    RunResult stopped = p.Wait(20000);
    EXPECT_EQ(stopped.exit_code, 1) << stopped.out;
    EXPECT_TRUE(Contains(stopped.out, "\r\n-- stopped\r\n")) << stopped.out;
    EXPECT_FALSE(Contains(stopped.out, "Success"));
    ExpectClosedCleanly();
    EXPECT_NE(StateItem(unit, "software"), "6.11r04");

    unit.simulator().SetFaults(0, {});
    if (c.powerCycle) {
      // The unit finishes the flash work under way (an erase at 5 ms a KiB) first.
      EXPECT_TRUE(e2e::AwaitUnitIdle(unit));
      EXPECT_EQ(StateItem(unit, "mode"), "programmer");
      unit.simulator().PowerCycle(0);
      EXPECT_TRUE(e2e::WaitUntil(
          [&] { return unit.simulator().Status(0).online && StateItem(unit, "mode") == "boot"; },
          5000))
          << StateItem(unit, "mode");
    }
    RunResult again = Run(unit, {"-f", "-y"});
    EXPECT_EQ(again.exit_code, 0) << again.out;
    ExpectCarriedRelease(unit, "TA1 transmitter software, LPC4078 build", {"transmitter language "});
  }
};

// The unit is left in its boot loader, at the programmer's speed: the next run finds it there.
TEST_F(InterruptedUpdate, InTheProgrammerDownload) {
  InterruptAndComplete({"fault = silence on 0x24 times 1 value 3000\n", "Downloading programmer...",
                        "not heard (fault)", false, false});
}

TEST_F(InterruptedUpdate, InTheSoftwareWrite) {
  InterruptAndComplete({"fault = slowflash value 5\n",
                        "Updating Tolvenor software (do not turn off the power!)...", "flash busy",
                        true, true});
}

}  // namespace
