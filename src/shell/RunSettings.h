// The process-wide run settings: written by the command-line parser (and the
// manufacturing-mode switch), read everywhere else. InitialBaudRate and EvenParity double as
// the live line settings; UnitId as the address of the unit being talked to.
#pragma once

#include <cstdint>

#include "QuillSub/DynamicStrings.h"

namespace firmcaster {

struct RunSettingsRecord {
  int32_t InitialBaudRate = 19200;
  bool BaudRateGiven = false;
  int32_t ProgrammingBaudRate = 0;
  bool EvenParity = false;
  int16_t PortNumber = 0;
  String ParameterFileName;
  uint8_t UnitId = 0;
  bool UnitIdGiven = false;
  bool Interrogate = false;
  bool ExtractLogs = false;
  bool YesToPrompts = false;
  bool VerifyOn = false;
  bool Silence = false;
  bool WriteAlways = false;
  bool UpdateBootLoader = false;
  bool FirstUnitOnly = false;
  bool DebugOn = false;
  bool DetailedDebug = false;
  bool OverlappedWrites = false;
  bool ManufacturingMode = false;
};

extern RunSettingsRecord RunSettings;

// Port numbers run from 1 (COM1) to the highest the port field holds; 0 means "search".
constexpr int32_t kMaxPortNumber = 32767;
// The highest unit ID (bus address) there is.
constexpr int32_t kMaxUnitId = 255;
// A decimal number read as the number readers read it (blanks and tabs skipped, a '-', the
// digits up to the first other character; no digits give 0): 0 ... max, or -1 for a number
// outside that range, so a value is never cut to the width of its field.
int32_t ParseNumberUpTo(const char* text, int32_t max);
// ParseNumberUpTo for port numbers (0 ... kMaxPortNumber), so a port is never printed as a
// wrapped negative number. The command line, the setting file, the prompt and the
// environment all check their port numbers through it.
int32_t ParsePortNumber(const char* text);
// The same check for a number already read.
int32_t CheckedPortNumber(int64_t value);

// Points the standard sinks' console gates at Silence, DebugOn and DetailedDebug.
void InstallOutputGates();

// The argument vector as handed to the entry point (any count; the parser refuses more than
// kMaxArguments).
void SaveArguments(int argc, char** argv);
// The most arguments a command line may have, the program's name included.
constexpr int kMaxArguments = 32767;
int ArgumentCount();
// Argument n as a new string (empty when n is out of range).
String GetArgument(int n);

}  // namespace firmcaster
