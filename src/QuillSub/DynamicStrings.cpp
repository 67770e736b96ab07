#include "QuillSub/DynamicStrings.h"

#include <cstring>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "QuillSub/QuillSubPC.h"

namespace firmcaster {

namespace {

constexpr const char* kModule = "DynamicStrings";
// The table grows by this many entries at a time, from 1000000 up to 16000000, and the last step
// is cut to the 16777216 that an index can name.
constexpr uint32_t kGrowthStep = 1000000;
constexpr uint32_t kMaxEntries = 1u << 24;  // the low 24 bits of a block handle
// The largest value Entry::references can hold; one more would overflow it.
constexpr int16_t kMaxReferences = 32767;
// Lengths are kept in 32 bits; the limit keeps size arithmetic far from overflow.
constexpr int kMaxLength = 0x3FFFFFFF;
constexpr int kCapacityClass = 32;

// One block-table entry. While free, data holds the handle of the next free entry.
struct Entry {
  uintptr_t data;
  int32_t size;  // length + 1; 0 while free
  int16_t references;
  uint8_t in_use;
};

// A free_head of 0 means no free entry is left. Entry 0 can still be in the list, because its
// handle carries the tag and so is not 0.
struct Heap {
  Entry* table = nullptr;
  uint32_t count = 0;
  StringHandle free_head = 0;
  uint32_t live = 0;
  int highest_references = 0;  // for inspection only
};

Heap g_heap;

// Recursive because public functions call each other with the lock held, as AssignConstant does
// with ConstantText and PutStringElement with MakeStringWritable.
std::recursive_mutex& HeapLock() {
  static auto* lock = new std::recursive_mutex;  // never destroyed: strings outlive statics
  return *lock;
}

using Guard = std::lock_guard<std::recursive_mutex>;

// Constant texts: a handle names an index in this table (plus 1), so that it fits 32 bits.
struct ConstantTable {
  std::vector<const char*> texts;
  std::unordered_map<const char*, StringHandle> handles;
};

ConstantTable& Constants() {
  static auto* table = new ConstantTable;
  return *table;
}

[[noreturn]] void Fail(int line, const char* message) {
  FatalRunTimeReport(kModule, line, message);
}

StringHandle HandleOf(uint32_t index) { return kBlockHandleTag | index; }
uint32_t IndexOf(StringHandle h) { return h & 0x00FFFFFFu; }
// Rounds up to a multiple of 32: sizes 1 to 32 need 32 bytes, 33 needs 64. Data is allocated in
// these amounts, so two sizes with equal capacity can share one allocation.
int Capacity(int size) {
  return size <= 0 ? 0 : (size + kCapacityClass - 1) / kCapacityClass * kCapacityClass;
}

char* DataOf(const Entry& e) { return reinterpret_cast<char*>(e.data); }

// Resets the entries in [first, end) and links each to the next. The last gets 0, which ends the
// list, so the caller has to set free_head to the first.
void ChainFree(uint32_t first, uint32_t end) {
  for (uint32_t i = first; i < end; ++i) {
    Entry& e = g_heap.table[i];
    e = Entry{};
    e.data = i + 1 < end ? HandleOf(i + 1) : 0;
  }
}

void CreateLocked() {
  if (g_heap.table != nullptr) return;
  void* table = GuardedAllocate(kModule, __LINE__, sizeof(Entry) * kGrowthStep);
  if (table == nullptr) Fail(__LINE__, "Unable to create string heap");
  g_heap.table = static_cast<Entry*>(table);
  g_heap.count = kGrowthStep;
  ChainFree(0, kGrowthStep);
  g_heap.free_head = HandleOf(0);
}

void GrowLocked() {
  uint32_t oldCount = g_heap.count;
  if (oldCount >= kMaxEntries) Fail(__LINE__, "OUT OF STRING HEAP SPACE");
  uint32_t newCount = oldCount + kGrowthStep;
  if (newCount > kMaxEntries) newCount = kMaxEntries;
  void* table = GuardedAllocate(kModule, __LINE__, sizeof(Entry) * newCount);
  if (table == nullptr) Fail(__LINE__, "OUT OF STRING HEAP SPACE");
  auto* entries = static_cast<Entry*>(table);
  // Copying the entries is enough, since the character data lives in its own allocations and stays
  // put. Pointers and references to an Entry are stale after the next line, while handles and data
  // pointers remain good.
  std::memcpy(entries, g_heap.table, sizeof(Entry) * oldCount);
  GuardedFree(kModule, __LINE__, g_heap.table);
  g_heap.table = entries;
  g_heap.count = newCount;
  ChainFree(oldCount, newCount);
  // Overwriting the head loses nothing: TakeEntryLocked calls this when the free list is empty.
  g_heap.free_head = HandleOf(oldCount);
}

// The entry of a block handle; nullptr for a handle beyond the table.
Entry* EntryOf(StringHandle h) {
  if (g_heap.table == nullptr) return nullptr;
  uint32_t index = IndexOf(h);
  return index < g_heap.count ? &g_heap.table[index] : nullptr;
}

// The entry of a block handle that holds a string; nullptr otherwise.
Entry* UsedEntry(StringHandle h) {
  Entry* e = EntryOf(h);
  return e != nullptr && (e->in_use & 1) && e->references > 0 ? e : nullptr;
}

// Unlinks the first free entry, growing the table if there is none. The entry is not yet marked as
// used; NewBlockLocked fills it in under the same lock. The checks catch an entry that was written
// to while it was free.
uint32_t TakeEntryLocked() {
  if (g_heap.free_head == 0) GrowLocked();
  uint32_t index = IndexOf(g_heap.free_head);
  if (index >= g_heap.count) Fail(__LINE__, "CORRUPT STRING HEAP (used block in free chain)");
  Entry& e = g_heap.table[index];
  if (e.in_use & 1) Fail(__LINE__, "CORRUPT STRING HEAP (used block in free chain)");
  if (e.references != 0) Fail(__LINE__, "CORRUPT STRING HEAP (referenced block in free chain)");
  if (e.size >= 1) Fail(__LINE__, "CORRUPT STRING HEAP (non-empty block in free chain)");
  g_heap.free_head = static_cast<StringHandle>(e.data);
  return index;
}

char* AllocateData(int size) {
  int capacity = Capacity(size);
  if (capacity == 0) return nullptr;
  void* data = GuardedAllocate(kModule, __LINE__, static_cast<size_t>(capacity));
  if (data == nullptr) Fail(__LINE__, "OUT OF STRING HEAP SPACE");
  return static_cast<char*>(data);
}

// Returns a block with one reference, owned by the caller. The characters are not set here, not
// even the final zero.
StringHandle NewBlockLocked(int size) {
  if (g_heap.table == nullptr) CreateLocked();
  // Every block holds at least its terminating zero.
  if (size < 1) size = 1;
  if (size > kMaxLength + 1) Fail(__LINE__, "OUT OF STRING HEAP SPACE");
  uint32_t index = TakeEntryLocked();
  char* data = AllocateData(size);
  // Looked up after TakeEntryLocked, which may have moved the table.
  Entry& e = g_heap.table[index];
  e.data = reinterpret_cast<uintptr_t>(data);
  e.references = 1;
  e.in_use = 1;
  e.size = size;
  ++g_heap.live;
  if (g_heap.highest_references < 1) g_heap.highest_references = 1;
  return HandleOf(index);
}

StringHandle NewStringLocked(const char* text, int length) {
  if (length < 0) length = 0;
  StringHandle h = NewBlockLocked(length + 1);
  char* data = DataOf(g_heap.table[IndexOf(h)]);
  if (length > 0) std::memcpy(data, text, static_cast<size_t>(length));
  data[length] = 0;
  return h;
}

const char* DataLocked(StringHandle h) {
  if (h == 0) return "";
  if (!IsBlockHandle(h)) {
    const ConstantTable& constants = Constants();
    // Handles of constants start at 1, so handle 1 is texts[0]. An unknown handle reads as empty
    // text.
    return h - 1 < constants.texts.size() ? constants.texts[h - 1] : "";
  }
  Entry* e = UsedEntry(h);
  return e != nullptr ? DataOf(*e) : "";
}

int LengthLocked(StringHandle h) {
  if (h == 0) return 0;
  // A constant ends at its first zero byte. A block stores its size, so it may contain zero bytes
  // and still report its full length.
  if (!IsBlockHandle(h)) return static_cast<int>(std::strlen(DataLocked(h)));
  Entry* e = UsedEntry(h);
  return e != nullptr ? e->size - 1 : 0;
}

// Constants and the empty string are not counted, so they pass through untouched here and in
// ReleaseLocked.
void AddReferenceLocked(StringHandle h) {
  if (!IsBlockHandle(h)) return;
  Entry* e = EntryOf(h);
  if (e == nullptr || e->references <= 0) Fail(__LINE__, "string heap: refcount error");
  if (e->references >= kMaxReferences) Fail(__LINE__, "string heap: refcount overflow");
  ++e->references;
  if (e->references > g_heap.highest_references) g_heap.highest_references = e->references;
}

void ReleaseLocked(StringHandle& variable) {
  StringHandle h = variable;
  // Cleared first, so the variable no longer names the block whichever way the function returns.
  variable = 0;
  if (!IsBlockHandle(h)) return;
  Entry* e = EntryOf(h);
  if (e == nullptr || e->data == 0) Fail(__LINE__, "CORRUPT STRING HEAP (used block data is zero)");
  // A free entry holds a tagged handle in data, or 0 at the end of the list, so this test and the
  // one before it catch a block that was already released.
  if (e->data <= 0xFFFFFFFFu && IsBlockHandle(static_cast<StringHandle>(e->data))) {
    Fail(__LINE__, "CORRUPT STRING HEAP (used block data is pointing into table)");
  }
  if (!(e->in_use & 1)) Fail(__LINE__, "CORRUPT STRING HEAP (free block in use)");
  if (e->references == 0) Fail(__LINE__, "CORRUPT STRING HEAP (unreferenced block in use)");
  if (e->size < 0) Fail(__LINE__, "CORRUPT STRING HEAP (empty block in use)");
  if (e->references < 1) Fail(__LINE__, "string heap: attempt to free unused block");
  if (--e->references > 0) return;
  GuardedFree(kModule, __LINE__, DataOf(*e));
  // The entry goes to the front of the free list, so the next new block gets this same index. A
  // handle kept after the last release would then name a different string.
  e->data = g_heap.free_head;
  e->in_use = 0;
  e->size = 0;
  g_heap.free_head = h;
  --g_heap.live;
}

// Drops one reference from a shared block that a sharer is leaving for a private copy.
void DropSharedReference(Entry& e) {
  if (e.references <= 0) Fail(__LINE__, "string heap: refcount error");
  --e.references;
}

// Keeps [0, start), makes room for newLength characters, keeps [start + count, length).
// start and count must already lie within the string. Returns the writable data.
char* ReplaceLocked(StringHandle& variable, int start, int count, int newLength) {
  const int length = LengthLocked(variable);
  // Computed in 64 bits, so a large newLength reaches the limit test instead of overflowing an
  // int.
  const int64_t resulting = int64_t{length} - count + newLength;
  if (resulting > kMaxLength) Fail(__LINE__, "OUT OF STRING HEAP SPACE");
  const int newLengthTotal = static_cast<int>(resulting);
  const int newSize = newLengthTotal + 1;
  const int tail = length - start - count;

  if (IsBlockHandle(variable)) {
    Entry* e = EntryOf(variable);
    if (e == nullptr || e->references <= 0 || !(e->in_use & 1)) {
      Fail(__LINE__, "string heap: refcount error");
    }
    if (e->references == 1) {
      char* data = DataOf(*e);
      // memmove, because the old and new place of the tail can overlap. A change of capacity
      // class, up or down, takes the other branch: growing from 31 to 32 characters moves the size
      // from 32 to 33 and so to 64 bytes.
      if (Capacity(e->size) == Capacity(newSize)) {
        std::memmove(data + start + newLength, data + start + count, static_cast<size_t>(tail));
      } else {
        char* fresh = AllocateData(newSize);
        std::memcpy(fresh, data, static_cast<size_t>(start));
        std::memcpy(fresh + start + newLength, data + start + count, static_cast<size_t>(tail));
        GuardedFree(kModule, __LINE__, data);
        e = EntryOf(variable);
        e->data = reinterpret_cast<uintptr_t>(fresh);
        data = fresh;
      }
      data[newLengthTotal] = 0;
      e->size = newSize;
      return data;
    }
  }

  // A shared block, a constant text or the empty string: build a new block.
  StringHandle fresh = NewBlockLocked(newSize);
  char* data = DataOf(g_heap.table[IndexOf(fresh)]);
  const char* old = DataLocked(variable);  // block data does not move when the table grows
  std::memcpy(data, old, static_cast<size_t>(start));
  std::memcpy(data + start + newLength, old + start + count, static_cast<size_t>(tail));
  data[newLengthTotal] = 0;
  // The entry is looked up again, because NewBlockLocked may have replaced the table since e was
  // found.
  if (IsBlockHandle(variable)) DropSharedReference(*EntryOf(variable));
  variable = fresh;
  return data;
}

// start is settled first, because the limit for count depends on it. For length 5, start 8 and
// count 3 this gives start 5 and count 0.
void Clamp(int length, int& start, int& count) {
  if (start < 0) start = 0;
  if (start > length) start = length;
  if (count < 0) count = 0;
  if (count > length - start) count = length - start;
}

}  // namespace

void CreateStringHeap() {
  Guard lock(HeapLock());
  CreateLocked();
}

StringHandle ConstantText(const char* text) {
  if (text == nullptr || *text == 0) return 0;
  Guard lock(HeapLock());
  ConstantTable& constants = Constants();
  auto found = constants.handles.find(text);
  if (found != constants.handles.end()) return found->second;
  // The next handle must stay below the tag, or a constant would be taken for a block.
  if (constants.texts.size() + 1 >= kBlockHandleTag) Fail(__LINE__, "OUT OF STRING HEAP SPACE");
  constants.texts.push_back(text);
  auto h = static_cast<StringHandle>(constants.texts.size());
  constants.handles.emplace(text, h);
  return h;
}

StringHandle NewStringBlock(int size) {
  Guard lock(HeapLock());
  return NewBlockLocked(size);
}

StringHandle NewString(const char* text, int length) {
  Guard lock(HeapLock());
  return NewStringLocked(text, length);
}

void AddReference(StringHandle h) {
  Guard lock(HeapLock());
  AddReferenceLocked(h);
}

void ReleaseString(StringHandle& variable) {
  if (variable == 0) return;
  Guard lock(HeapLock());
  ReleaseLocked(variable);
}

void AssignString(StringHandle& variable, StringHandle h) {
  Guard lock(HeapLock());
  // Without this test, assigning a string to itself could free its block on release before the new
  // reference is taken.
  if (variable == h) return;
  ReleaseLocked(variable);
  if (IsBlockHandle(h)) {
    AddReferenceLocked(h);
    variable = h;
  } else if (h != 0) {
    // A constant is copied into a block of its own here, whereas copying a String keeps the
    // constant's handle.
    variable = NewStringLocked(DataLocked(h), LengthLocked(h));
  }
}

void AssignConstant(StringHandle& variable, const char* text) {
  Guard lock(HeapLock());
  ReleaseLocked(variable);
  variable = ConstantText(text);
}

// Gives the variable a block that nobody shares and returns its data. The pointer is good until
// the string is next changed or released, and writing through it must leave the length as it is.
char* MakeStringWritable(StringHandle& variable) {
  Guard lock(HeapLock());
  if (IsBlockHandle(variable)) {
    Entry* e = EntryOf(variable);
    if (e == nullptr || e->references <= 0 || !(e->in_use & 1)) {
      Fail(__LINE__, "string heap: refcount error");
    }
    if (e->references == 1) return DataOf(*e);
    StringHandle copy = NewStringLocked(DataOf(*e), e->size - 1);
    DropSharedReference(*EntryOf(variable));
    variable = copy;
  } else {
    variable = NewStringLocked(DataLocked(variable), LengthLocked(variable));
  }
  return DataOf(g_heap.table[IndexOf(variable)]);
}

void AppendChar(StringHandle& variable, char c) {
  Guard lock(HeapLock());
  if (IsBlockHandle(variable)) {
    Entry* e = EntryOf(variable);
    if (e != nullptr && (e->in_use & 1) && e->references == 1) {
      const int length = e->size - 1;
      // In place while the new size stays in the same 32-byte capacity class.
      if (length > 0 && (length + 1) % kCapacityClass != 0) {
        char* data = DataOf(*e);
        data[length] = c;
        data[length + 1] = 0;
        e->size = length + 2;
        return;
      }
    }
  }
  const int length = LengthLocked(variable);
  char* data = ReplaceLocked(variable, length, 0, 1);
  data[length] = c;
}

void ReplaceRange(StringHandle& variable, int start, int count, int newLength) {
  Guard lock(HeapLock());
  Clamp(LengthLocked(variable), start, count);
  if (newLength < 0) newLength = 0;
  ReplaceLocked(variable, start, count, newLength);
}

// Out-of-range values are cut to the string, not refused. An empty result is still a new block
// with one reference that the caller must release.
StringHandle Substring(StringHandle h, int start, int length) {
  Guard lock(HeapLock());
  Clamp(LengthLocked(h), start, length);
  // The source's data does not move when the new block grows the table.
  const char* data = DataLocked(h);
  return NewStringLocked(data + start, length);
}

StringHandle Concatenate(StringHandle a, StringHandle b) {
  Guard lock(HeapLock());
  const int la = LengthLocked(a);
  const int lb = LengthLocked(b);
  // Tested in 64 bits before the int sum below is formed.
  if (int64_t{la} + lb > kMaxLength) Fail(__LINE__, "OUT OF STRING HEAP SPACE");
  StringHandle h = NewBlockLocked(la + lb + 1);
  char* data = DataOf(g_heap.table[IndexOf(h)]);
  std::memcpy(data, DataLocked(a), static_cast<size_t>(la));
  std::memcpy(data + la, DataLocked(b), static_cast<size_t>(lb));
  data[la + lb] = 0;
  return h;
}

void PutStringElement(StringHandle& variable, int index, char c) {
  Guard lock(HeapLock());
  // The final zero is not an element: for length 3 the valid indexes are 0 to 2, and others end
  // the program.
  if (index < 0 || index >= LengthLocked(variable)) {
    Fail(__LINE__, "_PutStringElement: Index out of range");
  }
  MakeStringWritable(variable)[index] = c;
}

int CompareStrings(StringHandle a, StringHandle b) {
  Guard lock(HeapLock());
  // Bytes compare as unsigned, so 0x80 and above sort after ASCII whether or not char is signed.
  // When one string is the start of the other, the shorter comes first.
  const auto* pa = reinterpret_cast<const unsigned char*>(DataLocked(a));
  const auto* pb = reinterpret_cast<const unsigned char*>(DataLocked(b));
  const int la = LengthLocked(a);
  const int lb = LengthLocked(b);
  const int common = la < lb ? la : lb;
  for (int i = 0; i < common; ++i) {
    if (pa[i] != pb[i]) return pa[i] < pb[i] ? -1 : 1;
  }
  return la == lb ? 0 : (la < lb ? -1 : 1);
}

StringHandle UpperCaseCopy(StringHandle h) {
  Guard lock(HeapLock());
  const int length = LengthLocked(h);
  StringHandle copy = NewStringLocked(DataLocked(h), length);
  char* data = DataOf(g_heap.table[IndexOf(copy)]);
  for (int i = 0; i < length; ++i) {
    // Changes a to z and leaves other bytes alone, including accented letters.
    if (data[i] >= 'a' && data[i] <= 'z') data[i] = static_cast<char>(data[i] - 'a' + 'A');
  }
  return copy;
}

// The lock is gone when the caller reads the pointer, so the caller must hold a reference and
// avoid changes to the string meanwhile.
const char* StringData(StringHandle h) {
  Guard lock(HeapLock());
  return DataLocked(h);
}

int StringLength(StringHandle h) {
  Guard lock(HeapLock());
  return LengthLocked(h);
}

int ReferenceCount(StringHandle h) {
  if (!IsBlockHandle(h)) return 0;
  Guard lock(HeapLock());
  Entry* e = EntryOf(h);
  return e != nullptr && (e->in_use & 1) ? e->references : 0;
}

int BlockCapacity(StringHandle h) {
  if (!IsBlockHandle(h)) return 0;
  Guard lock(HeapLock());
  Entry* e = EntryOf(h);
  return e != nullptr && (e->in_use & 1) ? Capacity(e->size) : 0;
}

uint32_t StringHeapEntryCount() {
  Guard lock(HeapLock());
  return g_heap.count;
}

uint32_t LiveStringBlocks() {
  Guard lock(HeapLock());
  return g_heap.live;
}

// --- String ------------------------------------------------------------------------------

String::String(const char* text) {
  if (text != nullptr && *text != 0) h_ = NewString(text, static_cast<int>(std::strlen(text)));
}

String::String(std::string_view text) {
  if (!text.empty()) h_ = NewString(text.data(), static_cast<int>(text.size()));
}

String::String(const String& other) : h_(other.h_) { AddReference(h_); }

// With equal handles the count already covers both strings, so nothing is done.
String& String::operator=(const String& other) {
  if (h_ != other.h_) {
    StringHandle old = h_;
    AddReference(other.h_);
    h_ = other.h_;
    ReleaseString(old);
  }
  return *this;
}

String& String::operator=(String&& other) noexcept {
  if (this != &other) {
    ReleaseString(h_);
    // The reference moves along with the handle, so the count stays the same, and clearing other
    // keeps its destructor from dropping it.
    h_ = other.h_;
    other.h_ = 0;
  }
  return *this;
}

String String::Constant(const char* text) {
  String s;
  s.h_ = ConstantText(text);
  return s;
}

// Takes over a reference the caller already owns without adding one. Release() is the reverse: it
// hands the reference out, and the caller must drop it later.
String String::Adopt(StringHandle h) {
  String s;
  s.h_ = h;
  return s;
}

StringHandle String::Release() {
  StringHandle h = h_;
  h_ = 0;
  return h;
}

String& String::operator+=(char c) {
  AppendChar(h_, c);
  return *this;
}

String& String::operator+=(const String& other) {
  Replace(length(), 0, other);
  return *this;
}

String& String::operator+=(const char* text) {
  if (text == nullptr || *text == 0) return *this;
  const char* data = c_str();
  const int n = length();
  // Text inside this string's own data would move with it: copy it first.
  if (std::greater_equal<const char*>()(text, data) && std::less<const char*>()(text, data + n)) {
    return *this += String(text);
  }
  const auto add = std::strlen(text);
  // Tested as size_t, before the cast to int could change the value.
  if (add > static_cast<size_t>(kMaxLength)) Fail(__LINE__, "OUT OF STRING HEAP SPACE");
  // Opens a gap after the old text. The block then has a single reference, so MakeStringWritable
  // returns it without a copy.
  ReplaceRange(h_, n, 0, static_cast<int>(add));
  std::memcpy(MakeStringWritable(h_) + n, text, add);
  return *this;
}

void String::Replace(int start, int count, const String& with) {
  // Hold the replacement while this string changes: it may be this very string.
  StringHandle source = with.h_;
  // With s.Replace(0, 0, s) this raises the count, so ReplaceRange builds a new block for s and
  // source still names the unchanged old text.
  AddReference(source);
  Clamp(length(), start, count);
  const int n = StringLength(source);
  ReplaceRange(h_, start, count, n);
  if (n > 0)
    std::memcpy(MakeStringWritable(h_) + start, StringData(source), static_cast<size_t>(n));
  ReleaseString(source);
}

String operator+(const String& a, const String& b) {
  // Concatenate returns a block with one reference, which the result adopts, so there is nothing
  // to add or release.
  return String::Adopt(Concatenate(a.handle(), b.handle()));
}

}  // namespace firmcaster
