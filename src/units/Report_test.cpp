#include "units/Report.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "QuillSub/testing/FatalTesting.h"
#include "QuillSub/testing/QuillSubTesting.h"
#include "units/testing/RpcTesting.h"

namespace firmcaster {

namespace {

using units_testing::Bytes;
using units_testing::UnitsTest;

class ReportTest : public UnitsTest {
 protected:
  // The base set-up runs first, so the debug setting made here is the one that holds when the test
  // body starts. Tests that want the mask and checksum lines switch it on themselves.
  void SetUp() override {
    UnitsTest::SetUp();
    RunSettings.DebugOn = false;  // the report as the operator sees it
  }

  // The unit on the port: a TX3579 transmitter (H8S2145) running software 3.07, which tells
  // nothing about its boot loader.
  void OlderTx3579(uint8_t bootLoaderVersion) {
    unit.cardNumber = 620;
    unit.circuitCode = 3;
    unit.softwareVersion = 307;
    unit.mcuType = kMcuH8S2145;
    unit.bootLoaderVersion = bootLoaderVersion;
    unit.bootRate = 9600;  // the H8S2145 boot loader talks at 9600
  }

  // A DA2 display running 6.12r03b, as its identity reads leave it.
  static Unit Display() {
    // The fields are chosen to exercise the formatting: variant letter 2 and number 3 become "B3",
    // and version 612 with release 3 and variant 'b' becomes "v6.12r03b". ProductNumber is left
    // alone, and the expected report accordingly has no product line.
    Unit u;
    u.Mode = modeTolvenorSoftware;
    u.Address = 5;
    u.CardNumber = 653;
    u.CircuitCode = 4;
    u.CardVariantLetter = 2;
    u.CardVariantNumber = 3;
    u.SoftwareVersion = 612;
    u.SoftwareRelease = 3;
    u.SoftwareVariant = 'b';
    u.SerialNumber = 100234;
    // Year, month, day, hour, minute, second, with the year counted from 2000. The single digits
    // show the zero padding: this prints as 2023-07-04 09:05:00.
    const uint8_t built[6] = {23, 7, 4, 9, 5, 0};
    for (int i = 0; i < 6; ++i) u.BuildTime[i] = built[i];
    u.BuildIncrement = 17;
    u.InformationText = String("Line 2 indicator");
    u.ModbusAddress = 5;
    u.BootLoaderVersion = 4;
    u.BootLoaderRelease = 23;
    // This flag alone raises no warning, so the basic report ends with the MCU line. The release
    // of 23 set above is past the limit of 4, so flags added by a test do take effect.
    u.BootFlags = kBootFlagChecksumEnabled;
    u.McuType = kMcuLpc4337;
    u.UnitClass = kClassDisplay;
    u.Checksum = 0x00C0FFEE;
    u.CheckWord = 0x0BAD;
    // Short values on purpose: they show that the masks are padded to four hex digits.
    u.MaskFt = 0x1;
    u.MaskRt = 0xA2;
    u.MaskNew = 0xFFFF;
    return u;
  }

  // A TX3579 transmitter on software 3.07.
  static Unit Tx3579() {
    // Version 307 splits into 307 / 100 = 3 and 307 % 100 = 7, and the remainder needs its leading
    // zero to read v3.07 and not v3.7. The information text and Modbus address stay unset, so
    // their lines are absent from the expected report.
    Unit u;
    u.Mode = modeTolvenorSoftware;
    u.Address = 5;
    u.CardNumber = 620;
    u.CircuitCode = 3;
    u.SoftwareVersion = 307;
    u.ProductNumber = 4711;
    u.SerialNumber = 2001;
    const uint8_t built[6] = {9, 11, 30, 14, 2, 59};
    for (int i = 0; i < 6; ++i) u.BuildTime[i] = built[i];
    u.BootLoaderVersion = 3;
    u.BootLoaderRelease = 12;
    u.McuType = kMcuH8S2145;
    u.UnitClass = kClassTransmitter;
    return u;
  }

  // Clearing first lets one test make several reports and compare each by itself.
  std::string Report(const Unit& u) {
    ClearOut();
    ReportUnit(u);
    return Out();
  }
};

// The report of an unchanged Display() with debug output off. It must be kept in step with that
// record, since the warning cases also use it as the text in front of their warnings.
const char* const kDisplayReport =
    "   Unit Type       : DA2/PA2 Display\r\n"
    "   Card            : c653r4B3\r\n"
    "   Software        : v6.12r03b\r\n"
    "   Serial No       : 100234\r\n"
    "   Build time      : 2023-07-04 09:05:00\r\n"
    "   Build increment : 17\r\n"
    "   Information     : Line 2 indicator\r\n"
    "   Modbus Address  : 5\r\n"
    "   Boot loader     : v4 r23\r\n"
    "   MCU Type        : LPC4337\r\n";

TEST_F(ReportTest, UnitInItsSoftware) { EXPECT_EQ(Report(Display()), kDisplayReport); }

// With debug on, the two kinds of output interleave in the order ReportUnit writes them: masks
// after the product line, checksum at the end. Product number 88 is set so that the optional
// product line shows its place too.
TEST_F(ReportTest, MasksAndChecksumGoToTheDebugOutput) {
  RunSettings.DebugOn = true;
  Unit u = Display();
  u.ProductNumber = 88;
  EXPECT_EQ(Report(u),
            "   Unit Type       : DA2/PA2 Display\r\n"
            "   Card            : c653r4B3\r\n"
            "   Software        : v6.12r03b\r\n"
            "   Product         : PX88\r\n"
            "   Masks           : ft$0001  rt$00A2  new$FFFF\r\n"
            "   Serial No       : 100234\r\n"
            "   Build time      : 2023-07-04 09:05:00\r\n"
            "   Build increment : 17\r\n"
            "   Information     : Line 2 indicator\r\n"
            "   Modbus Address  : 5\r\n"
            "   Boot loader     : v4 r23\r\n"
            "   MCU Type        : LPC4337\r\n"
            "   Checksum        : 00C0FFEE 0BAD\r\n");
}

// For this MCU the "Boot loader" label and version are skipped but the release is still written,
// which leaves a line holding just " r12".
TEST_F(ReportTest, H8S2145UnitShowsTheShortFormsAndNoBootLoaderLabel) {
  EXPECT_EQ(Report(Tx3579()),
            "   Unit Type       : TX3579 Transmitter\r\n"
            "   Card            : 620\r\n"
            "   Circuit code    : 3\r\n"
            "   Software        : v3.07\r\n"
            "   Product         : PX4711\r\n"
            "   Serial No       : 2001\r\n"
            "   Build time      : 2009-11-30 14:02:59\r\n"
            "   Build increment : 0\r\n"
            " r12\r\n"
            "   MCU Type        : H8S2145\r\n");

  // Release 3 is below the limit of 4, so the release goes as well and what remains of the boot
  // loader line is its line end: an empty line before the MCU type.
  Unit oldBootLoader = Tx3579();
  oldBootLoader.BootLoaderRelease = 3;
  EXPECT_NE(Report(oldBootLoader).find("   Build increment : 0\r\n\r\n   MCU Type        : "),
            std::string::npos)
      << Out();
}

// A zero variant is still printed, as "-0", whereas an empty information text and a zero Modbus
// address drop their whole lines.
TEST_F(ReportTest, VariantAbsentAndOptionalLinesLeftOut) {
  Unit u = Display();
  u.CardVariantLetter = 0;
  u.CardVariantNumber = 0;
  u.InformationText = String();
  u.ModbusAddress = 0;
  EXPECT_EQ(Report(u),
            "   Unit Type       : DA2/PA2 Display\r\n"
            "   Card            : c653r4-0\r\n"
            "   Software        : v6.12r03b\r\n"
            "   Serial No       : 100234\r\n"
            "   Build time      : 2023-07-04 09:05:00\r\n"
            "   Build increment : 17\r\n"
            "   Boot loader     : v4 r23\r\n"
            "   MCU Type        : LPC4337\r\n");
}

// ReportUnit returns early below release 4, before it looks at the checksum or the flags. The
// flags set here would otherwise give warnings, and debug is on so that a checksum line would be
// seen.
TEST_F(ReportTest, BootLoaderBeforeReleaseFourShowsNoReleaseChecksumOrWarnings) {
  RunSettings.DebugOn = true;
  Unit u = Display();
  u.BootLoaderRelease = 3;
  u.BootFlags = kBootFlagPreProduction | kBootFlagJtagUnlocked;
  u.UnitFlags = kUnitFlagCardTester;
  const std::string report = Report(u);
  EXPECT_NE(report.find("   Boot loader     : v4\r\n   MCU Type        : LPC4337\r\n"),
            std::string::npos)
      << report;
  EXPECT_EQ(report.find("Checksum"), std::string::npos) << report;
  // This run of blanks is the indent that starts each warning line and is longer than any gap in
  // the other lines, so its absence rules out all the warnings at once.
  EXPECT_EQ(report.find("                     "), std::string::npos) << report;

  // The same record one release higher: 4 itself counts as reporting, and the checksum and
  // warnings appear.
  u.BootLoaderRelease = 4;
  const std::string release4 = Report(u);
  EXPECT_NE(release4.find("   Boot loader     : v4 r4\r\n"), std::string::npos) << release4;
  EXPECT_NE(release4.find("   Checksum        : 00C0FFEE 0BAD\r\n"), std::string::npos);
  EXPECT_NE(release4.find("Test software present"), std::string::npos);
}

TEST_F(ReportTest, Warnings) {
  const std::string test = "                     Test software present (pre-production board)\r\n";
  const std::string preProduction = "                     - pre-production boot loader\r\n";
  const std::string cardTester = "                     - card tester software\r\n";
  const std::string jtag = "                     WARNING: JTAG interface is active!\a\r\n";
  // In the boot flags 0x80 gives the pre-production warning and 0x40 the JTAG one; in the unit
  // flags 0x80 marks the card tester and 0x40 an active JTAG. Either JTAG bit is enough alone, but
  // the JTAG test is an else branch, reached when neither test software bit is set.
  struct Case {
    uint8_t bootFlags, unitFlags;
    std::string warnings;
  } cases[] = {
      {0x02, 0x01, ""},
      {0x82, 0x00, test + preProduction},
      {0x42, 0x80, test + cardTester},  // the test software warning hides the JTAG one
      {0x82, 0x80, test + preProduction + cardTester},
      {0x42, 0x00, jtag},
      {0x02, 0x40, jtag},
  };
  for (const Case& c : cases) {
    Unit u = Display();
    u.BootFlags = c.bootFlags;
    u.UnitFlags = c.unitFlags;
    EXPECT_EQ(Report(u), kDisplayReport + c.warnings)
        << std::hex << int{c.bootFlags} << " " << int{c.unitFlags};
  }
}

// Serial number, build time, build increment, information and Modbus address depend on the mode,
// so they vanish although the record still holds them. The card text loses its variant too: c653r4
// in place of c653r4B3.
TEST_F(ReportTest, UnitInItsBootLoaderShowsNoSoftwareDetails) {
  Unit u = Display();
  u.Mode = modeTolvenorBootLoader;
  EXPECT_EQ(Report(u),
            "   Unit Type       : DA2/PA2 Display\r\n"
            "   Card            : c653r4\r\n"
            "   Software        : v6.12r03b\r\n"
            "   Boot loader     : v4 r23\r\n"
            "   MCU Type        : LPC4337\r\n");
}

// Both conditions are needed: serial number 1 with 5.99 hides the lines, and the same serial
// number with 6.00 brings them back.
TEST_F(ReportTest, SerialNumberOneBeforeSixLeavesOutTheBootLoaderLines) {
  Unit u = Display();
  u.SerialNumber = 1;
  u.SoftwareVersion = 599;
  const std::string report = Report(u);
  EXPECT_EQ(report.find("Boot loader"), std::string::npos) << report;
  EXPECT_EQ(report.find("MCU Type"), std::string::npos) << report;
  u.SoftwareVersion = 600;
  EXPECT_NE(Report(u).find("   Boot loader     : v4 r23\r\n"), std::string::npos);
}

// --- The interrogation --------------------------------------------------------------------

TEST_F(ReportTest, InterrogationReportsTheUnitAndEveryUnitBehindIt) {
  // A TA1 transmitter with an RA1 remote I/O unit and a DA2 display on its bus, and an ID
  // that nothing answers.
  unit.advancedExtra = 2;
  sim::UnitConfig& ra1 = AddRemote(3);
  ra1.cardNumber = 649;
  ra1.circuitCode = 1;
  ra1.mcuType = kMcuLpc1768;
  ra1.serialNumber = 300001;
  ra1.informationText = "Silo\t4";
  sim::UnitConfig& da2 = AddRemote(9);
  da2.cardNumber = 653;
  da2.circuitCode = 4;
  da2.mcuType = kMcuLpc4337;
  da2.bootLoaderVersion = 4;
  da2.serialNumber = 900009;
  da2.variantLetter = 0;
  da2.variantNumber = 0;
  da2.productNumber = 0;
  // Listed on the bus, but never heard.
  AddRemote(12).faults = {{sim::FaultKind::kSilence, sim::kAnyCommand, -1, 1.0, 100000000}};

  Unit connected;
  connected.Mode = modeTolvenorSoftware;
  connected.Address = 5;
  connected.SoftwareVersion = 611;
  connected.UnitClass = kClassTransmitter;
  InterrogateUnits(connected);

  EXPECT_EQ(Out(),
            "   Unit Type       : TA1 Transmitter\r\n"
            "   Card            : c648r6B1\r\n"
            "   Software        : v6.11r04\r\n"
            "   Product         : PX1234\r\n"
            "   Serial No       : 100234\r\n"
            "   Build time      : 2023-07-04 09:05:00\r\n"
            "   Build increment : 9\r\n"
            "   Modbus Address  : 5\r\n"
            "   Boot loader     : v3 r23\r\n"
            "   MCU Type        : LPC4078\r\n"
            "Tolvenor Unit(s) found: 3 9 12\r\n"
            "Tolvenor Unit: 3\r\n"
            "   Unit Type       : RA1 Remote I/O Unit\r\n"
            "   Card            : c649r1B1\r\n"
            "   Software        : v6.11r04\r\n"
            "   Product         : PX1234\r\n"
            "   Serial No       : 300001\r\n"
            "   Build time      : 2023-07-04 09:05:00\r\n"
            "   Build increment : 9\r\n"
            "   Information     : Silo:4\r\n"
            "   Modbus Address  : 3\r\n"
            "   Boot loader     : v3 r23\r\n"
            "   MCU Type        : LPC1768\r\n"
            "Tolvenor Unit: 9\r\n"
            "   Unit Type       : DA2/PA2 Display\r\n"
            "   Card            : c653r4-0\r\n"
            "   Software        : v6.11r04\r\n"
            "   Serial No       : 900009\r\n"
            "   Build time      : 2023-07-04 09:05:00\r\n"
            "   Build increment : 9\r\n"
            "   Modbus Address  : 9\r\n"
            "   Boot loader     : v4 r23\r\n"
            "   MCU Type        : LPC4337\r\n"
            "Tolvenor Unit: 12\r\n");
  EXPECT_EQ(connected.Mode, modeTolvenorSoftware);
  EXPECT_TRUE(Sent(0x1C).empty()) << "a reported unit is not asked about a virtual port";
  EXPECT_TRUE(Sent(0x11).empty());
}

// A unit that does not answer ListRemoteUnits must not look like one without remote units.
TEST_F(ReportTest, InterrogationEndsWhenTheBusCannotBeListed) {
  // A remote is really there, so carrying on after the failed listing would hide it.
  AddRemote(3);
  unit.faults = {{sim::FaultKind::kDrop, 0x17, -1, 1.0, -1}};  // no answer
  Unit connected;
  connected.Mode = modeTolvenorSoftware;
  connected.Address = 5;
  connected.SoftwareVersion = 611;
  connected.UnitClass = kClassTransmitter;
  EXPECT_EQ(fatal_testing::FatalExitCode([&] { InterrogateUnits(connected); }), 1);
  EXPECT_NE(Out().find("Fatal Error: Unable to list the units on the bus"), std::string::npos)
      << Out();
  EXPECT_EQ(Out().find("Tolvenor Unit(s) found"), std::string::npos);
  // An unanswered listing is sent eight times before it counts as failed; an answered one is sent
  // once, as the virtual port test shows.
  EXPECT_EQ(Sent(0x17).size(), 8u);
}

TEST_F(ReportTest, InterrogationTakesAnOlderUnitThroughItsBootLoader) {
  OlderTx3579(3);
  unit.productNumber = 4711;
  unit.bootLoaderRelease = 12;
  unit.bootFlags = kBootFlagChecksumEnabled | kBootFlagJtagUnlocked;
  unit.checksum = 0x0001F00D;

  Unit connected = Tx3579();
  connected.SerialNumber = 0;  // software before 6.00 reports none
  connected.BootLoaderVersion = 0;
  connected.BootLoaderRelease = 0;
  connected.McuType = kMcuH8S2145;
  RunSettings.UnitId = 5;
  InterrogateUnits(connected);

  const std::string report =
      "Tolvenor Unit: 5\r\n"
      "   Unit Type       : TX3579 Transmitter\r\n"
      "   Card            : 620\r\n"
      "   Circuit code    : 3\r\n"
      "   Software        : v3.07\r\n"
      "   Product         : PX4711\r\n"
      " r12\r\n"
      "   MCU Type        : H8S2145\r\n"
      "                     WARNING: JTAG interface is active!\a\r\n";
  const std::string out = Out();
  EXPECT_NE(out.find(report), std::string::npos) << out;
  EXPECT_EQ(out.rfind("Tolvenor Unit: 5\r\n", 0), 0u) << out;
  EXPECT_EQ(out.find("Tolvenor Unit(s) found"), std::string::npos);
  // Into the boot loader and out again.
  EXPECT_FALSE(Sent(0x11).empty());
  EXPECT_EQ(Sent(0x13).size(), 1u);
  ASSERT_FALSE(Sent(0x32).empty());
  EXPECT_EQ(Sent(0x32).back()[0], 1);
  EXPECT_EQ(bus.Direct().Mode(), sim::UnitMode::kSoftware);
  EXPECT_EQ(connected.Mode, modeUnknown);
  EXPECT_EQ(connected.Checksum, 0x0001F00Du);
  // Nothing is asked of software that cannot answer it.
  EXPECT_TRUE(Sent(0x14).empty());
  EXPECT_TRUE(Sent(0x17).empty());
  EXPECT_TRUE(Sent(0x1C).empty());
}

// The interrogation chooses the programmer of every unit it reports (the unit on the port,
// the units behind it, an older unit through its boot loader): a unit the program has no
// programmer for ends the run there.
TEST_F(ReportTest, InterrogationEndsAtAUnitWithoutAProgrammer) {
  const char kUnsupported[] =
      "Fatal Error: Firmcaster cannot update this unit: unsupported boot loader version";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    int reported;  // units reported before the run ends
  };
  const Case cases[] = {
      {"the unit on the port", [this] { unit.bootLoaderVersion = 9; }, 0},
      {"a unit behind it",
       [this] {
         sim::UnitConfig& remote = AddRemote(3);
         remote.cardNumber = 649;
         remote.circuitCode = 1;
         remote.mcuType = kMcuLpc1768;
         remote.bootLoaderVersion = 9;
       },
       1},
      {"an older unit through its boot loader",
       [this] { OlderTx3579(9); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    unit = units_testing::TestUnitConfig();
    remotes.clear();
    bus.Rebuild();
    ClearOut();
    c.arrange();
    Unit connected;
    connected.Mode = modeTolvenorSoftware;
    connected.Address = 5;
    connected.SoftwareVersion = static_cast<int16_t>(unit.softwareVersion);
    connected.UnitClass = kClassTransmitter;
    RunSettings.UnitId = 5;
    EXPECT_EQ(fatal_testing::FatalExitCode([&] { InterrogateUnits(connected); }), 1);
    const std::string out = Out();
    EXPECT_NE(out.find(kUnsupported), std::string::npos) << out;
    // Ended at that unit, before its report.
    EXPECT_EQ(quillsub_testing::CountOccurrences(out, "   Unit Type"), c.reported) << out;
  }
}

// Advanced information fails after eight tries, so nothing is reported yet. Version 606 still has
// its bus listed, and with no remotes that prints nothing. The virtual port answer then ends the
// job before the boot loader path, leaving the output empty and the mode as it was.
TEST_F(ReportTest, InterrogationStopsAtAVirtualPort) {
  unit.softwareVersion = 606;
  unit.vcom = 1;
  unit.faults = {{sim::FaultKind::kDrop, 0x14, -1, 1.0, -1}};  // no advanced information
  Unit connected;
  connected.Mode = modeTolvenorSoftware;
  connected.Address = 5;
  connected.SoftwareVersion = 606;
  InterrogateUnits(connected);
  EXPECT_EQ(Sent(0x14).size(), 8u);
  EXPECT_EQ(Sent(0x17).size(), 1u);
  EXPECT_EQ(Sent(0x1C).size(), 1u);
  EXPECT_TRUE(Sent(0x11).empty());
  EXPECT_EQ(Out(), "");
  EXPECT_EQ(connected.Mode, modeTolvenorSoftware);
}

TEST_F(ReportTest, InterrogationStopsWhenTheUnitDoesNotRestart) {
  unit.cardNumber = 620;
  unit.softwareVersion = 307;
  unit.mcuType = kMcuH8S2145;
  unit.bootLoaderRelease = 12;
  unit.bootRate = 9600;
  // Reset never reaches the unit.
  script = [](const Bytes& request) -> std::optional<Bytes> {
    // An empty answer stands for silence, while nullopt leaves the request to the simulated unit.
    // Entering the boot loader and reading it therefore succeed, and the job fails at the restart.
    if (request[3] == 0x32) return Bytes{};
    return std::nullopt;
  };
  Unit connected = Tx3579();
  EXPECT_EQ(fatal_testing::FatalExitCode([&] { InterrogateUnits(connected); }), 1);
  EXPECT_NE(Out().find("Fatal Error: Unable to restart unit\r\n"), std::string::npos) << Out();
}

}  // namespace

}  // namespace firmcaster
