// The process-wide reference-counted string heap.
//
// A StringHandle is one 32-bit value: 0 is the empty string; a value whose top byte is
// 0xFF is block (value & 0xFFFFFF) of the block table; any other value names a constant
// text the heap does not own. A 64-bit build cannot keep a text's address in 32 bits, so
// there a constant handle is an index into a table of constant texts (ConstantText).
//
// Copying a block handle into a variable shares the block; a block is copied only when a
// sharer changes it. Every allocation and release checks the heap and stops the program
// with a run-time report (module DynamicStrings) when it finds it inconsistent.
//
// Code above this module uses the String value type, which adds and releases references
// itself; the raw functions are for the heap's own tests and for String.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace firmcaster {

using StringHandle = uint32_t;

constexpr StringHandle kBlockHandleTag = 0xFF000000u;
inline bool IsBlockHandle(StringHandle h) { return (h & 0xFF000000u) == kBlockHandleTag; }

// Creates the heap (1,000,000 free entries). Called once by the start-up initialisers;
// the other operations create it on first use too.
void CreateStringHeap();

// The handle of a constant, zero-terminated text that outlives the program's use of it
// (a literal). 0 for an empty text. Costs nothing on the heap.
StringHandle ConstantText(const char* text);

// New block with size n (length + 1, at least 1); reference count 1.
StringHandle NewStringBlock(int size);
// New block holding a copy of the characters; reference count 1.
StringHandle NewString(const char* text, int length);

void AddReference(StringHandle h);
// Releases the variable's reference (freeing the block at 0); the variable becomes 0.
void ReleaseString(StringHandle& variable);
// Nothing when the variable already holds h; otherwise release, then share a block or copy
// a constant text into a new block.
void AssignString(StringHandle& variable, StringHandle h);
// Release, then hold the text's constant handle without copying.
void AssignConstant(StringHandle& variable, const char* text);
// Makes the variable's block private (copying a shared block, a constant text or the
// empty string into a block) and returns its writable characters.
char* MakeStringWritable(StringHandle& variable);
void AppendChar(StringHandle& variable, char c);
// Keeps the characters before start, makes room for newLength characters there (their
// contents are unspecified when they grow), keeps the characters after start + count.
void ReplaceRange(StringHandle& variable, int start, int count, int newLength);
// New block with the characters from start, clamped to the string.
StringHandle Substring(StringHandle h, int start, int length);
StringHandle Concatenate(StringHandle a, StringHandle b);
// Overwrites one character of a writable copy; index must lie in 0..length-1.
void PutStringElement(StringHandle& variable, int index, char c);
// -1, 0 or +1: unsigned bytes over the common length, then the shorter is smaller.
int CompareStrings(StringHandle a, StringHandle b);
StringHandle UpperCaseCopy(StringHandle h);

const char* StringData(StringHandle h);  // never null; "" for 0
int StringLength(StringHandle h);

// Inspection (tests and diagnostics).
int ReferenceCount(StringHandle h);     // 0 for constants and free entries
int BlockCapacity(StringHandle h);      // bytes of the block's data area
uint32_t StringHeapEntryCount();
uint32_t LiveStringBlocks();

// A string value over a handle: copying adds a reference, destruction releases it. Copies
// of a String made by Constant share the constant handle (it names a literal).
class String {
 public:
  String() = default;
  String(const char* text);  // copies into a block (empty text: 0)
  String(std::string_view text);
  String(const String& other);
  String(String&& other) noexcept : h_(other.h_) { other.h_ = 0; }
  ~String() { ReleaseString(h_); }
  String& operator=(const String& other);
  String& operator=(String&& other) noexcept;

  // Wraps a constant literal without copying.
  static String Constant(const char* text);
  // Takes over a handle that already carries one reference for its holder.
  static String Adopt(StringHandle h);

  StringHandle handle() const { return h_; }
  // Gives up the handle with its reference.
  StringHandle Release();

  const char* c_str() const { return StringData(h_); }
  int length() const { return StringLength(h_); }
  bool empty() const { return length() == 0; }
  char operator[](int index) const { return c_str()[index]; }
  std::string str() const { return std::string(c_str(), length()); }
  std::string_view view() const { return std::string_view(c_str(), length()); }

  String& operator+=(char c);
  String& operator+=(const String& other);
  String& operator+=(const char* text);
  void Put(int index, char c) { PutStringElement(h_, index, c); }
  void Replace(int start, int count, const String& with);
  String Sub(int start, int count) const { return Adopt(Substring(h_, start, count)); }
  String Upper() const { return Adopt(UpperCaseCopy(h_)); }

  // The variable itself, for the raw functions and for string-builder sinks.
  StringHandle& raw() { return h_; }

 private:
  StringHandle h_ = 0;
};

String operator+(const String& a, const String& b);
inline bool operator==(const String& a, const String& b) {
  return CompareStrings(a.handle(), b.handle()) == 0;
}
inline bool operator<(const String& a, const String& b) {
  return CompareStrings(a.handle(), b.handle()) < 0;
}

}  // namespace firmcaster
