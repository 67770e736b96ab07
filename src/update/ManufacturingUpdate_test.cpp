// The manufacturing update against the virtual unit (a TA1 transmitter, LPC4078, on COM1):
// the product-code table, which unit is the target, the order of the searches beyond the
// port (replaced here by recording fakes), and that the proxy is closed and the line rate
// restored however the update ended.
#include "update/ManufacturingUpdate.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sim/Flash.h"
#include "QuillSub/testing/FatalTesting.h"
#include "shell/RunSettings.h"
#include "update/testing/UpdateTesting.h"
#include "update/UpdateUnit.h"
#include "wire/WireCodes.h"

namespace firmcaster {

namespace {

using fatal_testing::FatalExitCode;
using update_testing::UpdateTest;

TEST(ProductKinds, EachCodeNamesItsUnitKind) {
  const struct {
    int code;
    uint8_t unitClass;
    uint8_t mcu1, mcu2;
    const char* notFound;  // nullptr: no such code
  } cases[] = {
      {41, kClassTransmitter, kMcuH8S2145, 0, "Cannot find an TX3x, TX5x, TX7x or TX9x TRANSMITTER"},
      {45, kClassTransmitter, kMcuH8S2145, 0, "Cannot find an TX3x, TX5x, TX7x or TX9x TRANSMITTER"},
      {46, kClassDisplay, kMcuH8S2145, 0, "Cannot find an DX90 DISPLAY"},
      {47, kClassTransmitter, kMcuH8S2145, kMcuLpc1768,
       "Cannot find an TX3x, TX5x, TX7x, TX9x or TA1 TRANSMITTER"},
      {51, kClassTransmitter, kMcuLpc1768, kMcuLpc4078, "Cannot find an TA1 TRANSMITTER"},
      {52, kClassRemoteIo, kMcuLpc1768, 0, "Cannot find an RA1 I/O Unit"},
      {53, kClassDisplay, kMcuLpc2478, kMcuLpc4357, "Cannot find an DA1 Display"},
      {54, kClassDisplay, kMcuLpc4357, 0, "Cannot find an PA1 Display"},
      {56, kClassDisplay, kMcuLpc4337, 0, "Cannot find an DA2/PA2 Display"},
      {57, kClassDisplay, kMcuLpc4337, 0, "Cannot find an DA2/PA2 Display"},
      {58, kClassDisplay, kMcuLpc4337, 0, "Cannot find an OA3 option"},
      {40, 0, 0, 0, nullptr}, {48, 0, 0, 0, nullptr}, {50, 0, 0, 0, nullptr},
      {55, 0, 0, 0, nullptr}, {59, 0, 0, 0, nullptr}, {0, 0, 0, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const ProductKind* kind = FindProductKind(c.code);
    if (c.notFound == nullptr) {
      EXPECT_EQ(kind, nullptr);
      continue;
    }
    ASSERT_NE(kind, nullptr);
    EXPECT_EQ(kind->unitClass, c.unitClass);
    EXPECT_EQ(kind->mcuTypes[0], c.mcu1);
    EXPECT_EQ(kind->mcuTypes[1], c.mcu2);
    EXPECT_STREQ(kind->notFound, c.notFound);
  }
}

TEST(ProductKinds, DirectMatchAndTheControlDisplayRule) {
  const struct {
    int code;
    uint8_t unitClass, mcu, modbus;
    uint32_t serial;
    bool match;
  } cases[] = {
      {51, kClassTransmitter, kMcuLpc1768, 5, 1, true},
      {51, kClassTransmitter, kMcuLpc4078, 5, 1, true},
      {51, kClassTransmitter, kMcuLpc4337, 5, 1, false},
      {51, kClassDisplay, kMcuLpc1768, 5, 1, false},
      {47, kClassTransmitter, kMcuLpc4078, 5, 1, true},  // the class alone
      {47, kClassDisplay, kMcuH8S2145, 5, 1, false},
      {53, kClassDisplay, kMcuLpc2478, 4, 1, true},
      {53, kClassDisplay, kMcuLpc4357, 60, 1, false},  // the jig's control display
      {53, kClassDisplay, kMcuLpc4357, 60, 777, true},  // ... unless it carries the serial
      {54, kClassDisplay, kMcuLpc4357, 60, 1, false},
      {56, kClassDisplay, kMcuLpc4337, 60, 1, true},   // no control-display rule there
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.code << " class " << int(c.unitClass) << " mcu "
                                    << int(c.mcu) << " at " << int(c.modbus));
    Unit unit;
    unit.UnitClass = c.unitClass;
    unit.McuType = c.mcu;
    unit.ModbusAddress = c.modbus;
    unit.SerialNumber = c.serial;
    EXPECT_EQ(DirectMatch(unit, *FindProductKind(c.code), 777), c.match);
  }
}

// What the fake searches were asked, and what they answer.
struct SearchCall {
  char which;  // 'p' proxy, 'r' remote, 'o' proxy off
  uint8_t unitClass, mcu1, mcu2;
  uint32_t serial;
};
std::vector<SearchCall> calls;
bool proxy_finds = false;

bool FakeProxy(Unit&, uint8_t unitClass, uint8_t mcu1, uint8_t mcu2, uint32_t serial) {
  calls.push_back({'p', unitClass, mcu1, mcu2, serial});
  return proxy_finds;
}
bool FakeRemote(Unit&, uint8_t unitClass, uint8_t mcu1, uint8_t mcu2, uint32_t serial) {
  calls.push_back({'r', unitClass, mcu1, mcu2, serial});
  return false;
}
void FakeProxyOff() { calls.push_back({'o', 0, 0, 0, 0}); }
const TargetSearches kFakes{&FakeProxy, &FakeRemote, &FakeProxyOff};

class ManufacturingUpdateTest : public UpdateTest {
 protected:
  void SetUp() override {
    UpdateTest::SetUp();
    RunningOldSoftware();
    RunSettings.ManufacturingMode = true;
    RunSettings.ProgrammingBaudRate = 115200;
    ini = (std::filesystem::temp_directory_path() / ("station-" + std::to_string(getpid()) + ".ini"))
              .string();
    calls.clear();
    proxy_finds = false;
    SetTargetSearches(&kFakes);
    const std::vector<uint8_t> record = sim::MakeManufacturingRecord(100234, 1234, {});
    std::memcpy(ManufacturingRecord, record.data(), record.size());
  }
  void TearDown() override {
    SetTargetSearches(nullptr);
    RunSettings.ParameterFileName = String();
    std::filesystem::remove(ini);
    UpdateTest::TearDown();
  }
  void Station(const std::string& code, const std::string& serial = "100234") {
    std::ofstream(ini, std::ios::binary)
        << "Firmforge=1\r\nProgram=1\r\nBasicProductCode=" << code << "\r\nSerialNo=" << serial << "\r\n";
    RunSettings.ParameterFileName = String(ini);
  }
  std::optional<int> Run() {
    return FatalExitCode([&] { ManufacturingUpdateUnit(record); });
  }
  int Sent(uint8_t command) {
    int n = 0;
    for (const auto& request : requests) n += request.size() >= 4 && request[1] == 0x45 && request[3] == command;
    return n;
  }

  std::string ini;
};

TEST_F(ManufacturingUpdateTest, TheUnitOnThePortIsTheTargetWithoutAnySearch) {
  Station("51");
  Identify();
  ASSERT_EQ(Run(), std::nullopt) << Out();
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(Shows("Check Unit Type: currently connected to UnitType=2 MCUType=4\r\n")) << Out();
  EXPECT_TRUE(Shows("Looking for UnitType=2 MCUType=5 or 4\r\n")) << Out();
  EXPECT_TRUE(Shows("Success: all operations are complete\r\n")) << Out();
  EXPECT_EQ(bus.Direct().SoftwareVersion(), 611);
  EXPECT_EQ(bus.Direct().McuFlash().MainRecord(), sim::MakeManufacturingRecord(100234, 1234, {}));
  EXPECT_EQ(RunSettings.InitialBaudRate, 19200);  // the line back at the unit's rate
}

TEST_F(ManufacturingUpdateTest, NoMatchOnThePortSearchesTheProxyThenTheRemoteUnits) {
  Station("53", "4242");
  Identify();
  EXPECT_EQ(Run(), 2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].which, 'p');
  EXPECT_EQ(calls[1].which, 'r');
  for (const SearchCall& call : calls) {
    EXPECT_EQ(call.unitClass, kClassDisplay);
    EXPECT_EQ(call.mcu1, kMcuLpc2478);
    EXPECT_EQ(call.mcu2, kMcuLpc4357);
    EXPECT_EQ(call.serial, 4242u);
  }
  EXPECT_TRUE(Shows("Fatal Error: Cannot find an DA1 Display\r\n")) << Out();
  EXPECT_EQ(bus.Direct().SoftwareVersion(), 605);
}

// A target behind the proxy whose update is refused (its software must not be downgraded):
// reset, the proxy switched off and closed in the jig, the line back at its rate, and the
// failure line with the bell.
TEST_F(ManufacturingUpdateTest, ProxyIsClosedAndTheRateRestoredWhenTheUpdateFails) {
  unit.softwareVersion = 608;
  unit.buildIncrement = 2;
  Station("53");
  Identify();
  proxy_finds = true;
  ASSERT_EQ(Run(), 2) << Out();
  EXPECT_TRUE(Shows("The software cannot be downgraded to 6.11r04")) << Out();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].which, 'p');
  EXPECT_EQ(calls[1].which, 'o');
  EXPECT_EQ(Sent(kCmdReset), 1);
  EXPECT_GE(Sent(kCmdCloseFirmcasterProxy), 1);
  EXPECT_EQ(RunSettings.InitialBaudRate, 19200);
  EXPECT_TRUE(Shows("\aFAILURE: unable to update unit!\r\n")) << Out();
  EXPECT_FALSE(Shows("Success"));
  EXPECT_FALSE(Shows("Fatal Error"));
  std::ifstream in(ini, std::ios::binary);
  const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(kept.find("\r\nMessage=FAILURE: unable to update unit!\r\n"), std::string::npos) << kept;
  EXPECT_EQ(bus.Direct().SoftwareVersion(), 608);
}

TEST_F(ManufacturingUpdateTest, SerialNumberThatIsNotOne) {
  for (const char* serial : {"0", "", "-5", "4294967296"}) {
    SCOPED_TRACE(serial);
    Station("51", serial);
    ClearOut();
    EXPECT_EQ(Run(), 2);
    const bool missing = std::string(serial).empty() || std::string(serial) == "0";
    EXPECT_TRUE(Shows(missing ? "Fatal Error: Missing SerialNo\r\n"
                              : "Fatal Error: Invalid SerialNo: " + std::string(serial) + "\r\n"))
        << Out();
    EXPECT_TRUE(calls.empty());
  }
  EXPECT_EQ(bus.Direct().SoftwareVersion(), 605);
}

// The station's values are checked before the unit search, "SerialNo" first; a value that
// is not a plain decimal number in range (one that would wrap, trailing text, a blank) is
// refused as written, never read as some other number.
TEST_F(ManufacturingUpdateTest, StationValuesAreCheckedStrictlyAndSerialNoFirst) {
  std::string fields;
  for (uint8_t byte : sim::MakeManufacturingRecord(100234, 1234, {})) {
    static const char kDigits[] = "0123456789ABCDEF";
    fields += kDigits[byte >> 4];
    fields += kDigits[byte & 15];
  }
  struct Case {
    const char* serial;  // nullptr: the key is left out
    const char* code;
    bool withFields;
    const char* message;  // nullptr: accepted
  };
  const Case cases[] = {
      {nullptr, "51", false, "Missing SerialNo"},
      {"18446744073709652393", "51", true, "Invalid SerialNo: 18446744073709652393"},
      {"100234abc", "51", true, "Invalid SerialNo: 100234abc"},
      {" 100234", "51", true, "Invalid SerialNo:  100234"},
      {"2147483648", "51", true, "Invalid SerialNo: 2147483648"},
      {"100234", "51x", true, "Invalid BasicProductCode: 51x"},
      {"100234", "18446744073709551667", true, "Invalid BasicProductCode: 18446744073709551667"},
      {"100234", "51", false, "Missing ManufacturingFields"},
      {"100234", "51", true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message != nullptr ? c.message : "accepted");
    std::ofstream file(ini, std::ios::binary);
    file << "Firmforge=1\r\nProgram=1\r\nBasicProductCode=" << c.code << "\r\n";
    if (c.serial != nullptr) file << "SerialNo=" << c.serial << "\r\n";
    if (c.withFields) file << "ManufacturingFields=" << fields << "\r\n";
    file.close();
    RunSettings.ParameterFileName = String(ini);
    ClearOut();
    uint8_t read[kManufacturingRecordLength] = {};
    const std::optional<int> code = FatalExitCode([&] { ReadStationValues(read); });
    if (c.message == nullptr) {
      EXPECT_EQ(code, std::nullopt) << Out();
    } else {
      EXPECT_EQ(code, 2);
      EXPECT_TRUE(Shows(std::string("Fatal Error: ") + c.message + "\r\n")) << Out();
    }
  }
  EXPECT_TRUE(requests.empty());
}

}  // namespace

}  // namespace firmcaster
