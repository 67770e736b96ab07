// The process-wide run settings: written by the command-line parser (and the
// manufacturing-mode switch), read everywhere else. InitialBaudRate and EvenParity double as
// the live line settings; UnitId as the address of the unit being talked to.
#pragma once

#include <cstdint>

#include "QuillSub/DynamicStrings.h"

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

// Points the standard sinks' console gates at Silence, DebugOn and DetailedDebug.
void InstallOutputGates();

// The argument vector as handed to the entry point.
void SaveArguments(int argc, char** argv);
int ArgumentCount();
// Argument n as a new string (empty when n is out of range).
String GetArgument(int n);
