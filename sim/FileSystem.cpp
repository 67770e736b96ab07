/*
 * Turns bus-file text into simulated files and serves them by drive and number. Tokenize cuts a
 * value into tokens, ParseTokens turns a range of them into bytes, and AddFile puts the result
 * into the unit's configuration unless the name is taken. FileSystem then loads such a list into
 * its map and hands out pointers to the stored files. The parsers return false and set error on
 * failure, but the result of SetFileKey only tells whether it knows the key.
 */
#include "FileSystem.h"

#include <cerrno>
#include <cstdlib>

#include "BusFile.h"

namespace sim {

namespace {

// Bit 0 comes back as bit 31, so 1 becomes 0x80000000, and 32 turns restore the word.
uint32_t RotateRight(uint32_t x) { return (x >> 1) | (x << 31); }


// A token of a content text: a quoted text (already unescaped) or a bare word.
struct Token {
  std::string text;
  // Keeps "zeros" in quotes, which is content, apart from the bare word zeros, which is a keyword.
  bool quoted = false;
};


// A quote also ends a bare word, so 1:305"a" gives two tokens without a blank between them. Blank
// input succeeds with no tokens.
bool Tokenize(const std::string& text, std::vector<Token>& tokens, std::string& error) {
  size_t at = 0;
  while (at < text.size()) {
    const char c = text[at];
    if (c == ' ' || c == '\t') {
      ++at;
      continue;
    }
    Token token;
    if (c == '"') {
      token.quoted = true;
      ++at;
      if (!UnescapeQuoted(text, at, token.text, error)) return false;
    } else {
      while (at < text.size() && text[at] != ' ' && text[at] != '\t' && text[at] != '"') {
        token.text += text[at++];
      }
    }
    tokens.push_back(std::move(token));
  }
  return true;
}

// Only checks that count more bytes fit; the caller adds them afterwards, so an oversized piece is
// refused before memory is taken for it.
bool Append(std::vector<uint8_t>& data, size_t count, std::string& error) {
  if (data.size() + count > kMaxSimFileSize) {
    error = "the content is longer than " + std::to_string(kMaxSimFileSize) + " bytes";
    return false;
  }
  return true;
}

// Works on the tokens from begin up to, but not including, end, so that SetFileKey can parse
// content and properties out of one list. An empty range gives empty data. After a failure data
// may hold the pieces read so far.
bool ParseTokens(const std::vector<Token>& tokens, size_t begin, size_t end,
                 std::vector<uint8_t>& data, std::string& error) {
  data.clear();
  // Here at is the index of the number, so at - 1 is the keyword to name in the message, even when
  // the range ends right after it.
  auto count = [&](size_t at, uint64_t& n) {
    if (at >= end || tokens[at].quoted || !ParseNumber(tokens[at].text, kMaxSimFileSize, n)) {
      error = "'" + tokens[at - 1].text + "' needs a byte count";
      return false;
    }
    return true;
  };
  for (size_t i = begin; i < end; ++i) {
    const Token& t = tokens[i];
    uint64_t n = 0;
    if (t.quoted) {
      if (!Append(data, t.text.size(), error)) return false;
      data.insert(data.end(), t.text.begin(), t.text.end());
    } else if (t.text == "zeros") {
      if (!count(++i, n) || !Append(data, n, error)) return false;
      data.insert(data.end(), n, 0);
    } else if (t.text == "pattern") {
      if (!count(++i, n) || !Append(data, n, error)) return false;
      for (uint64_t k = 0; k < n; ++k) data.push_back(static_cast<uint8_t>(k % 251));
    } else if (t.text == "hex") {
      // The length must be even before the loop below runs, because it reads digits in pairs
      // without a further bounds check.
      if (++i >= end || tokens[i].quoted || tokens[i].text.size() % 2 != 0) {
        error = "hex needs an even number of hex digits";
        return false;
      }
      const std::string& digits = tokens[i].text;
      if (!Append(data, digits.size() / 2, error)) return false;
      for (size_t k = 0; k < digits.size(); k += 2) {
        const int high = HexDigitValue(digits[k]);
        const int low = HexDigitValue(digits[k + 1]);
        if (high < 0 || low < 0) {
          error = "'" + digits + "' is not hex digits";
          return false;
        }
        data.push_back(static_cast<uint8_t>(high * 16 + low));
      }
    } else if (t.text == "repeat") {
      if (!count(++i, n)) return false;
      if (++i >= end || !tokens[i].quoted) {
        error = "repeat needs a count and a quoted text";
        return false;
      }
      const std::string& piece = tokens[i].text;
      // Checks the whole product before the first copy: repeat 3 "xy" asks for 6 bytes.
      if (!Append(data, n * piece.size(), error)) return false;
      for (uint64_t k = 0; k < n; ++k) data.insert(data.end(), piece.begin(), piece.end());
    } else {
      error = "unknown content '" + t.text + "' (\"text\", zeros N, hex DIGITS, pattern N, " +
              "repeat N \"text\")";
      return false;
    }
  }
  return true;
}

// "1:305", "1:0x0131".
bool ParseFileName(const std::string& text, uint8_t& drive, uint16_t& number, std::string& error) {
  const size_t colon = text.find(':');
  uint64_t d = 0;
  uint64_t n = 0;
  // The limits make the narrowing casts below lossless, and drive and number are set only once
  // both parts have parsed.
  if (colon == std::string::npos || !ParseNumber(text.substr(0, colon), 0xFF, d) ||
      !ParseNumber(text.substr(colon + 1), 0xFFFF, n)) {
    error = "'" + text + "' is not a file name like 1:305 (drive:number)";
    return false;
  }
  drive = static_cast<uint8_t>(d);
  number = static_cast<uint16_t>(n);
  return true;
}

// Only drive and number are compared, so config_log clashes with an explicit file 1:305, while
// 2:305 is another file.
bool AddFile(UnitConfig& unit, uint8_t drive, uint16_t number, SimFile file, std::string& error) {
  for (const FileSpec& f : unit.files) {
    if (f.drive == drive && f.number == number) {
      error = "file " + std::to_string(drive) + ":" + std::to_string(number) + " given twice";
      return false;
    }
  }
  unit.files.push_back(FileSpec{drive, number, std::move(file)});
  return true;
}

}  // namespace

// Each 256-byte block holds 64 words and turns c2 and c3 32 times, a full circle, so blocks of
// zeros at the end change nothing. The additions wrap modulo 2^32.
FileChecksums ComputeFileChecksums(const std::vector<uint8_t>& data) {
  FileChecksums sums;
  // Rounds up: 300 bytes become 512, 256 stay 256, and an empty file has no words, which leaves
  // all sums zero.
  const size_t padded = (data.size() + 255) / 256 * 256;
  for (size_t at = 0, index = 0; at < padded; at += 4, ++index) {
    uint32_t word = 0;
    for (size_t k = 0; k < 4; ++k) {
      const uint8_t b = at + k < data.size() ? data[at + k] : 0;
      word |= uint32_t{b} << (8 * k);
    }
    switch (index % 4) {
      case 0:
        sums.c1 += word;
        // The turn comes before the exclusive or, so a zero word still moves the bits of c2. A
        // lone first word of 1 is turned 31 more times in its block and ends as 2.
        sums.c2 = RotateRight(sums.c2) ^ word;
        break;
      case 1:
        sums.c3 = RotateRight(sums.c3) ^ word;
        sums.c4 += word;
        break;
      case 2:
        sums.c1 += word;
        sums.c3 = RotateRight(sums.c3) ^ word;
        break;
      case 3:
        sums.c2 = RotateRight(sums.c2) ^ word;
        sums.c4 += word;
        break;
    }
  }
  return sums;
}

// Drops all earlier files, so pointers from Find are no longer valid afterwards. If a name occurs
// twice, the later entry wins.
void FileSystem::Load(const std::vector<FileSpec>& files) {
  files_.clear();
  for (const FileSpec& f : files) files_[{f.drive, f.number}] = f.file;
}

// The pointer leads into the map and stays valid while other files are added, until Load or
// EraseDrive removes the file.
SimFile* FileSystem::Find(uint8_t drive, uint16_t number) {
  auto it = files_.find({drive, number});
  return it == files_.end() ? nullptr : &it->second;
}

const SimFile* FileSystem::Find(uint8_t drive, uint16_t number) const {
  auto it = files_.find({drive, number});
  return it == files_.end() ? nullptr : &it->second;
}

// An existing entry is emptied in place, so a pointer obtained earlier now sees the empty file.
SimFile& FileSystem::Create(uint8_t drive, uint16_t number) {
  SimFile& file = files_[{drive, number}];
  file = SimFile{};
  return file;
}

bool ParseFileContent(const std::string& text, std::vector<uint8_t>& data, std::string& error) {
  std::vector<Token> tokens;
  return Tokenize(text, tokens, error) && ParseTokens(tokens, 0, tokens.size(), data, error);
}

bool RepeatableFileKey(const std::string& key) { return key == "file" || key == "debug_log"; }

// A known key with a bad value also returns true, so the caller must look at error as well.
bool SetFileKey(UnitConfig& unit, const std::string& key, const std::string& value,
                std::string& error) {
  if (key == "read_replies") {
    if (value == "G" || value == "g") {
      unit.longReadReplies = false;
    } else if (value == "H" || value == "h") {
      unit.longReadReplies = true;
    } else {
      error = "read_replies is G or H";
    }
    return true;
  }
  if (key == "config_log" || key == "crash_log") {
    SimFile file;
    if (ParseFileContent(value, file.data, error)) {
      AddFile(unit, kLogDrive, key == "config_log" ? kConfigurationLogFile : kCrashLogFile,
              std::move(file), error);
    }
    return true;
  }
  if (key != "file" && key != "debug_log") return false;

  std::vector<Token> tokens;
  if (!Tokenize(value, tokens, error)) return true;
  if (tokens.empty() || tokens[0].quoted) {
    error = key == "file" ? "file needs a name like 1:305 and its content"
                          : "debug_log needs a file number and its content (or missing)";
    return true;
  }
  if (key == "debug_log") {
    uint64_t id = 0;
    if (!ParseNumber(tokens[0].text, 0xFFFF, id)) {
      error = "'" + tokens[0].text + "' is not a file number from 0 to 65535";
      return true;
    }
    if (unit.debugLogs.size() >= 255) {
      error = "at most 255 debug logs";
      return true;
    }
    // Listed before the content is looked at, so a missing log has its number in debugLogs but no
    // file in the unit.
    unit.debugLogs.push_back(static_cast<uint16_t>(id));
    // A listed log whose file is gone.
    if (tokens.size() == 2 && !tokens[1].quoted && tokens[1].text == "missing") return true;
    SimFile file;
    if (ParseTokens(tokens, 1, tokens.size(), file.data, error)) {
      AddFile(unit, kLogDrive, static_cast<uint16_t>(id), std::move(file), error);
    }
    return true;
  }

  uint8_t drive = 0;
  uint16_t number = 0;
  if (!ParseFileName(tokens[0].text, drive, number, error)) return true;
  size_t split = tokens.size();
  // The last bare "properties" splits the value. An earlier one stays in the content part, where
  // ParseTokens refuses it as unknown; without the word all tokens are content.
  for (size_t i = 1; i < tokens.size(); ++i) {
    if (!tokens[i].quoted && tokens[i].text == "properties") split = i;
  }
  SimFile file;
  if (!ParseTokens(tokens, 1, split, file.data, error)) return true;
  if (split < tokens.size()) {
    if (!ParseTokens(tokens, split + 1, tokens.size(), file.properties, error)) return true;
    // ParseTokens only enforces the much larger file limit, so the properties need their own
    // check.
    if (file.properties.size() > kMaxPropertiesSize) {
      error = "properties are longer than " + std::to_string(kMaxPropertiesSize) + " bytes";
      return true;
    }
  }
  AddFile(unit, drive, number, std::move(file), error);
  return true;
}

}  // namespace sim
