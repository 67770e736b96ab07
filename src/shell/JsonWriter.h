// A small writer of JSON text: objects and arrays nested to any depth, strings escaped
// (quote, backslash, every control character), text from the unit in its code page
// (Windows-1252) turned into UTF-8, whole numbers, fractions and booleans. The text is built
// in memory and taken whole at the end, with two blanks of indentation per level.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace firmcaster {

class JsonWriter {
 public:
  // A member of the enclosing object is named by Key first; an array's items are not.
  JsonWriter& Key(std::string_view name);
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  // Text that is already UTF-8 (the program's own texts, paths, arguments). Bytes that do
  // not form UTF-8 are taken as Windows-1252, so the result is always valid JSON.
  JsonWriter& String(std::string_view text);
  // Text in the unit's code page (Windows-1252): every byte above 0x7F becomes its UTF-8 form.
  JsonWriter& UnitText(std::string_view text);
  JsonWriter& Int(int64_t value);
  // A fraction, with up to six decimals and no exponent; not a number or infinity as null.
  JsonWriter& Number(double value);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();
  // The text so far, ended by a line feed once every object and array is closed.
  std::string Text() const;

 private:
  void BeforeValue();
  // Starts an object or array; ends one, its closing bracket on a line of its own when it
  // has items.
  void Open(char bracket);
  void Close(char bracket);
  void Raw(std::string_view text) { out_.append(text); }
  std::string out_;
  // Per open level: whether it has an item yet.
  std::vector<bool> filled_;
  bool after_key_ = false;
};

// The UTF-8 form of Windows-1252 text (bytes 0x81, 0x8D, 0x8F, 0x90 and 0x9D, which that code
// page leaves undefined, become U+FFFD).
std::string Windows1252ToUtf8(std::string_view text);
// Whether the bytes are valid UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool IsValidUtf8(std::string_view text);

}  // namespace firmcaster
