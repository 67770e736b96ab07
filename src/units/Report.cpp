#include "units/Report.h"

#include "QuillSub/QuillSub.h"
#include "catalogue/Selection.h"
#include "shell/FatalExit.h"
#include "units/Discovery.h"
#include "units/ReportFacts.h"
#include "units/Rpc.h"

namespace firmcaster {

namespace {

// Software from this version reports its advanced information and its remote units.
constexpr int16_t kAdvancedSoftware = 600;
// Boot loaders from this release report their release and checksum.
constexpr uint8_t kReportedRelease = 4;
// See the boot loader lines of the report.
constexpr uint32_t kNoBootLoaderLinesSerial = 1;

constexpr const char* kTestSoftwareWarning =
    "                     Test software present (pre-production board)\r\n";
constexpr const char* kPreProductionWarning =
    "                     - pre-production boot loader\r\n";
constexpr const char* kCardTesterWarning = "                     - card tester software\r\n";
constexpr const char* kJtagWarning =
    "                     WARNING: JTAG interface is active!\a\r\n";

void NumberLine(TextSink sink, const char* label, int64_t value) {
  WriteText(sink, label);
  WriteInt(sink, value);
  WriteText(sink, "\r\n");
}

void TextLine(TextSink sink, const char* label, const String& value) {
  WriteText(sink, label);
  WriteString(sink, value);
  WriteText(sink, "\r\n");
}

bool InSoftware(const Unit& unit) { return unit.Mode == modeTolvenorSoftware; }

void WriteId(TextSink sink, const char* label, uint8_t id) {
  WriteText(sink, label);
  WriteInt(sink, id);
  WriteText(sink, "\r\n");
}

}  // namespace

void ReportUnit(const Unit& unit) {
  ReportUnitIdentity(unit);
  TextSink out = ExtraInfoSink();
  TextSink debug = DebugSink();
  const bool h8s = ReportsPlainNumbers(unit.McuType);

  TextLine(out, "   Unit Type       : ", CardLongName(unit.CardNumber));

  if (h8s) {
    NumberLine(out, "   Card            : ", unit.CardNumber);
    NumberLine(out, "   Circuit code    : ", unit.CircuitCode);
  } else {
    // The variant text starts with the "c" of "c647r6B2".
    TextLine(out, "   Card            : ", CardVariantText(unit));
  }

  WriteText(out, "   Software        : v");
  if (h8s) {
    WriteInt(out, unit.SoftwareVersion / 100);
    WriteText(out, ".");
    WriteString(out, TwoDigits(unit.SoftwareVersion % 100));
  } else {
    WriteString(out, VersionText(unit.SoftwareVersion, unit.SoftwareRelease, unit.SoftwareVariant));
  }
  WriteText(out, "\r\n");

  if (unit.ProductNumber != 0) NumberLine(out, "   Product         : PX", unit.ProductNumber);

  WriteText(debug, "   Masks           : ft$");
  WriteHex(debug, unit.MaskFt, 4);
  WriteText(debug, "  rt$");
  WriteHex(debug, unit.MaskRt, 4);
  WriteText(debug, "  new$");
  WriteHex(debug, unit.MaskNew, 4);
  WriteText(debug, "\r\n");

  if (InSoftware(unit)) {
    NumberLine(out, "   Serial No       : ", unit.SerialNumber);
    // The build time text starts with the "20" of the year.
    TextLine(out, "   Build time      : ", BuildTimeText(unit));
    NumberLine(out, "   Build increment : ", unit.BuildIncrement);
    if (!unit.InformationText.empty()) {
      TextLine(out, "   Information     : ", unit.InformationText);
    }
    if (unit.ModbusAddress != 0) NumberLine(out, "   Modbus Address  : ", unit.ModbusAddress);
  }

  // A unit reporting serial number 1 with software before 6.00 leaves out the boot loader
  // and MCU lines.
  if (!(unit.SerialNumber == kNoBootLoaderLinesSerial &&
        unit.SoftwareVersion < kAdvancedSoftware)) {
    // H8S2145 units show only the release part of the boot loader line.
    if (!h8s) {
      WriteText(out, "   Boot loader     : v");
      WriteInt(out, unit.BootLoaderVersion);
    }
    if (unit.BootLoaderRelease >= kReportedRelease) {
      WriteText(out, " r");
      WriteInt(out, unit.BootLoaderRelease);
    }
    WriteText(out, "\r\n");
    TextLine(out, "   MCU Type        : ", McuName(unit.McuType));
  }

  if (unit.BootLoaderRelease < kReportedRelease) return;
  WriteText(debug, "   Checksum        : ");
  WriteHex(debug, unit.Checksum, 8);
  WriteText(debug, " ");
  WriteHex(debug, unit.CheckWord, 4);
  WriteText(debug, "\r\n");

  const bool preProduction = (unit.BootFlags & kBootFlagPreProduction) != 0;
  const bool cardTester = (unit.UnitFlags & kUnitFlagCardTester) != 0;
  if (preProduction || cardTester) {
    WriteText(out, kTestSoftwareWarning);
    if (preProduction) WriteText(out, kPreProductionWarning);
    if (cardTester) WriteText(out, kCardTesterWarning);
  } else if ((unit.BootFlags & kBootFlagJtagUnlocked) != 0 ||
             (unit.UnitFlags & kUnitFlagJtagActive) != 0) {
    WriteText(out, kJtagWarning);
  }
}

void InterrogateUnits(Unit& unit) {
  bool reported = false;
  if (ReadAdvancedInfo(unit)) {
    SelectFlashProgrammer(unit, unit.Mode != modeTolvenorBootLoader);
    ReportUnit(unit);
    reported = true;
  }

  if (InSoftware(unit) && unit.SoftwareVersion >= kAdvancedSoftware) {
    uint8_t ids[kMaxRemoteUnits];
    int count = 0;
    // A unit that cannot list its bus must not look like a unit without remote units.
    if (!ListRemoteUnits(ids, count)) FatalError("Unable to list the units on the bus");
    if (count > 0) {
      TextSink info = InfoSink();
      WriteText(info, "Tolvenor Unit(s) found:");
      for (int i = 0; i < count; ++i) {
        WriteText(info, " ");
        WriteInt(info, ids[i]);
      }
      WriteText(info, "\r\n");
      for (int i = 0; i < count; ++i) {
        Unit remote;
        remote.Mode = modeTolvenorSoftware;
        remote.Address = ids[i];
        WriteId(info, "Tolvenor Unit: ", ids[i]);
        // A remote unit that does not answer is left out.
        if (!ReadUnitInfo(remote)) continue;
        ReadExtendedInfo(remote);
        if (ReadAdvancedInfo(remote)) SelectFlashProgrammer(remote, true);
        ReportUnit(remote);
      }
    }
  }

  if (reported) return;
  if (IsVComPort(unit) != 0) return;

  // Older software tells nothing about its boot loader: ask the boot loader itself, then
  // restart the unit into its software.
  WriteId(InfoSink(), "Tolvenor Unit: ", unit.Address);
  if (!InitialiseForUpdate(unit)) FatalError("Unable to initialise Tolvenor unit");
  SelectFlashProgrammer(unit, false);
  ReportUnit(unit);
  if (!Reset(unit)) FatalError("Unable to restart unit");
}

namespace {

void ListUnitLine(uint8_t address, const String& information) {
  constexpr int8_t kAddressWidth = 4;
  TextSink info = InfoSink();
  WriteText(info, "   ");
  WriteInt(info, address, 0, 0, kAddressWidth);
  WriteText(info, "  ");
  WriteString(info, information);
  WriteText(info, "\r\n");
}

void TraceTestJig(uint8_t address) {
  TextSink debug = DebugSink();
  WriteText(debug, "-- JA1 at address ");
  WriteInt(debug, address);
  WriteText(debug, " ignored\r\n");
}

}  // namespace

int ListBusUnits(const Unit& connected, const uint8_t* ids, int count, const BusListing& how,
                 uint8_t* listed) {
  TextSink info = InfoSink();
  WriteText(info, "Tolvenor Unit(s) found:\r\n");
  WriteText(info, "Address  Information\r\n");
  int n = 0;
  bool connectedDone = connected.CardNumber == kTestJigCard;
  if (connectedDone && how.traceTestJigs) TraceTestJig(connected.Address);
  // A unit that does not report its Modbus address (0) is reached at its unit ID; 0 is no
  // unit's address.
  const uint8_t connectedAddress =
      connected.ModbusAddress != 0 ? connected.ModbusAddress : connected.Address;
  auto listConnected = [&] {
    ListUnitLine(connectedAddress, connected.InformationText);
    listed[n++] = connectedAddress;
    connectedDone = true;
  };
  for (int i = 0; i < count; ++i) {
    const uint8_t id = ids[i];
    if (!connectedDone && id > connectedAddress) listConnected();
    Unit remote;
    remote.Mode = modeTolvenorSoftware;
    remote.Address = id;
    if (!ReadUnitInfo(remote)) {
      if (how.silent == nullptr || how.silent(id, how.context)) continue;
      break;
    }
    if (remote.CardNumber == kTestJigCard) {
      if (how.traceTestJigs) TraceTestJig(id);
      continue;
    }
    ReadExtendedInfo(remote);
    ListUnitLine(id, remote.InformationText);
    listed[n++] = id;
  }
  if (!connectedDone) listConnected();
  return n;
}

}  // namespace firmcaster
