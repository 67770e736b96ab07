#include "BusFile.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "Flash.h"

namespace sim {

namespace {

// Which MCU each card carries; cards 647 and 648 depend on the circuit code.
struct CardMcu {
  uint16_t card;
  uint8_t mcu;
};
// A card that is not listed makes McuForCard return 0, which FinishUnit takes as "not known" and
// answers by asking for the mcu setting.
const CardMcu kCardMcus[] = {
    {611, 2}, {620, 2}, {649, 5}, {652, 7}, {653, 6},
    {659, 6}, {677, 8}, {678, 8}, {682, 9}, {685, 15},
};

const std::vector<uint32_t> kH8Rates = {9600, 19200, 38400, 57600, 115200};
const std::vector<uint32_t> kAllRates = {9600,   19200,  38400,  57600, 115200,
                                         128000, 230400, 460800, 921600};

constexpr uint8_t kMcuH8S2145 = 2;
constexpr uint8_t kDefaultAddress = 0xF0;
constexpr uint8_t kNoSoftwareFlag = 0x01;

// Text of nothing but white space leaves b equal to e and gives an empty string. The casts matter:
// isspace is undefined for a negative char, which bytes above 127 can be.
std::string Trim(const std::string& s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// The line without its comment: '#' outside double quotes starts one.
std::string StripComment(const std::string& line) {
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    // Inside quotes a backslash takes the next character with it, so \" does not end the quoted
    // part and a '#' after it still belongs to the text. Outside quotes a backslash is an ordinary
    // character.
    if (line[i] == '\\' && quoted) {
      ++i;
    } else if (line[i] == '"') {
      quoted = !quoted;
    } else if (line[i] == '#' && !quoted) {
      return line.substr(0, i);
    }
  }
  return line;
}

// Stores a number only after it has passed the range check; on failure the field keeps its old
// value. The caller must pass a `max` that fits in T, since the cast would otherwise cut off high
// bits without an error.
template <typename T>
bool ParseField(const std::string& text, T& field, uint64_t max, std::string& error) {
  uint64_t v = 0;
  if (!ParseNumber(text, max, v)) {
    error = "'" + text + "' is not a number from 0 to " + std::to_string(max);
    return false;
  }
  field = static_cast<T>(v);
  return true;
}

// Splits at runs of white space, so extra blanks between words do no harm and an empty text gives
// an empty list.
std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  std::string w;
  while (in >> w) words.push_back(w);
  return words;
}

// "6.11r04b", "6.11r04", "3.07": version in hundredths, release, variant character.
bool ParseSoftware(const std::string& text, UnitConfig& unit, std::string& error) {
  // Set in advance so that the plain `return false` exits below carry a message; it is cleared
  // again on success, because callers such as SetKey take an empty error as the sign that the
  // value was good.
  error = "'" + text + "' is not a software version like 6.11r04 or 3.07";
  const size_t dot = text.find('.');
  // There must be a digit part before the dot and room for two characters after it, which also
  // keeps the reads at dot + 1 and dot + 2 inside the text: "3.7" is refused, "3.07" passes.
  if (dot == std::string::npos || dot == 0 || dot + 3 > text.size()) return false;
  uint64_t major = 0;
  if (!ParseNumber(text.substr(0, dot), 327, major)) return false;
  if (!std::isdigit(static_cast<unsigned char>(text[dot + 1])) ||
      !std::isdigit(static_cast<unsigned char>(text[dot + 2]))) {
    return false;
  }
  const int minor = (text[dot + 1] - '0') * 10 + (text[dot + 2] - '0');
  size_t at = dot + 3;
  uint8_t release = 0;
  // An 'r' here starts a release and is not read as a variant: "6.11r" leaves no digits for
  // ParseNumber and is refused.
  if (at < text.size() && text[at] == 'r') {
    size_t end = at + 1;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    uint64_t r = 0;
    if (!ParseNumber(text.substr(at + 1, end - at - 1), 255, r)) return false;
    release = static_cast<uint8_t>(r);
    at = end;
  }
  uint8_t variant = 0;
  if (at < text.size()) {
    // What is left must be exactly one printable character other than a space, so "6.11r04bc" is
    // refused.
    if (at + 1 != text.size() || text[at] < 33 || text[at] > 126) return false;
    variant = static_cast<uint8_t>(text[at]);
  }
  const uint64_t version = major * 100 + static_cast<uint64_t>(minor);
  // The limit of 327 on the major part still lets 327.68 to 327.99 through; this keeps the version
  // within the signed 16 bits it is stored in, with 327.67 as the highest.
  if (version > 32767) return false;
  unit.softwareVersion = static_cast<int16_t>(version);
  unit.softwareRelease = release;
  unit.softwareVariant = variant;
  error.clear();
  return true;
}

// "2023-07-04 09:05:00".
bool ParseBuildTime(const std::string& text, std::array<uint8_t, 6>& time, std::string& error) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  char tail = 0;
  // The final %c catches trailing text: any character after the seconds makes sscanf return 7
  // instead of 6, and the value is refused.
  if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d%c", &y, &mo, &d, &h, &mi, &s, &tail) != 6 ||
      y < 2000 || y > 2255 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 ||
      mi > 59 || s < 0 || s > 59) {
    error = "'" + text + "' is not a build time like 2023-07-04 09:05:00";
    return false;
  }
  // The year is kept as an offset from 2000 to fit one byte, which is why 2255 is the last year
  // accepted: 2023 becomes 23.
  time = {static_cast<uint8_t>(y - 2000), static_cast<uint8_t>(mo), static_cast<uint8_t>(d),
          static_cast<uint8_t>(h),        static_cast<uint8_t>(mi), static_cast<uint8_t>(s)};
  return true;
}

// "B2" (letter B, number 2), "-0" (no letter), "A".
bool ParseVariant(const std::string& text, UnitConfig& unit, std::string& error) {
  error = "'" + text + "' is not a card variant like B2 or -0";
  if (text.empty()) return false;
  uint8_t letter = 0;
  if (text[0] >= 'A' && text[0] <= 'Z') {
    letter = static_cast<uint8_t>(text[0] - 'A' + 1);
  } else if (text[0] != '-') {
    return false;
  }
  uint64_t number = 0;
  if (text.size() > 1 && !ParseNumber(text.substr(1), 255, number)) return false;
  unit.variantLetter = letter;
  unit.variantNumber = static_cast<uint8_t>(number);
  error.clear();
  return true;
}

// A double-quoted text with the escapes \t \n \r \\ \" \xNN, or a bare text.
bool ParseText(const std::string& text, std::string& out, std::string& error) {
  // Only a leading quote turns on escapes; bare text is taken literally, backslashes included.
  if (text.empty() || text[0] != '"') {
    out = text;
    return true;
  }
  out.clear();
  // Starts past the opening quote. UnescapeQuoted moves `at` behind the closing one, so anything
  // but the end of the text there is surplus.
  size_t at = 1;
  if (!UnescapeQuoted(text, at, out, error)) return false;
  if (at != text.size()) {
    error = "text after the closing quote";
    return false;
  }
  return true;
}

// A manufacturing-fields record: `record SERIAL PRODUCT [CONTENT]` builds one with a good
// check word from the serial number, product number and up to 32 bytes of fields;
// otherwise CONTENT gives the 40 bytes as they are (a damaged copy), or nothing (erased).
bool ParseManufacturingRecord(const std::string& value, std::vector<uint8_t>& record,
                              std::string& error) {
  // The word must stand alone: "record" at the end or before a space selects the built form, while
  // a value such as "records" goes on to ParseFileContent.
  if (value.rfind("record", 0) == 0 && (value.size() == 6 || value[6] == ' ')) {
    std::istringstream in(value.substr(6));
    std::string serialText;
    std::string productText;
    if (!(in >> serialText >> productText)) {
      error = "record needs a serial number and a product number";
      return false;
    }
    uint32_t serial = 0;
    uint16_t product = 0;
    if (!ParseField(serialText, serial, 0xFFFFFFFF, error) ||
        !ParseField(productText, product, 0xFFFF, error)) {
      return false;
    }
    // getline picks up where the two extractions stopped, so the rest keeps its inner spaces; Trim
    // removes the blank left in front of it.
    std::string rest;
    std::getline(in, rest);
    std::vector<uint8_t> fields;
    if (!ParseFileContent(Trim(rest), fields, error)) return false;
    if (fields.size() > 32) {
      error = "at most 32 bytes of fields";
      return false;
    }
    record = MakeManufacturingRecord(serial, product, fields);
    return true;
  }
  if (!ParseFileContent(value, record, error)) return false;
  if (!record.empty() && record.size() != kManufacturingRecordSize) {
    error = "a record is 40 bytes (or nothing for erased flash)";
    return false;
  }
  return true;
}

// Parses into a byte and widens it, because the result fields are int. A bad value leaves the int
// as it was.
bool ParseResultCode(const std::string& value, int& result, std::string& error) {
  uint8_t code = 0;
  if (!ParseField(value, code, 0xFF, error)) return false;
  result = code;
  return true;
}

// Keys of the boot loader download, the flash programmer and the MCU flash.
bool SetProgrammerKey(UnitConfig& unit, const std::string& key, const std::string& value,
                      std::string& error) {
  if (key == "programmer_buffer_size") {
    if (!ParseField(value, unit.programmerBufferSize, 0xFFFF, error)) return true;
    if (unit.programmerBufferSize == 0) error = "a buffer of 0 bytes";
    return true;
  }
  if (key == "programmer_version") {
    const size_t dot = value.find('.');
    if (dot == std::string::npos) {
      error = "programmer_version is MAJOR.MINOR";
      return true;
    }
    if (ParseField(value.substr(0, dot), unit.programmerMajor, 0xFF, error)) {
      ParseField(value.substr(dot + 1), unit.programmerMinor, 0xFF, error);
    }
    return true;
  }
  if (key == "given_software") {
    UnitConfig given;
    if (!ParseSoftware(value, given, error)) return true;
    unit.givenSoftwareVersion = given.softwareVersion;
    unit.givenSoftwareRelease = given.softwareRelease;
    unit.givenSoftwareVariant = given.softwareVariant;
    if (unit.givenSoftwareVersion == 0) error = "version 0 is no software";
    return true;
  }
  if (key == "software_takes") {
    if (value != "yes" && value != "no") {
      error = "software_takes is yes or no";
      return true;
    }
    unit.softwareTakes = value == "yes";
    return true;
  }
  if (key == "manufacturing") {
    ParseManufacturingRecord(value, unit.manufacturingMain, error);
    return true;
  }
  if (key == "manufacturing_secondary") {
    unit.manufacturingSecondaryGiven = true;
    ParseManufacturingRecord(value, unit.manufacturingSecondary, error);
    return true;
  }
  if (key == "backup") {
    ParseFileContent(value, unit.backupFields, error);
    return true;
  }
  if (key == "preserve_result") {
    ParseResultCode(value, unit.preserveResult, error);
    return true;
  }
  if (key == "check_result") {
    ParseResultCode(value, unit.checkResult, error);
    return true;
  }
  if (key == "update_result") {
    ParseResultCode(value, unit.updateResult, error);
    return true;
  }
  if (key == "power_off_ms") {
    ParseField(value, unit.powerOffMs, 3600000, error);
    return true;
  }
  if (key == "cts_off_ms") {
    ParseField(value, unit.ctsOffMs, 3600000, error);
    return true;
  }
  return false;
}

bool SetKey(UnitConfig& unit, const std::string& key, const std::string& value,
            std::string& error) {
  if (key == "name") return ParseText(value, unit.name, error);
  if (key == "mode") {
    if (value == "software") {
      unit.mode = UnitMode::kSoftware;
    } else if (value == "boot") {
      unit.mode = UnitMode::kBootLoader;
    } else if (value == "blank") {
      unit.mode = UnitMode::kBlank;
    } else if (value == "programmer") {
      unit.mode = UnitMode::kProgrammer;
    } else {
      error = "mode is software, boot, programmer or blank";
      return false;
    }
    return true;
  }
  if (key == "card") return ParseField(value, unit.cardNumber, 0xFFFF, error);
  if (key == "circuit") return ParseField(value, unit.circuitCode, 0xFFFF, error);
  if (key == "variant") return ParseVariant(value, unit, error);
  if (key == "product") return ParseField(value, unit.productNumber, 0xFFFF, error);
  if (key == "software") return ParseSoftware(value, unit, error);
  if (key == "build_increment") return ParseField(value, unit.buildIncrement, 0xFF, error);
  if (key == "build_time") return ParseBuildTime(value, unit.buildTime, error);
  if (key == "serial") return ParseField(value, unit.serialNumber, 0xFFFFFFFF, error);
  if (key == "modbus") return ParseField(value, unit.modbusAddress, 0xFF, error);
  if (key == "id") return ParseField(value, unit.unitId, 0xFF, error);
  if (key == "flags") return ParseField(value, unit.unitFlags, 0xFF, error);
  if (key == "info") return ParseText(value, unit.informationText, error);
  if (key == "masks") {
    const std::vector<std::string> w = Words(value);
    if (w.size() != 3) {
      error = "masks takes three numbers: ft rt new";
      return false;
    }
    return ParseField(w[0], unit.maskFt, 0xFFFF, error) &&
           ParseField(w[1], unit.maskRt, 0xFFFF, error) &&
           ParseField(w[2], unit.maskNew, 0xFFFF, error);
  }
  if (key == "boot_version") return ParseField(value, unit.bootLoaderVersion, 0x0F, error);
  if (key == "boot_release") return ParseField(value, unit.bootLoaderRelease, 0xFF, error);
  if (key == "given_boot_release") {
    return ParseField(value, unit.givenBootLoaderRelease, 0xFF, error);
  }
  if (key == "boot_flags") return ParseField(value, unit.bootFlags, 0xFF, error);
  if (key == "mcu") return ParseField(value, unit.mcuType, 0x0F, error);
  if (key == "buffer_size") return ParseField(value, unit.bufferSize, 0xFFFF, error);
  if (key == "checksum") return ParseField(value, unit.checksum, 0xFFFFFFFF, error);
  if (key == "check_word") return ParseField(value, unit.checkWord, 0xFFFF, error);
  if (key == "rates") {
    unit.rates.clear();
    for (const std::string& w : Words(value)) {
      uint32_t r = 0;
      if (!ParseField(w, r, 4000000, error)) return false;
      if (r == 0) {
        error = "a rate of 0";
        return false;
      }
      unit.rates.push_back(r);
    }
    return true;
  }
  if (key == "rate") return ParseField(value, unit.rate, 4000000, error);
  if (key == "parity") {
    if (value != "none" && value != "even") {
      error = "parity is none or even";
      return false;
    }
    unit.evenParity = value == "even";
    return true;
  }
  if (key == "boot_rate") {
    if (value == "inherit") {
      unit.bootRate = 0;
      return true;
    }
    return ParseField(value, unit.bootRate, 4000000, error);
  }
  if (key == "restart_ms") return ParseField(value, unit.restartMs, 3600000, error);
  if (key == "boot_delay_ms") return ParseField(value, unit.bootDelayMs, 3600000, error);
  if (key == "ready_after_ms") return ParseField(value, unit.readyAfterMs, 3600000, error);
  if (key == "shared_id") {
    if (value != "yes" && value != "no") {
      error = "shared_id is yes or no";
      return false;
    }
    unit.sharedId = value == "yes";
    return true;
  }
  if (key == "id_after_restart") {
    if (!ParseField(value, unit.idAfterRestart, 0xFF, error)) return false;
    if (unit.idAfterRestart == 0 || unit.idAfterRestart == 240) {
      error = "0 and 240 are not unit IDs";
      return false;
    }
    return true;
  }
  if (key == "proxy_port") return ParseField(value, unit.proxyPort, 127, error);
  if (key == "serial_after_restart") {
    return ParseField(value, unit.serialAfterRestart, 0xFFFFFFFF, error);
  }
  if (key == "vcom") return ParseField(value, unit.vcom, 0xFF, error);
  if (key == "advanced_extra") return ParseField(value, unit.advancedExtra, 7, error);
  if (key == "extended_extra") return ParseField(value, unit.extendedExtra, 231, error);
  if (key == "length_header") {
    if (value == "no") {
      unit.lengthHeader = LengthHeaderMode::kNever;
    } else if (value == "yes") {
      unit.lengthHeader = LengthHeaderMode::kAlways;
    } else if (value == "mirror") {
      unit.lengthHeader = LengthHeaderMode::kMirror;
    } else {
      error = "length_header is no, yes or mirror";
      return false;
    }
    return true;
  }
  if (key == "fault") {
    std::optional<FaultRule> rule = ParseFaultRule(value, error);
    if (!rule) return false;
    unit.faults.push_back(*rule);
    return true;
  }
  if (SetFileKey(unit, key, value, error)) return error.empty();
  if (SetEepromKey(unit, key, value, error)) return error.empty();
  if (SetProgrammerKey(unit, key, value, error)) return error.empty();
  error = "unknown setting '" + key + "'";
  return false;
}

// Names a unit in messages by its role and, if it has one, its name: "remote unit 'pump'".
std::string Label(const UnitConfig& unit, const char* role) {
  std::string label = role;
  if (!unit.name.empty()) label += " '" + unit.name + "'";
  return label;
}

bool FinishUnit(UnitConfig& unit, const std::string& label, std::string& error) {
  // A blank chip needs no card; one that is given is what its boot loader will report.
  if (unit.mode == UnitMode::kBlank && unit.cardNumber == 0) return true;
  if (unit.cardNumber == 0) {
    error = label + ": card is missing";
    return false;
  }
  if (unit.mcuType == 0) unit.mcuType = McuForCard(unit.cardNumber, unit.circuitCode);
  if (unit.mcuType == 0) {
    error = label + ": card " + std::to_string(unit.cardNumber) + " circuit " +
            std::to_string(unit.circuitCode) + " does not tell the MCU; set mcu";
    return false;
  }
  if (unit.rates.empty()) unit.rates = DefaultRates(unit.mcuType);
  if (unit.Id() == 0 || unit.Id() == kDefaultAddress) {
    error = label + ": unit ID " + std::to_string(unit.Id()) +
            " cannot be used (0 and 240 are not unit IDs)";
    return false;
  }
  if (unit.rate == 0) {
    error = label + ": rate is 0";
    return false;
  }
  if (unit.informationText.size() > 255) {
    error = label + ": info is longer than 255 characters";
    return false;
  }
  if (unit.mode == UnitMode::kSoftware && (unit.bootFlags & kNoSoftwareFlag) != 0) {
    error = label + ": boot_flags bit 0 says no software is present, but mode is software";
    return false;
  }
  if (!unit.manufacturingSecondaryGiven) unit.manufacturingSecondary = unit.manufacturingMain;
  if ((!unit.manufacturingMain.empty() || !unit.manufacturingSecondary.empty()) &&
      FindMcuLayout(unit.mcuType) == nullptr) {
    error = label + ": MCU " + std::to_string(unit.mcuType) +
            " has no flash here for the manufacturing record";
    return false;
  }
  if (!unit.backupFields.empty()) {
    const McuLayout* layout = FindMcuLayout(unit.mcuType);
    if (layout == nullptr || layout->backupLength == 0) {
      error = label + ": MCU " + std::to_string(unit.mcuType) + " has no backup area";
      return false;
    }
    if (unit.backupFields.size() > layout->backupLength) {
      error = label + ": backup is longer than the backup area (" +
              std::to_string(layout->backupLength) + " bytes)";
      return false;
    }
  }
  if (!CheckEeprom(unit, error)) {
    error = label + ": " + error;
    return false;
  }
  return true;
}

}  // namespace

// Base 0 lets the text choose its notation: "240" and "0xF0" are the same number, and a leading 0
// means octal, so "010" is 8. `value` is written only on success.
bool ParseNumber(const std::string& text, uint64_t max, uint64_t& value) {
  // strtoull would accept a minus sign and wrap "-1" round to a huge value, and would turn empty
  // text into 0 with nothing left over; both are refused first.
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  char* end = nullptr;
  // strtoull reports overflow through errno but never resets it, so an older error would make a
  // good number fail.
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (*end != 0 || errno != 0 || v > max) return false;
  value = v;
  return true;
}

uint8_t McuForCard(uint16_t card, uint16_t circuit) {
  // Circuit 5 of card 647 fits neither range and gives 0, so a unit with it needs an explicit mcu
  // setting.
  if (card == 647) return circuit <= 4 ? 3 : circuit >= 6 ? 7 : 0;
  if (card == 648) return circuit <= 5 ? 5 : 4;
  for (const CardMcu& c : kCardMcus) {
    if (c.card == card) return c.mcu;
  }
  return 0;
}

std::vector<uint32_t> DefaultRates(uint8_t mcuType) {
  return mcuType == kMcuH8S2145 ? kH8Rates : kAllRates;
}

bool FinishBus(Bus& bus, std::string& error) {
  if (!FinishUnit(bus.unit, Label(bus.unit, "unit"), error)) return false;
  if (bus.unit.mode == UnitMode::kBlank && !bus.remotes.empty()) {
    error = "a blank chip has no remote units";
    return false;
  }
  std::set<uint8_t> ids;
  if (bus.unit.mode != UnitMode::kBlank) {
    ids.insert(bus.unit.Id());
    if (bus.unit.modbusAddress != 0) ids.insert(bus.unit.modbusAddress);
  }
  for (UnitConfig& remote : bus.remotes) {
    const std::string label = Label(remote, "remote unit");
    if (remote.mode != UnitMode::kSoftware) {
      error = label + ": remote units start in their software";
      return false;
    }
    if (!FinishUnit(remote, label, error)) return false;
    const bool portUnitsId = bus.unit.mode != UnitMode::kBlank &&
                             (remote.Id() == bus.unit.Id() || remote.Id() == bus.unit.modbusAddress);
    if (!ids.insert(remote.Id()).second && (!remote.sharedId || portUnitsId)) {
      error = label + ": unit ID " + std::to_string(remote.Id()) + " is already in use on the bus";
      return false;
    }
    if (remote.idAfterRestart != 0 && remote.idAfterRestart != remote.Id() &&
        !ids.insert(remote.idAfterRestart).second) {
      error = label + ": id_after_restart " + std::to_string(remote.idAfterRestart) +
              " is already in use on the bus";
      return false;
    }
  }
  if (bus.proxied.size() > 1) {
    error = "a test jig's proxy serves one unit here";
    return false;
  }
  for (UnitConfig& proxied : bus.proxied) {
    if (bus.unit.cardNumber != kTestJigCard) {
      error = "only a test jig (card 652) on the port has a proxy for a [proxied] unit";
      return false;
    }
    if (!FinishUnit(proxied, Label(proxied, "proxied unit"), error)) return false;
    if (proxied.mode == UnitMode::kBlank) {
      error = Label(proxied, "proxied unit") + ": a blank chip cannot answer through a proxy";
      return false;
    }
  }
  return true;
}

bool ParseBus(const std::string& text, const std::string& source, Bus& bus, std::string& error) {
  bus = Bus{};
  enum class Section { kTop, kUnit, kRemote, kProxied } section = Section::kTop;
  bool haveUnit = false;
  std::set<std::string> keysSeen;
  std::istringstream in(text);
  std::string raw;
  int lineNumber = 0;
  auto fail = [&](const std::string& message) {
    error = source + ":" + std::to_string(lineNumber) + ": " + message;
    return false;
  };
  while (std::getline(in, raw)) {
    ++lineNumber;
    const std::string line = Trim(StripComment(raw));
    if (line.empty()) continue;
    if (line == "[unit]") {
      if (haveUnit) return fail("a bus has one [unit] (the unit on the port)");
      haveUnit = true;
      section = Section::kUnit;
      keysSeen.clear();
      continue;
    }
    if (line == "[remote]") {
      if (!haveUnit) return fail("[remote] comes after the [unit] whose bus it is on");
      bus.remotes.emplace_back();
      section = Section::kRemote;
      keysSeen.clear();
      continue;
    }
    if (line == "[proxied]") {
      if (!haveUnit) return fail("[proxied] comes after the [unit] whose proxy it is behind");
      bus.proxied.emplace_back();
      section = Section::kProxied;
      keysSeen.clear();
      continue;
    }
    if (line[0] == '[') {
      return fail("unknown section " + line + " ([unit], [remote] or [proxied])");
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos) return fail("expected 'key = value'");
    const std::string key = Trim(line.substr(0, eq));
    const std::string value = Trim(line.substr(eq + 1));
    if (key != "fault" && !RepeatableFileKey(key) && !keysSeen.insert(key).second) {
      return fail(key + " given twice");
    }
    std::string message;
    if (section == Section::kTop) {
      if (key != "seed") {
        return fail("'" + key + "' belongs in a [unit], [remote] or [proxied] section");
      }
      if (!ParseField(value, bus.seed, 0xFFFFFFFF, message)) return fail(message);
      continue;
    }
    UnitConfig& unit = section == Section::kUnit     ? bus.unit
                       : section == Section::kRemote ? bus.remotes.back()
                                                     : bus.proxied.back();
    if (!SetKey(unit, key, value, message)) {
      return fail(message.rfind("unknown setting", 0) == 0 ? message : key + ": " + message);
    }
  }
  if (!haveUnit) {
    error = source + ": no [unit] section";
    return false;
  }
  if (!FinishBus(bus, error)) {
    error = source + ": " + error;
    return false;
  }
  return true;
}

bool LoadBus(const std::string& path, Bus& bus, std::string& error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    error = "cannot read " + path;
    return false;
  }
  std::ostringstream text;
  // An empty file leaves the text empty, and ParseBus then reports the missing [unit].
  text << file.rdbuf();
  return ParseBus(text.str(), path, bus, error);
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends to `out` without clearing it, so the caller starts with an empty string. On failure
// `out` keeps what was decoded up to that point.
bool UnescapeQuoted(const std::string& text, size_t& at, std::string& out, std::string& error) {
  // `at` is just after the opening quote; it ends just after the closing quote.
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '"') {
      ++at;
      return true;
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    // A backslash as the last character has nothing to escape; leaving the loop reports it as a
    // missing closing quote.
    if (++at >= text.size()) break;
    switch (text[at]) {
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      case '"':
        out += '"';
        break;
      case 'x': {
        // The bounds are tested before each digit is read, so a cut-off "\x4" gives -1 for the
        // missing digit and is refused. "\x41" gives 4 * 16 + 1 = 65, the letter A.
        const int high = at + 1 < text.size() ? HexDigitValue(text[at + 1]) : -1;
        const int low = at + 2 < text.size() ? HexDigitValue(text[at + 2]) : -1;
        if (high < 0 || low < 0) {
          error = "bad \\x escape (two hex digits)";
          return false;
        }
        out += static_cast<char>(high * 16 + low);
        // Leaves `at` on the second digit; the loop's own step then moves past it.
        at += 2;
        break;
      }
      default:
        error = std::string("unknown escape \\") + text[at];
        return false;
    }
  }
  error = "missing closing quote";
  return false;
}

}  // namespace sim
