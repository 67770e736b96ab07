// The parameter file (shell/ParameterFile): any bytes in the file are read without harm for
// the keys the program reads, and storing "Message" rewrites the file with every other line
// kept as it was (each ended with CR LF) and the message in place of the old one, or after
// the last line.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ReplyLine.h"
#include "ReplyRecorder.h"
#include "shell/ParameterFile.h"

using namespace firmcaster;

namespace {

const char kMessage[] = "Cannot connect to unit";

// The lines as a reader sees them: ended by CR LF, LF or CR; the last one may have no end.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(line);
      line.clear();
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      line.push_back(c);
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzzing::StartTarget(nullptr); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string original(reinterpret_cast<const char*>(data), size);
  const std::string path = fuzzing::ScratchFolder() + "/run.ini";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << original;
  }
  fuzzing::ReplyLine& line = fuzzing::ReplyLine::Get();
  line.Begin(0, nullptr);
  const String file(path.c_str());
  bool stored = false;
  const bool ended = fuzzing::RunGuarded([&] {
    for (const char* key : {"Firmforge", "Program", "SerialNo", "BasicProductCode",
                            "LoadsmithEXE", "TolvenorHomeDir", "Message"}) {
      ReadParameter(file, String(key));
    }
    ReadBoolParameter(file, String("Firmforge"));
    ReadIntParameter(file, String("SerialNo"));
    stored = WriteParameter(file, String("Message"), String(kMessage));
  });
  line.End();
  if (!ended || !stored) __builtin_trap();  // a plain file in a folder of our own

  std::string expected;
  bool replaced = false;
  const std::string entry = std::string("Message=") + kMessage + "\r\n";
  for (const std::string& l : Lines(original)) {
    if (l.substr(0, l.find('=')) == "Message") {
      expected += entry;
      replaced = true;
    } else {
      expected += l + "\r\n";
    }
  }
  if (!replaced) expected += entry;
  if (Contents(path) != expected) __builtin_trap();
  fuzzing::ClearScratchFolder();
  return 0;
}
