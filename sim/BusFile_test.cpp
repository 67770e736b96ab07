/*
 * Feeds bus files and inline bus texts to the reader and checks either the Bus it fills or the
 * error text it gives. LoadBus is tried on the example files and on a path that cannot be read;
 * ParseBus gets its text straight from the tests, with a short source name that then shows up in
 * the messages. The expectations cover values derived after reading, such as the MCU and the line
 * speeds, and no test calls FinishBus itself. The tests share no state: each case starts with its
 * own Bus and error string.
 */
#include "BusFile.h"

#include <gtest/gtest.h>

namespace sim {
namespace {

TEST(BusFile, ExamplesLoad) {
  struct Case {
    const char* file;
    UnitMode mode;
    uint16_t card;
    uint8_t mcu;
    size_t remotes;
  };
  // Columns: file, mode, card, MCU, number of remote units. The blank chip is the one row with
  // card 0, since a card is required only of units that are not blank.
  const Case cases[] = {
      {"ta1.bus", UnitMode::kSoftware, 648, 4, 0},
      {"da2-remotes.bus", UnitMode::kSoftware, 653, 6, 2},
      {"bootloader.bus", UnitMode::kBootLoader, 659, 6, 0},
      {"blank.bus", UnitMode::kBlank, 0, 6, 0},
      {"dx90.bus", UnitMode::kSoftware, 611, 2, 0},
      {"programmer.bus", UnitMode::kProgrammer, 620, 2, 0},
      {"da2-bus.bus", UnitMode::kSoftware, 653, 6, 2},
      {"jig-proxy.bus", UnitMode::kSoftware, 652, 7, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Bus bus;
    std::string error;
    // ASSERT leaves the whole test, so the first file that does not load keeps the rows after it
    // from being tried.
    ASSERT_TRUE(LoadBus(std::string(SIM_EXAMPLES_DIR) + "/" + c.file, bus, error)) << error;
    // Only the jig-proxy.bus row expects this card. The branch tests the card that was loaded, not
    // the expected one; were the wrong card loaded, the branch would be skipped and the card check
    // below would report it.
    if (bus.unit.cardNumber == kTestJigCard) {
      ASSERT_EQ(bus.proxied.size(), 1u);
      EXPECT_EQ(bus.proxied[0].proxyPort, 2);
      EXPECT_EQ(bus.proxied[0].rate, 57600u);
    }
    EXPECT_EQ(bus.unit.mode, c.mode);
    EXPECT_EQ(bus.unit.cardNumber, c.card);
    EXPECT_EQ(bus.unit.mcuType, c.mcu);
    EXPECT_EQ(bus.remotes.size(), c.remotes);
  }
}

// The values in the text differ from UnitConfig's defaults, so a setting that is accepted but not
// stored fails here. A new setting added to the text should keep to that.
TEST(BusFile, EverySettingIsRead) {
  // A raw string, so the backslashes reach the parser as written and its own escape handling is
  // tested. The text also has '#' in two roles: after the card number it starts a comment, inside
  // the quoted info it is plain text.
  const char* text = R"(
seed = 42
[unit]
name = "Test \"unit\""
mode = programmer
card = 0x0285            # 645 is not in the card table, so the MCU is given
circuit = 7
mcu = 3
variant = C4
product = 1234
software = 6.12r03b
build_increment = 9
build_time = 2023-07-04 09:05:00
serial = 4000000000
modbus = 12
id = 14
flags = 0xC1
info = "a\tb\x01#c"
masks = 1 0x20 300
boot_version = 4
boot_release = 14
boot_flags = 0x82
buffer_size = 512
checksum = 0xDEADBEEF
check_word = 0xCAFE
rates = 9600 115200
rate = 115200
parity = even
boot_rate = 57600
restart_ms = 5
boot_delay_ms = 6
ready_after_ms = 700
vcom = 1
advanced_extra = 7
extended_extra = 3
length_header = mirror
fault = drop on 0x10 times 2
fault = junk on ping rate 0.5 value 4
eeprom = 8k
strings_file = hex 0102 zeros 2
backup = "cal" zeros 2
[remote]
card = 649
modbus = 3
)";
  Bus bus;
  std::string error;
  ASSERT_TRUE(ParseBus(text, "t.bus", bus, error)) << error;
  const UnitConfig& u = bus.unit;
  EXPECT_EQ(bus.seed, 42u);
  EXPECT_EQ(u.name, "Test \"unit\"");
  EXPECT_EQ(u.mode, UnitMode::kProgrammer);
  // 0x0285 is 2 * 256 + 8 * 16 + 5 = 645.
  EXPECT_EQ(u.cardNumber, 645);
  EXPECT_EQ(u.circuitCode, 7);
  EXPECT_EQ(u.mcuType, 3);
  // "C4" splits into a letter counted from A = 1, so C gives 3, and the number 4.
  EXPECT_EQ(u.variantLetter, 3);
  EXPECT_EQ(u.variantNumber, 4);
  EXPECT_EQ(u.productNumber, 1234);
  // "6.12r03b" fills three fields: 6.12 in hundredths is 612, r03 is release 3, and the suffix b
  // is kept as its character.
  EXPECT_EQ(u.softwareVersion, 612);
  EXPECT_EQ(u.softwareRelease, 3);
  EXPECT_EQ(u.softwareVariant, 'b');
  EXPECT_EQ(u.buildIncrement, 9);
  EXPECT_EQ(u.buildTime, (std::array<uint8_t, 6>{23, 7, 4, 9, 5, 0}));
  // Above 2147483647, so this fails if the number passes through a signed 32-bit type.
  EXPECT_EQ(u.serialNumber, 4000000000u);
  EXPECT_EQ(u.modbusAddress, 12);
  // The given id wins over Modbus address 12. The remote below gives no id, so its Id() falls back
  // to its Modbus address 3.
  EXPECT_EQ(u.Id(), 14);
  EXPECT_EQ(u.unitFlags, 0xC1);
  EXPECT_EQ(u.informationText, std::string("a\tb\x01#c"));
  EXPECT_EQ(u.maskFt, 1);
  EXPECT_EQ(u.maskRt, 0x20);
  EXPECT_EQ(u.maskNew, 300);
  EXPECT_EQ(u.bootLoaderVersion, 4);
  EXPECT_EQ(u.bootLoaderRelease, 14);
  EXPECT_EQ(u.bootFlags, 0x82);
  EXPECT_EQ(u.bufferSize, 512);
  EXPECT_EQ(u.checksum, 0xDEADBEEFu);
  EXPECT_EQ(u.checkWord, 0xCAFE);
  // Rates that are given replace the MCU's default list; they are not added to it.
  EXPECT_EQ(u.rates, (std::vector<uint32_t>{9600, 115200}));
  EXPECT_EQ(u.rate, 115200u);
  EXPECT_TRUE(u.evenParity);
  EXPECT_EQ(u.bootRate, 57600u);
  EXPECT_EQ(u.restartMs, 5u);
  EXPECT_EQ(u.bootDelayMs, 6u);
  EXPECT_EQ(u.readyAfterMs, 700u);
  EXPECT_EQ(u.vcom, 1);
  EXPECT_EQ(u.advancedExtra, 7);
  EXPECT_EQ(u.extendedExtra, 3);
  EXPECT_EQ(u.lengthHeader, LengthHeaderMode::kMirror);
  ASSERT_EQ(u.faults.size(), 2u);
  // Parts left out of a fault line take fixed values: no "times" reads as -1, no "rate" as 1.0 and
  // no "value" as -1. The first rule lacks rate and value, the second lacks times.
  EXPECT_EQ(u.faults[0], (FaultRule{FaultKind::kDrop, 0x10, 2, 1.0, -1}));
  EXPECT_EQ(u.faults[1], (FaultRule{FaultKind::kJunk, kPingCommand, -1, 0.5, 4}));
  EXPECT_EQ(u.eeprom, EepromKind::kSmall);
  // The pieces on one line are joined in order: hex 0102 gives 1, 2 and zeros 2 appends 0, 0.
  EXPECT_EQ(u.stringsFile, (std::vector<uint8_t>{1, 2, 0, 0}));
  EXPECT_EQ(u.backupFields, (std::vector<uint8_t>{'c', 'a', 'l', 0, 0}));
  ASSERT_EQ(bus.remotes.size(), 1u);
  EXPECT_EQ(bus.remotes[0].Id(), 3);
  // The remote names no MCU and gets 5 from its own card 649, not the 3 set for the unit on the
  // port.
  EXPECT_EQ(bus.remotes[0].mcuType, 5);
}

TEST(BusFile, DefaultsFollowTheCard) {
  Bus bus;
  std::string error;
  // The unit gives no Modbus address and so takes 1; the remote needs another one, or the bus
  // would be refused for a duplicate ID.
  ASSERT_TRUE(ParseBus("[unit]\ncard = 611\n[remote]\ncard = 647\ncircuit = 6\nmodbus = 2\n", "t",
                       bus, error))
      << error;
  EXPECT_EQ(bus.unit.mcuType, 2);  // H8S2145
  EXPECT_EQ(bus.unit.rates, (std::vector<uint32_t>{9600, 19200, 38400, 57600, 115200}));
  EXPECT_EQ(bus.unit.Id(), 1);
  EXPECT_EQ(bus.unit.rate, 19200u);
  EXPECT_FALSE(bus.unit.evenParity);
  EXPECT_EQ(bus.unit.eeprom, EepromKind::kLarge);
  EXPECT_TRUE(bus.unit.stringsFile.empty());
  // Card 647 needs its circuit to settle the MCU: circuit 6 gives 7, while circuit 5 is refused in
  // the error table below.
  EXPECT_EQ(bus.remotes[0].mcuType, 7);
  EXPECT_EQ(bus.remotes[0].rates.back(), 921600u);
}

TEST(BusFile, ErrorsNameTheLine) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Mistakes tied to one line are reported as "t:3:", those found on the finished section or bus
  // as "t:" without a line. Several rows sit just past a limit: 8193 is 8 * 1024 + 1, 131073 is
  // 128 * 1024 + 1, and 257 is one more than the backup area. In the 8193 row eeprom follows
  // strings_file, so the size can only be judged once both are known. The shared_id row clashes
  // with the unit on the port, which the setting does not excuse; it is meant for two remotes.
  const Case cases[] = {
      {"card = 648\n", "t:1: 'card' belongs in a [unit]"},
      {"[unit]\ncard = 648\ncard = 649\n", "t:3: card given twice"},
      {"[unit]\ncard = 70000\n", "t:2: card: '70000' is not a number from 0 to 65535"},
      {"[unit]\ncard = 648\nsoftware = 6.1\n", "t:3: software: '6.1' is not a software version"},
      {"[unit]\ncard = 648\nbuild_time = 2023-13-01 00:00:00\n", "t:3: build_time:"},
      {"[unit]\ncard = 648\ninfo = \"open\n", "t:3: info: missing closing quote"},
      {"[unit]\ncard = 648\ncolour = red\n", "t:3: unknown setting 'colour'"},
      {"[unit]\ncard = 648\nfault = explode\n", "t:3: fault: unknown fault kind 'explode'"},
      {"[unit]\ncard = 648\nadvanced_extra = 8\n", "t:3: advanced_extra:"},
      {"[unit]\ncard = 648\n[unit]\n", "t:3: a bus has one [unit]"},
      {"[remote]\ncard = 648\n", "t:1: [remote] comes after the [unit]"},
      {"[unit]\ncard = 648\nbogus line\n", "t:3: expected 'key = value'"},
      {"seed = 1\n", "t: no [unit] section"},
      {"[unit]\nmodbus = 4\n", "t: unit: card is missing"},
      {"[unit]\ncard = 647\ncircuit = 5\n", "does not tell the MCU; set mcu"},
      {"[unit]\ncard = 648\nmodbus = 240\n", "unit ID 240 cannot be used"},
      {"[unit]\ncard = 648\nmodbus = 3\n[remote]\ncard = 649\nmodbus = 3\n",
       "unit ID 3 is already in use"},
      {"[unit]\ncard = 648\n[remote]\ncard = 649\nmodbus = 4\n[remote]\ncard = 648\nmodbus = 4\n",
       "unit ID 4 is already in use"},
      {"[unit]\ncard = 648\nmodbus = 3\n[remote]\ncard = 649\nmodbus = 3\nshared_id = yes\n",
       "unit ID 3 is already in use"},
      {"[unit]\ncard = 648\n[remote]\ncard = 649\nshared_id = maybe\n",
       "t:5: shared_id: shared_id is yes or no"},
      {"[unit]\ncard = 648\nboot_flags = 0x03\n", "no software is present, but mode is software"},
      {"[unit]\nmode = blank\n[remote]\ncard = 649\n", "a blank chip has no remote units"},
      {"[unit]\ncard = 648\n[remote]\ncard = 649\nmode = boot\nmodbus = 4\n",
       "remote units start in their software"},
      {"[unit]\ncard = 620\n[remote]\ncard = 649\nmode = programmer\n",
       "remote units start in their software"},
      {"[unit]\ncard = 620\nmode = flash\n",
       "t:3: mode: mode is software, boot, programmer or blank"},
      {"[unit]\ncard = 620\neeprom = 64k\n", "t:3: eeprom: eeprom is 8k, 128k or failed"},
      {"[unit]\ncard = 620\nstrings_file = hex 123\n", "t:3: strings_file: hex needs an even"},
      {"[unit]\ncard = 620\nstrings_file = zeros 1\nstrings_file = zeros 2\n",
       "t:4: strings_file given twice"},
      {"[unit]\ncard = 620\nstrings_file = zeros 8193\neeprom = 8k\n",
       "t: unit: strings_file is 8193 bytes, more than the 8 KiB EEPROM holds"},
      {"[unit]\ncard = 620\neeprom = failed\nstrings_file = zeros 131073\n",
       "more than the 128 KiB EEPROM holds"},
      {"[unit]\ncard = 648\n[proxied]\ncard = 649\n",
       "only a test jig (card 652) on the port has a proxy"},
      {"[unit]\ncard = 652\n[proxied]\ncard = 649\n[proxied]\ncard = 648\n",
       "a test jig's proxy serves one unit here"},
      {"[proxied]\ncard = 648\n", "t:1: [proxied] comes after the [unit]"},
      {"[unit]\ncard = 648\nmodbus = 5\n[remote]\ncard = 649\nmodbus = 3\nid_after_restart = 5\n",
       "id_after_restart 5 is already in use on the bus"},
      {"[unit]\ncard = 648\n[remote]\ncard = 649\nid_after_restart = 240\n",
       "t:5: id_after_restart: 0 and 240 are not unit IDs"},
      {"[unit]\ncard = 648\nbackup = zeros 257\n",
       "t: unit: backup is longer than the backup area (256 bytes)"},
      {"[unit]\ncard = 677\nbackup = zeros 1\n", "t: unit: MCU 8 has no backup area"},
      {"[unit]\ncard = 648\nbackup = hex 1\n", "t:3: backup: hex needs an even"},
  };
  for (const Case& c : cases) {
    Bus bus;
    std::string error;
    EXPECT_FALSE(ParseBus(c.text, "t", bus, error)) << c.text;
    // The message need only occur somewhere in the error, so rows may leave out the prefix or the
    // end of the text.
    EXPECT_NE(error.find(c.message), std::string::npos) << c.text << "\n  got: " << error;
  }
}

TEST(BusFile, MissingFileIsAnError) {
  Bus bus;
  std::string error;
  EXPECT_FALSE(LoadBus("/nonexistent/x.bus", bus, error));
  // Compared whole: the path appears as it was passed, with no line number, because no text was
  // read.
  EXPECT_EQ(error, "cannot read /nonexistent/x.bus");
}

}  // namespace
}  // namespace sim
