// The sample fieldbus description files. Each is written here from scratch in the general
// shape of its format; the vendor name is made up and every identifier is a placeholder
// (vendor 0xFFFF or 0, product 1), so no tool would mistake them for a real device's.
#include <cstdarg>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "catalogue/generator/SampleData.h"

using namespace firmcaster;

namespace {

// The PROFINET ModuleInfo element spells this name out again as a literal, so a change here has to
// be made there too.
constexpr const char* kVendor = "Orvanex Sample Vendor";
constexpr const char* kProduct = "Tolvenor weighing display (SAMPLE DATA)";

// The process values the display exchanges with a controller.
struct ProcessValue {
  // Name and units go into quoted strings and XML attributes without escaping, so they must not
  // contain quotes, ampersands or angle brackets.
  const char* name;
  const char* units;
  int bytes;   // 2 or 4
  bool input;  // from the unit to the controller
};

// The position in this table is the identity of a value in all four files: the first row becomes
// Param1, module M1, PROFIBUS module 1 and CANopen object 0x2000. Inserting or reordering rows
// renumbers everything after them. The eight inputs add up to 28 bytes and the six outputs to 20.
constexpr ProcessValue kValues[] = {
    {"Gross weight", "kg", 4, true},  {"Net weight", "kg", 4, true},
    {"Tare weight", "kg", 4, true},   {"Status word", "", 2, true},
    {"Error code", "", 2, true},      {"Peak weight", "kg", 4, true},
    {"Batch total", "kg", 4, true},   {"Batch count", "", 4, true},
    {"Command word", "", 2, false},   {"Setpoint 1", "kg", 4, false},
    {"Setpoint 2", "kg", 4, false},   {"Preset tare", "kg", 4, false},
    {"Filter setting", "", 2, false}, {"Batch target", "kg", 4, false},
};

// The attribute lets the compiler check the arguments against the format string. It sits on a
// separate declaration because GCC does not accept it in this place on a definition.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  // vsnprintf cuts a longer result to 511 characters and reports nothing here, so long passages
  // have to be appended through several calls.
  char buffer[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

// Text files of these formats are read on PCs: CR LF line ends.
std::string Lines(const std::string& text) {
  // The input must use bare line feeds: a carriage return already present would be kept and a
  // second one added. Each generator therefore builds its text with line feeds and converts it
  // once, on return.
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Parameters are written first, then the two assemblies that refer to them by number, then the
// connection that refers to the assemblies. All these references are plain text, so the numbering
// has to agree between the sections.
std::string EtherNetIpEds() {
  std::string t;
  t += "$ Electronic data sheet for EtherNet/IP\n";
  t += "$ SAMPLE DATA made by catalogue-gen: placeholder identifiers, not for use with a\n";
  t += "$ real device.\n\n";
  t += "[File]\n";
  t += "        DescText = \"Tolvenor display EtherNet/IP adapter (sample)\";\n";
  t += "        CreateDate = 01-15-2025;\n        CreateTime = 10:00:00;\n";
  t += "        ModDate = 01-15-2025;\n        ModTime = 10:00:00;\n";
  t += "        Revision = 1.1;\n\n";
  t += "[Device]\n";
  t += "        VendCode = 65535;\n";
  t += Format("        VendName = \"%s\";\n", kVendor);
  t += "        ProdType = 43;\n        ProdTypeStr = \"Generic Device\";\n";
  t += "        ProdCode = 1;\n        MajRev = 6;\n        MinRev = 11;\n";
  t += Format("        ProdName = \"%s\";\n", kProduct);
  t += "        Catalog = \"SAMPLE-0001\";\n\n";
  t += "[Device Classification]\n        Class1 = EtherNetIP;\n\n";
  t += "[Params]\n";
  int number = 1;
  for (const ProcessValue& v : kValues) {
    t += Format("        Param%d =\n                0,,,\n                0x0000,\n", number);
    // Four-byte values get the CIP type code of a signed 32-bit integer and two-byte values that
    // of an unsigned 16-bit one, followed by the size in bytes. The other three formats make the
    // same choice in their own type codes.
    t += Format("                0x%02X,\n                %d,\n", v.bytes == 4 ? 0xC4 : 0xC7,
                v.bytes);
    t += Format("                \"%s\",\n                \"%s\",\n", v.name, v.units);
    t += Format("                \"%s of the weighing display\",\n", v.name);
    t += "                0,0,0,\n                ,,,,\n                ,,,,\n                ;\n";
    ++number;
  }
  t += "\n[Assembly]\n";
  int inputBytes = 0;
  int outputBytes = 0;
  // The conditional picks which of the two sums the size is added to, giving 28 input and 20
  // output bytes for the present table. The assemblies state these totals in bytes but their
  // members in bits.
  for (const ProcessValue& v : kValues) (v.input ? inputBytes : outputBytes) += v.bytes;
  t += Format(
      "        Assem100 =\n                \"Input data\",\n                ,\n"
      "                %d,\n                0x0000,\n                ,,\n",
      inputBytes);
  number = 1;
  for (const ProcessValue& v : kValues) {
    if (v.input) t += Format("                %d,Param%d,\n", v.bytes * 8, number);
    // The number also advances for values that are skipped, which keeps it equal to the Param
    // number given above. In the output assembly the first member is therefore the ninth value,
    // the command word, written as "16,Param9,".
    ++number;
  }
  t += "                ;\n";
  t += Format(
      "        Assem150 =\n                \"Output data\",\n                ,\n"
      "                %d,\n                0x0000,\n                ,,\n",
      outputBytes);
  number = 1;
  for (const ProcessValue& v : kValues) {
    if (!v.input) t += Format("                %d,Param%d,\n", v.bytes * 8, number);
    ++number;
  }
  t += "                ;\n\n";
  t += "[Connection Manager]\n";
  t += "        Connection1 =\n                0x04010002,\n                0x44640405,\n";
  t += "                ,,Assem150,\n                ,,Assem100,\n                ,,\n";
  t += "                ,,\n                \"Exclusive owner\",\n                \"\",\n";
  // The last two connection points of this path are the assembly numbers in hexadecimal: 0x96 is
  // 150 and 0x64 is 100. Renumbering an assembly means changing its section, the two references
  // above and this path.
  t += "                \"20 04 24 01 2C 96 2C 64\";\n\n";
  t += "[Port]\n        Port1 =\n                TCP,\n                \"Ethernet port\",\n";
  t += "                \"20 F5 24 01\",\n                1;\n";
  return Lines(t);
}

// Every value becomes a module of its own with one submodule and one data item. The number n of a
// value ties together the module target Mn, the submodule Sn and the text identifier T_Mn, and the
// text list at the end has to define each identifier used before it.
std::string ProfinetGsdml() {
  std::string t;
  t += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  t += "<!-- PROFINET device description. SAMPLE DATA made by catalogue-gen: placeholder\n";
  t += "     identifiers, not for use with a real device. -->\n";
  t += "<ISO15745Profile xmlns=\"http://www.profibus.com/GSDML/2003/11/DeviceProfile\"\n";
  t += "                 xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n";
  t += "  <ProfileHeader>\n";
  t += "    <ProfileIdentification>PROFINET Device Profile</ProfileIdentification>\n";
  t += "    <ProfileRevision>1.00</ProfileRevision>\n";
  t += "    <ProfileName>Device Profile for PROFINET Devices</ProfileName>\n";
  t += "    <ProfileSource>PROFIBUS Nutzerorganisation e. V. (PNO)</ProfileSource>\n";
  t += "    <ProfileClassID>Device</ProfileClassID>\n";
  t += "    <ISO15745Reference><ISO15745Part>4</ISO15745Part><ISO15745Edition>1"
       "</ISO15745Edition><ProfileTechnology>GSDML</ProfileTechnology></ISO15745Reference>\n";
  t += "  </ProfileHeader>\n";
  t += "  <ProfileBody>\n";
  t += "    <DeviceIdentity VendorID=\"0xFFFF\" DeviceID=\"0x0001\">\n";
  t += "      <InfoText TextId=\"T_DeviceInfo\"/>\n";
  t += Format("      <VendorName Value=\"%s\"/>\n", kVendor);
  t += "    </DeviceIdentity>\n";
  t += "    <DeviceFunction><Family MainFamily=\"General\" ProductFamily=\"Tolvenor\"/>"
       "</DeviceFunction>\n";
  t += "    <ApplicationProcess>\n";
  t += "      <DeviceAccessPointList>\n";
  t += "        <DeviceAccessPointItem ID=\"DAP1\" PhysicalSlots=\"0..15\" ModuleIdentNumber="
       "\"0x00000001\" MinDeviceInterval=\"32\" DNS_CompatibleName=\"tolvenor-sample\" "
       "FixedInSlots=\"0\" ObjectUUID_LocalIndex=\"1\">\n";
  t += "          <ModuleInfo><Name TextId=\"T_DAP\"/><InfoText TextId=\"T_DeviceInfo\"/>"
       "<VendorName Value=\"Orvanex Sample Vendor\"/><OrderNumber Value=\"SAMPLE-0001\"/>"
       "<SoftwareRelease Value=\"V6.11\"/></ModuleInfo>\n";
  t += "          <UseableModules>\n";
  int number = 1;
  for (const ProcessValue& v : kValues) {
    (void)v;
    // The loop uses the table just for its length. Slot 0 is taken by the fixed access point, so
    // modules may go into slots 1 to 15, which is enough for the 14 values at once.
    t += Format("            <ModuleItemRef ModuleItemTarget=\"M%d\" AllowedInSlots=\"1..15\"/>\n",
                number++);
  }
  t += "          </UseableModules>\n";
  t += "        </DeviceAccessPointItem>\n";
  t += "      </DeviceAccessPointList>\n";
  t += "      <ModuleList>\n";
  number = 1;
  for (const ProcessValue& v : kValues) {
    // Adding 0x100 keeps module numbers apart from the access point's 0x00000001: the first module
    // gets 0x00000101 and the fourteenth 0x0000010E.
    t += Format("        <ModuleItem ID=\"M%d\" ModuleIdentNumber=\"0x%08X\">\n", number,
                0x100 + number);
    t += Format(
        "          <ModuleInfo><Name TextId=\"T_M%d\"/><InfoText TextId=\"T_M%d\"/>"
        "</ModuleInfo>\n",
        number, number);
    t += Format(
        "          <VirtualSubmoduleList><VirtualSubmoduleItem ID=\"S%d\" "
        "SubmoduleIdentNumber=\"0x0001\"><IOData>",
        number);
    // The direction is seen from the controller, as in the table: a value the unit sends is an
    // Input element. The same condition chooses the opening and the closing tag, so they match.
    t += Format("<%s><DataItem DataType=\"%s\" TextId=\"T_M%d\"/></%s>",
                v.input ? "Input" : "Output", v.bytes == 4 ? "Integer32" : "Unsigned16", number,
                v.input ? "Input" : "Output");
    t += "</IOData><ModuleInfo><Name TextId=\"T_DAP\"/></ModuleInfo></VirtualSubmoduleItem>"
         "</VirtualSubmoduleList>\n";
    t += "        </ModuleItem>\n";
    ++number;
  }
  t += "      </ModuleList>\n";
  t += "      <ExternalTextList>\n        <PrimaryLanguage>\n";
  t += Format("          <Text TextId=\"T_DeviceInfo\" Value=\"%s\"/>\n", kProduct);
  t += "          <Text TextId=\"T_DAP\" Value=\"Tolvenor display interface\"/>\n";
  number = 1;
  for (const ProcessValue& v : kValues) {
    // Counts through the table in the same order as the module list, so that T_Mn resolves to the
    // name of module n.
    t += Format("          <Text TextId=\"T_M%d\" Value=\"%s\"/>\n", number++, v.name);
  }
  t += "        </PrimaryLanguage>\n      </ExternalTextList>\n";
  t += "    </ApplicationProcess>\n";
  t += "  </ProfileBody>\n";
  t += "</ISO15745Profile>\n";
  return Lines(t);
}

std::string ProfibusGsd() {
  std::string t;
  t += ";\n; PROFIBUS DP-V1 device database\n";
  t += "; SAMPLE DATA made by catalogue-gen: placeholder identifiers, not for use with a\n";
  t += "; real device.\n;\n";
  t += "#Profibus_DP\n";
  t += "GSD_Revision        = 5\n";
  t += Format("Vendor_Name         = \"%s\"\n", kVendor);
  t += "Model_Name          = \"Tolvenor display (sample)\"\n";
  t += "Revision            = \"6.11\"\n";
  t += "Ident_Number        = 0xFFFF\n";
  t += "Protocol_Ident      = 0\n";
  t += "Station_Type        = 0\n";
  t += "FMS_supp            = 0\n";
  t += "Hardware_Release    = \"A1\"\n";
  t += "Software_Release    = \"6.11r04\"\n";
  static constexpr const char* kRates[] = {"9.6", "19.2", "45.45", "93.75", "187.5",
                                           "500", "1.5M", "3M",    "6M",    "12M"};
  // Runs parallel to kRates, one entry per rate in the same order. The loop below takes its length
  // from kRates, so a rate added there needs an entry here.
  static constexpr int kTsdr[] = {15, 15, 15, 15, 15, 15, 25, 50, 100, 200};
  // An empty string printed with a computed width yields just the padding that brings the equals
  // sign to column 21. For "9.6" the keyword "9.6_supp" has 8 characters and 15 - 3 = 12 spaces
  // follow. A width below zero would be taken as left alignment and pad again, so rate names must
  // stay short.
  for (const char* rate : kRates)
    t += Format("%s_supp%*s= 1\n", rate,
                15 - static_cast<int>(std::char_traits<char>::length(rate)), "");
  for (size_t i = 0; i < std::size(kRates); ++i) {
    t += Format("MaxTsdr_%s%*s= %d\n", kRates[i],
                12 - static_cast<int>(std::char_traits<char>::length(kRates[i])), "", kTsdr[i]);
  }
  t += "Redundancy          = 0\n";
  t += "Repeater_Ctrl_Sig   = 2\n";
  t += "24V_Pins            = 0\n";
  t += "Implementation_Type = \"sample\"\n";
  t += "Freeze_Mode_supp    = 1\n";
  t += "Sync_Mode_supp      = 1\n";
  t += "Auto_Baud_supp      = 1\n";
  t += "Set_Slave_Add_supp  = 0\n";
  t += "Min_Slave_Intervall = 1\n";
  t += "Modular_Station     = 1\n";
  // Equals the number of rows in kValues but is a literal, so it has to be changed together with
  // the table.
  t += "Max_Module          = 14\n";
  t += "Max_Input_Len       = 244\n";
  t += "Max_Output_Len      = 244\n";
  // The sum of the two lengths above, 244 + 244.
  t += "Max_Data_Len        = 488\n";
  t += "Modul_Offset        = 0\n";
  t += "Fail_Safe           = 1\n";
  t += "DPV1_Slave          = 1\n";
  t += "C1_Read_Write_supp  = 1\n";
  t += "C1_Max_Data_Len     = 240\n";
  t += "Max_Diag_Data_Len   = 32\n";
  t += "Max_User_Prm_Data_Len = 3\n";
  t += "Ext_User_Prm_Data_Const(0) = 0x00,0x00,0x00\n;\n";
  for (const ProcessValue& v : kValues) {
    // Identifier byte: consistency over the whole length, inputs 0x1_, outputs 0x2_.
    const int id = 0x80 | (v.input ? 0x10 : 0x20) | (v.bytes / 2 - 1);
    // Bit 0x40 makes the length count in 16-bit words, which is why the id holds the number of
    // words less one. A four-byte input gives 0x80 | 0x10 | 1 = 0x91 and is written as 0xD1; a
    // two-byte output gives 0xA0 and is written as 0xE0.
    t += Format("Module = \"%s (%d bytes %s)\" 0x%02X\n", v.name, v.bytes, v.input ? "in" : "out",
                0x40 | id);
    // The module number comes from the address of the element, so the loop variable has to remain
    // a reference; with a copy the subtraction would be meaningless.
    t += Format("%d\nEndModule\n", static_cast<int>(&v - kValues) + 1);
  }
  return Lines(t);
}

// The object lists name the indexes and the sections that follow describe them. Each list's
// SupportedObjects count must agree with its entries, and each entry needs a section with that
// index.
std::string CanopenEds() {
  std::string t;
  t += "; CANopen electronic data sheet\n";
  t += "; SAMPLE DATA made by catalogue-gen: placeholder identifiers, not for use with a\n";
  t += "; real device.\n\n";
  t += "[FileInfo]\nFileName=tolvenor-sample.eds\nFileVersion=1\nFileRevision=0\n";
  t += "EDSVersion=4.0\nDescription=Tolvenor display CANopen interface (sample)\n";
  t += "CreationTime=10:00AM\nCreationDate=01-15-2025\n";
  t += Format("CreatedBy=%s\n", kVendor);
  t += "ModificationTime=10:00AM\nModificationDate=01-15-2025\n";
  t += Format("ModifiedBy=%s\n\n", kVendor);
  t += "[DeviceInfo]\n";
  t += Format("VendorName=%s\n", kVendor);
  t += "VendorNumber=0x00000000\n";
  t += "ProductName=Tolvenor display (sample)\n";
  // The high half 0x0263 is 611 and the low half is 4, the same pair as in the text "6.11r04" of
  // the PROFIBUS file. The number appears again as the default of sub-index 3 of object 1018.
  t += "ProductNumber=0x00000001\nRevisionNumber=0x02630004\nOrderCode=SAMPLE-0001\n";
  for (const char* rate : {"10", "20", "50", "125", "250", "500", "800", "1000"}) {
    t += Format("BaudRate_%s=1\n", rate);
  }
  t += "SimpleBootUpMaster=0\nSimpleBootUpSlave=1\nGranularity=8\nDynamicChannelsSupported=0\n";
  t += "GroupMessaging=0\nNrOfRXPDO=4\nNrOfTXPDO=4\nLSS_Supported=1\n\n";
  t += "[DummyUsage]\n";
  for (int i = 1; i <= 7; ++i) t += Format("Dummy000%d=0\n", i);
  t +=
      "\n[Comments]\nLines=1\nLine1=Weighing values are signed 32-bit counts in display units.\n\n";
  // Appends one simple variable straight to the text captured by reference, so the order of calls
  // is the order of sections. The index is printed in hexadecimal without a prefix, as section
  // names need it, while the default value is copied as given.
  auto object = [&t](int index, const char* name, int dataType, const char* access,
                     const char* value, bool mappable) {
    t += Format("[%04X]\nParameterName=%s\nObjectType=0x7\nDataType=0x%04X\nAccessType=%s\n", index,
                name, dataType, access);
    t += Format("DefaultValue=%s\nPDOMapping=%d\n\n", value, mappable ? 1 : 0);
  };
  t += "[MandatoryObjects]\nSupportedObjects=3\n1=0x1000\n2=0x1001\n3=0x1018\n\n";
  object(0x1000, "Device type", 0x0007, "ro", "0x00000000", false);
  object(0x1001, "Error register", 0x0005, "ro", "0", true);
  // SubNumber counts sub-index 0 as well, hence 5, while the default of sub-index 0 is the highest
  // sub-index in use, 4.
  t += "[1018]\nParameterName=Identity object\nObjectType=0x9\nSubNumber=5\n\n";
  static constexpr const char* kIdentity[] = {"Number of entries", "Vendor-ID", "Product code",
                                              "Revision number", "Serial number"};
  static constexpr const char* kIdentityValues[] = {"4", "0x00000000", "0x00000001", "0x02630004",
                                                    "0x00000000"};
  // Sub-index 0 is an 8-bit count; the four identity numbers after it are 32-bit values.
  for (int sub = 0; sub < 5; ++sub) {
    t += Format(
        "[1018sub%d]\nParameterName=%s\nObjectType=0x7\nDataType=0x%04X\nAccessType=ro\n"
        "DefaultValue=%s\nPDOMapping=0\n\n",
        sub, kIdentity[sub], sub == 0 ? 0x0005 : 0x0007, kIdentityValues[sub]);
  }
  t += "[OptionalObjects]\nSupportedObjects=2\n1=0x1017\n2=0x1008\n\n";
  object(0x1017, "Producer heartbeat time", 0x0006, "rw", "1000", false);
  object(0x1008, "Manufacturer device name", 0x0009, "const", "Tolvenor display", false);
  t += Format("[ManufacturerObjects]\nSupportedObjects=%d\n", static_cast<int>(std::size(kValues)));
  for (size_t i = 0; i < std::size(kValues); ++i) {
    // List entries count from 1 but object indexes from 0x2000, so the list runs from 1=0x2000 to
    // 14=0x200D. The loop below has to derive the index in the same way.
    t += Format("%d=0x%04X\n", static_cast<int>(i + 1), 0x2000 + static_cast<int>(i));
  }
  t += "\n";
  for (size_t i = 0; i < std::size(kValues); ++i) {
    const ProcessValue& v = kValues[i];
    // Four-byte values are signed 32-bit and two-byte ones unsigned 16-bit. Values sent by the
    // unit are read-only, whereas those from the controller are writable and can be mapped into
    // received process data.
    object(0x2000 + static_cast<int>(i), v.name, v.bytes == 4 ? 0x0004 : 0x0006,
           v.input ? "ro" : "rww", "0", true);
  }
  return Lines(t);
}

}  // namespace

// Returns the complete text with CR LF line ends. A number other than 432 to 435 throws instead of
// giving an empty text, and the caller in the sample generator relies on that before it uses the
// number as an array index.
std::string FieldbusText(uint16_t fileNumber) {
  switch (fileNumber) {
    case 432:
      return EtherNetIpEds();
    case 433:
      return ProfinetGsdml();
    case 434:
      return ProfibusGsd();
    case 435:
      return CanopenEds();
  }
  throw std::runtime_error("no fieldbus file " + std::to_string(fileNumber));
}
