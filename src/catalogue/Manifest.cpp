#include "catalogue/Manifest.h"

#include <cstdio>

namespace firmcaster {

namespace {

// A carriage return is dropped at the end alone, which lets lines ending in CR LF parse like those
// ending in LF.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// Returns at least one field, and keeps empty ones: "a||b" gives "a", "" and "b". The fields are
// views into s, so the text behind s must outlive them.
std::vector<std::string_view> SplitFields(std::string_view s) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (;;) {
    const size_t bar = s.find('|', start);
    fields.push_back(Trim(s.substr(start, bar == std::string_view::npos ? s.npos : bar - start)));
    if (bar == std::string_view::npos) return fields;
    start = bar + 1;
  }
}

bool IsHex(std::string_view s, size_t digits, bool lowerOnly) {
  if (s.size() != digits) return false;
  for (char c : s) {
    const bool digit = c >= '0' && c <= '9';
    const bool lower = c >= 'a' && c <= 'f';
    const bool upper = c >= 'A' && c <= 'F';
    if (!digit && !lower && !(upper && !lowerOnly)) return false;
  }
  return true;
}

// Expects digits that IsHex has accepted. Setting bit 0x20 turns upper case into lower case, so
// 'B' and 'b' both give 11. More than 8 digits would push the first ones out of the value.
uint32_t HexValue(std::string_view s) {
  uint32_t value = 0;
  for (char c : s) {
    const uint32_t d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    value = value << 4 | d;
  }
  return value;
}

// "checksum XXXXXXXX checkword XXXX"
bool ParseCheckValues(std::string_view field, ManifestEntry* entry) {
  constexpr std::string_view kChecksum = "checksum ";
  constexpr std::string_view kCheckWord = "checkword ";
  if (field.substr(0, kChecksum.size()) != kChecksum) return false;
  field = Trim(field.substr(kChecksum.size()));
  const size_t space = field.find(' ');
  if (space == std::string_view::npos) return false;
  const std::string_view checksum = field.substr(0, space);
  // Starts at the space itself; Trim then removes it along with further blanks, so the two pairs
  // may be several spaces apart.
  field = Trim(field.substr(space));
  if (field.substr(0, kCheckWord.size()) != kCheckWord) return false;
  const std::string_view checkWord = Trim(field.substr(kCheckWord.size()));
  if (!IsHex(checksum, 8, false) || !IsHex(checkWord, 4, false)) return false;
  entry->hasCheckValues = true;
  entry->checksum = HexValue(checksum);
  entry->checkWord = static_cast<uint16_t>(HexValue(checkWord));
  return true;
}

}  // namespace

// Accepts parts made of letters, digits, dot, underscore and hyphen, joined by single slashes. A
// leading, trailing or doubled slash produces an empty part and is refused, so "/a", "a/" and
// "a//b" fail, as does "a/../b". Backslashes, colons and spaces fail the character test.
bool IsSafeRelativePath(std::string_view path) {
  if (path.empty() || path.size() > 240) return false;
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    const std::string_view part =
        path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    for (char c : part) {
      const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
      if (!plain) return false;
    }
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Fills a local result and moves it out at the end, so the caller's manifest is unchanged after a
// failure. error must not be null, since fail writes through it unconditionally.
bool ParseManifest(std::string_view text, Manifest* manifest, std::string* error) {
  Manifest result;
  bool haveFormat = false;
  bool haveData = false;
  int lineNumber = 0;
  // Captures by reference, so the message names the line reached at the time of the call.
  auto fail = [&](const std::string& reason) {
    *error = "line " + std::to_string(lineNumber) + ": " + reason;
    return false;
  };
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = text.find('\n', start);
    const std::string_view line =
        Trim(text.substr(start, end == std::string_view::npos ? text.npos : end - start));
    ++lineNumber;
    // One past the size ends the loop after a last line that has no newline.
    start = end == std::string_view::npos ? text.size() + 1 : end + 1;
    if (line.empty() || line.front() == '#') continue;
    if (!haveFormat) {
      if (line != "format 1") return fail("expected \"format 1\"");
      haveFormat = true;
      continue;
    }
    if (line.substr(0, 5) == "data ") {
      if (haveData) return fail("a second data line");
      const std::string_view kind = Trim(line.substr(5));
      if (kind == "sample") {
        result.sample = true;
      } else if (kind == "product") {
        result.sample = false;
      } else {
        return fail("data must be \"sample\" or \"product\"");
      }
      haveData = true;
      continue;
    }
    if (line.substr(0, 6) != "entry ") return fail("unknown line");
    const std::vector<std::string_view> fields = SplitFields(line.substr(6));
    if (fields.size() != 3 && fields.size() != 4) {
      return fail("an entry has key | file | sha256 [| checksum ... checkword ...]");
    }
    ManifestEntry entry;
    entry.key = std::string(fields[0]);
    entry.file = std::string(fields[1]);
    entry.line = lineNumber;
    if (entry.key.empty()) return fail("empty key");
    if (!IsSafeRelativePath(fields[1])) {
      return fail("file name \"" + entry.file + "\" is not a plain path inside the folder");
    }
    if (!IsHex(fields[2], 64, false)) return fail("SHA-256 must be 64 hexadecimal digits");
    entry.sha256 = std::string(fields[2]);
    // Digests are stored in lower case whichever way they were written: 'A' (0x41) becomes 'a'
    // (0x61), and digits stay as they are.
    for (char& c : entry.sha256) c = static_cast<char>(c | (c >= 'A' && c <= 'F' ? 0x20 : 0));
    if (fields.size() == 4 && !ParseCheckValues(fields[3], &entry)) {
      return fail("expected \"checksum XXXXXXXX checkword XXXX\"");
    }
    // Keys are compared exactly, including case, against the entries accepted so far; the error
    // names the line of the second one.
    for (const ManifestEntry& other : result.entries) {
      if (other.key == entry.key) return fail("\"" + entry.key + "\" is listed twice");
    }
    result.entries.push_back(std::move(entry));
  }
  // Reached without a format line when the text holds nothing but blanks and comments.
  if (!haveFormat) return fail("expected \"format 1\"");
  if (!haveData) return fail("no data line (\"data sample\" or \"data product\")");
  *manifest = std::move(result);
  return true;
}

// Comments and line numbers of a parsed manifest are not kept; the entries come out in their
// stored order.
std::string FormatManifest(const Manifest& manifest) {
  std::string text =
      "# Firmcaster firmware catalogue: one line per entry,\n"
      "# entry <key> | <file> | <sha256> [| checksum <hex> checkword <hex>]\n"
      "format 1\n";
  text += manifest.sample ? "data sample\n" : "data product\n";
  for (const ManifestEntry& entry : manifest.entries) {
    text += "entry " + entry.key + " | " + entry.file + " | " + entry.sha256;
    if (entry.hasCheckValues) {
      // The text takes 12 + 8 + 11 + 4 = 35 characters and the closing zero, so 40 bytes are
      // enough.
      char values[40];
      std::snprintf(values, sizeof values, " | checksum %08X checkword %04X",
                    static_cast<unsigned>(entry.checksum), static_cast<unsigned>(entry.checkWord));
      text += values;
    }
    text += "\n";
  }
  return text;
}

}  // namespace firmcaster
