// The Lua value model of SavedVariables files: LuaValue and the tables,
// strings and parts it refers to. The reader (luaparser.h) makes values of
// this model, the writer (luawriter.h) lays them out as text.
//
// LuaValue is a plain record copied by value. Its Str is a LuaString, an
// immutable byte string shared between copies; its Table is a LuaTablePtr, a
// shared reference to a LuaTable. Copying a value copies the reference, so
// both copies see the same table.
//
// Tables keep their values in a compact form (16 bytes a value, so that a
// parsed 15 MB file stays small) and hand out LuaValue copies: iterating
// Array, Entries or IntEntries yields copies, and changes go through
// push_back, insert_or_assign, erase or the assignable slot that operator[]
// returns. Entries and IntEntries have no order (the writer sorts). The
// tables of one parse share large blocks of memory (see luaarena.h), which
// go back when the last of those tables goes: keep no small part of a large
// parse for long.
//
// Thread safety: the model keeps no shared state. A tree is not locked; use
// it from one thread at a time. Reference counts of strings and tables are
// atomic, so copies of values may be released on any thread.
#pragma once

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <new>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace lua {

// The kind of a LuaValue. The numeric values are fixed.
enum LuaKind : uint8_t {
  KindNil = 0,
  KindBool = 1,
  KindInt = 2,
  KindFloat = 3,
  KindString = 4,
  KindTable = 5,
};

class LuaCell;
class LuaTable;
class LuaArena;
struct LuaInternal;  // lua_internal.h

// The hash of a byte string used by LuaString and LuaMap; 0 for no bytes.
uint32_t luaHashBytes(std::string_view s) noexcept;

// An immutable byte string (any bytes, not necessarily UTF-8) whose bytes are
// shared between copies. The default value is the empty string. Converts to
// and from std::string_view; compares byte-wise as unsigned bytes.
class LuaString {
 public:
  LuaString() noexcept = default;
  LuaString(std::string_view s);  // NOLINT: implicit, like std::string
  LuaString(const char* s) : LuaString(std::string_view(s)) {}
  LuaString(const std::string& s) : LuaString(std::string_view(s)) {}
  LuaString(const LuaString& other) noexcept : rep_(other.rep_) { Retain(rep_); }
  LuaString(LuaString&& other) noexcept : rep_(std::exchange(other.rep_, nullptr)) {}
  LuaString& operator=(const LuaString& other) noexcept {
    LuaString copy(other);
    std::swap(rep_, copy.rep_);
    return *this;
  }
  LuaString& operator=(LuaString&& other) noexcept {
    std::swap(rep_, other.rep_);
    return *this;
  }
  ~LuaString() { Release(rep_); }

  size_t size() const noexcept { return rep_ ? rep_->size : 0; }
  bool empty() const noexcept { return rep_ == nullptr; }
  const char* data() const noexcept { return rep_ ? rep_->bytes() : ""; }
  const char* begin() const noexcept { return data(); }
  const char* end() const noexcept { return data() + size(); }
  std::string_view view() const noexcept { return {data(), size()}; }
  operator std::string_view() const noexcept { return view(); }  // NOLINT
  std::string str() const { return std::string(view()); }
  // luaHashBytes of the bytes, computed once when the string is made.
  uint32_t hash() const noexcept { return rep_ ? rep_->hash : 0; }

  friend bool operator==(const LuaString& a, const LuaString& b) noexcept {
    return a.rep_ == b.rep_ || (a.hash() == b.hash() && a.view() == b.view());
  }
  friend bool operator==(const LuaString& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const LuaString& a, const char* b) noexcept { return a.view() == b; }
  friend bool operator==(const LuaString& a, const std::string& b) noexcept { return a.view() == b; }
  friend std::strong_ordering operator<=>(const LuaString& a, const LuaString& b) noexcept {
    return a.view() <=> b.view();
  }

 private:
  friend class LuaCell;
  friend struct LuaInternal;
  struct Rep {
    std::atomic<uint32_t> refs;
    uint32_t hash;
    size_t size;
    const char* bytes() const noexcept { return reinterpret_cast<const char*>(this + 1); }
    char* bytes() noexcept { return reinterpret_cast<char*>(this + 1); }
  };
  // A string with the given bytes and their precomputed hash.
  LuaString(std::string_view s, uint32_t hash);
  static void Retain(Rep* rep) noexcept {
    if (rep) rep->refs.fetch_add(1, std::memory_order_relaxed);
  }
  static void Release(Rep* rep) noexcept {
    if (rep && rep->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) Destroy(rep);
  }
  static void Destroy(Rep* rep) noexcept;
  Rep* rep_ = nullptr;  // null for the empty string
};

std::ostream& operator<<(std::ostream& os, const LuaString& s);

// A shared reference to a LuaTable, like std::shared_ptr but one pointer
// wide. May be null. Comparison is by identity.
class LuaTablePtr {
 public:
  LuaTablePtr() noexcept = default;
  LuaTablePtr(std::nullptr_t) noexcept {}  // NOLINT
  inline LuaTablePtr(const LuaTablePtr& other) noexcept;
  LuaTablePtr(LuaTablePtr&& other) noexcept : t_(std::exchange(other.t_, nullptr)) {}
  LuaTablePtr& operator=(const LuaTablePtr& other) noexcept {
    LuaTablePtr copy(other);
    std::swap(t_, copy.t_);
    return *this;
  }
  LuaTablePtr& operator=(LuaTablePtr&& other) noexcept {
    std::swap(t_, other.t_);
    return *this;
  }
  inline ~LuaTablePtr();

  LuaTable* get() const noexcept { return t_; }
  LuaTable& operator*() const noexcept { return *t_; }
  LuaTable* operator->() const noexcept { return t_; }
  explicit operator bool() const noexcept { return t_ != nullptr; }
  void reset() noexcept { LuaTablePtr().swap(*this); }
  void swap(LuaTablePtr& other) noexcept { std::swap(t_, other.t_); }
  // Number of references to the table (0 for null).
  inline long use_count() const noexcept;

  friend bool operator==(const LuaTablePtr& a, const LuaTablePtr& b) noexcept { return a.t_ == b.t_; }
  friend bool operator==(const LuaTablePtr& a, std::nullptr_t) noexcept { return a.t_ == nullptr; }

 private:
  friend LuaTablePtr newLuaTable();
  friend class LuaCell;
  friend struct LuaInternal;
  explicit LuaTablePtr(LuaTable* adopted) noexcept : t_(adopted) {}
  static inline void Retain(LuaTable* t) noexcept;
  static inline void Release(LuaTable* t) noexcept;
  LuaTable* t_ = nullptr;
};

// One Lua value. Only the field named by Kind is meaningful; the others are
// zero, empty or null in every value that a table or the reader hands out.
// A value-initialised LuaValue is nil.
struct LuaValue {
  LuaKind Kind = KindNil;
  bool Bool = false;
  int64_t Int = 0;
  double Float = 0;
  LuaString Str;
  LuaTablePtr Table;

  static LuaValue OfBool(bool b) { return LuaValue{.Kind = KindBool, .Bool = b}; }
  static LuaValue OfInt(int64_t i) { return LuaValue{.Kind = KindInt, .Int = i}; }
  static LuaValue OfFloat(double f) { return LuaValue{.Kind = KindFloat, .Float = f}; }
  static LuaValue OfString(LuaString s) { return LuaValue{.Kind = KindString, .Str = std::move(s)}; }
  static LuaValue OfTable(LuaTablePtr t) { return LuaValue{.Kind = KindTable, .Table = std::move(t)}; }

  // The integer reading: an integer, or a float without fractional part in
  // [-2^63, 2^63). Everything else (NaN, infinities, other kinds) is nullopt.
  std::optional<int64_t> AsInt64() const noexcept;
  // The table when Kind is KindTable and Table is not null.
  std::optional<LuaTablePtr> AsTable() const;
  // The string when Kind is KindString.
  std::optional<LuaString> AsString() const;
  // The boolean when Kind is KindBool.
  std::optional<bool> AsBool() const noexcept;
};

// How a table stores one value: the kind and one word (the scalar, or an
// owned reference to the string or table). Internal to tables, the reader and
// the writer.
class LuaCell {
 public:
  LuaCell() noexcept { word_.i = 0; }
  explicit LuaCell(const LuaValue& v) noexcept;
  explicit LuaCell(LuaValue&& v) noexcept;
  explicit LuaCell(LuaString s) noexcept : kind_(KindString) { word_.s = std::exchange(s.rep_, nullptr); }
  explicit LuaCell(LuaTablePtr t) noexcept : kind_(KindTable) { word_.t = std::exchange(t.t_, nullptr); }
  static LuaCell Int(int64_t i) noexcept {
    LuaCell c;
    c.kind_ = KindInt;
    c.word_.i = i;
    return c;
  }
  static LuaCell Float(double f) noexcept {
    LuaCell c;
    c.kind_ = KindFloat;
    c.word_.f = f;
    return c;
  }
  static LuaCell Bool(bool b) noexcept {
    LuaCell c;
    c.kind_ = KindBool;
    c.word_.b = b;
    return c;
  }
  LuaCell(const LuaCell& other) noexcept : word_(other.word_), kind_(other.kind_) { RetainWord(); }
  LuaCell(LuaCell&& other) noexcept : word_(other.word_), kind_(std::exchange(other.kind_, KindNil)) {}
  LuaCell& operator=(const LuaCell& other) noexcept {
    LuaCell copy(other);
    Swap(copy);
    return *this;
  }
  LuaCell& operator=(LuaCell&& other) noexcept {
    Swap(other);
    return *this;
  }
  ~LuaCell() { ReleaseWord(); }

  LuaKind kind() const noexcept { return kind_; }
  bool boolean() const noexcept { return word_.b; }
  int64_t integer() const noexcept { return word_.i; }
  double number() const noexcept { return word_.f; }
  // The string's bytes; empty unless kind() is KindString. Like
  // LuaString::data(), never null.
  std::string_view string() const noexcept {
    return kind_ == KindString && word_.s ? std::string_view(word_.s->bytes(), word_.s->size) : std::string_view("");
  }
  // The table, or null unless kind() is KindTable.
  const LuaTable* table() const noexcept { return kind_ == KindTable ? word_.t : nullptr; }
  // A LuaValue holding the same value.
  LuaValue value() const;

 private:
  friend struct LuaInternal;
  void Swap(LuaCell& other) noexcept {
    std::swap(word_, other.word_);
    std::swap(kind_, other.kind_);
  }
  void RetainWord() const noexcept;
  void ReleaseWord() noexcept;
  union Word {
    bool b;
    int64_t i;
    double f;
    LuaString::Rep* s;
    LuaTable* t;
  } word_;
  LuaKind kind_ = KindNil;
};

// An assignable reference to a value inside a table (what operator[] of a
// table part returns). Reading gives a copy; assigning stores into the table.
// Valid until the next insertion of a new key or element, or an erase.
class LuaSlot {
 public:
  explicit LuaSlot(LuaCell* cell) noexcept : cell_(cell) {}
  LuaSlot& operator=(LuaValue v) noexcept {
    *cell_ = LuaCell(std::move(v));
    return *this;
  }
  LuaValue get() const { return cell_->value(); }
  operator LuaValue() const { return get(); }  // NOLINT
  LuaKind kind() const noexcept { return cell_->kind(); }

 private:
  LuaCell* cell_;
};

// The positional items of a table, in order; may hold nil. Vector-like, but
// elements are read as copies and written with push_back or operator[].
class LuaArray {
 public:
  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = LuaValue;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = LuaValue;
    const_iterator() = default;
    explicit const_iterator(const LuaCell* p) : p_(p) {}
    LuaValue operator*() const { return p_->value(); }
    LuaValue operator[](difference_type n) const { return p_[n].value(); }
    const_iterator& operator++() {
      ++p_;
      return *this;
    }
    const_iterator operator++(int) { return const_iterator(p_++); }
    const_iterator& operator--() {
      --p_;
      return *this;
    }
    const_iterator operator--(int) { return const_iterator(p_--); }
    const_iterator& operator+=(difference_type n) {
      p_ += n;
      return *this;
    }
    const_iterator& operator-=(difference_type n) {
      p_ -= n;
      return *this;
    }
    friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
    friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
    friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const_iterator a, const_iterator b) { return a.p_ - b.p_; }
    friend auto operator<=>(const_iterator a, const_iterator b) = default;
    const LuaCell* cell() const { return p_; }

   private:
    const LuaCell* p_ = nullptr;
  };
  using iterator = const_iterator;
  using value_type = LuaValue;
  using size_type = size_t;

  LuaArray() noexcept = default;
  LuaArray(const LuaArray&) = delete;
  LuaArray& operator=(const LuaArray&) = delete;
  LuaArray(LuaArray&& other);
  LuaArray& operator=(LuaArray&& other);
  ~LuaArray() { Destroy(); }

  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const_iterator begin() const noexcept { return const_iterator(data_); }
  const_iterator end() const noexcept { return const_iterator(data_ + size_); }
  LuaValue operator[](size_t i) const { return data_[i].value(); }
  LuaSlot operator[](size_t i) noexcept { return LuaSlot(&data_[i]); }
  LuaValue front() const { return data_[0].value(); }
  LuaValue back() const { return data_[size_ - 1].value(); }
  void push_back(LuaValue v);
  void pop_back() noexcept;
  void clear() noexcept { Destroy(); }
  void reserve(size_t n);
  // The stored cells, for the reader and writer.
  const LuaCell* cells() const noexcept { return data_; }

 private:
  friend struct LuaInternal;
  static constexpr uint32_t kBorrowed = 0x80000000u;
  uint32_t Cap() const noexcept { return cap_ & ~kBorrowed; }
  void Rebuild(uint32_t newCap);
  void Destroy() noexcept;
  // Takes arena memory for cap cells as the (empty) array's storage.
  void AdoptArenaStorage(void* storage, uint32_t cap) noexcept;
  void AppendCell(LuaCell cell) noexcept { new (&data_[size_++]) LuaCell(std::move(cell)); }

  LuaCell* data_ = nullptr;
  uint32_t size_ = 0;
  uint32_t cap_ = 0;  // capacity, with kBorrowed when the arena owns data_
};

// Key handling of the two maps of a table.
template <class K>
struct LuaMapKey;
template <>
struct LuaMapKey<LuaString> {
  using Lookup = std::string_view;
  static uint32_t Hash(const LuaString& k) noexcept { return k.hash(); }
  static uint32_t HashLookup(std::string_view k) noexcept { return luaHashBytes(k); }
  static bool Equal(const LuaString& a, const LuaString& b) noexcept { return a == b; }
  static bool EqualLookup(const LuaString& a, std::string_view b) noexcept { return a.view() == b; }
};
template <>
struct LuaMapKey<int64_t> {
  using Lookup = int64_t;
  static uint32_t Hash(int64_t k) noexcept {
    uint64_t x = static_cast<uint64_t>(k);
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return static_cast<uint32_t>(x);
  }
  static uint32_t HashLookup(int64_t k) noexcept { return Hash(k); }
  static bool Equal(int64_t a, int64_t b) noexcept { return a == b; }
  static bool EqualLookup(int64_t a, int64_t b) noexcept { return a == b; }
};

// A map from K (LuaString or int64_t) to values, without an order. Iterating
// yields entries {first: the key, second: a copy of the value}; use
//   for (const auto& [key, value] : table->Entries) ...
// Lookups take the key as Lookup (std::string_view or int64_t).
template <class K>
class LuaMap {
 public:
  using key_type = K;
  using Lookup = typename LuaMapKey<K>::Lookup;
  // What iterating yields. `first` refers to the key inside the map.
  struct Entry {
    const K& first;
    LuaValue second;
  };
  // How the map stores one element; for the reader and writer.
  struct Element {
    K key;
    LuaCell cell;
  };

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using reference = Entry;
    struct pointer {
      Entry entry;
      const Entry* operator->() const { return &entry; }
    };
    const_iterator() = default;
    explicit const_iterator(const Element* p) : p_(p) {}
    Entry operator*() const { return Entry{p_->key, p_->cell.value()}; }
    pointer operator->() const { return pointer{**this}; }
    const_iterator& operator++() {
      ++p_;
      return *this;
    }
    const_iterator operator++(int) { return const_iterator(p_++); }
    friend bool operator==(const_iterator a, const_iterator b) = default;
    const Element* element() const { return p_; }

   private:
    const Element* p_ = nullptr;
  };
  using iterator = const_iterator;

  LuaMap() noexcept = default;
  LuaMap(const LuaMap&) = delete;
  LuaMap& operator=(const LuaMap&) = delete;
  // Moving takes the other map's storage, or copies it to the heap when an
  // arena owns it (which may go away with the other map's table).
  LuaMap(LuaMap&& other);
  LuaMap& operator=(LuaMap&& other) {
    LuaMap moved(std::move(other));
    std::swap(data_, moved.data_);
    std::swap(size_, moved.size_);
    std::swap(cap_, moved.cap_);
    return *this;
  }
  ~LuaMap() { Destroy(); }

  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const_iterator begin() const noexcept { return const_iterator(data_); }
  const_iterator end() const noexcept { return const_iterator(data_ + size_); }

  const_iterator find(Lookup key) const noexcept { return const_iterator(data_ + IndexOf(key)); }
  bool contains(Lookup key) const noexcept { return IndexOf(key) != size_; }
  size_t count(Lookup key) const noexcept { return contains(key) ? 1 : 0; }
  // A copy of the value under key, or nullopt.
  std::optional<LuaValue> get(Lookup key) const;
  // The value under key, inserting nil when the key is missing.
  LuaSlot operator[](Lookup key);
  // Stores value under key; true when the key was new.
  bool insert_or_assign(K key, LuaValue value);
  // Removes the key; returns the number of elements removed (0 or 1).
  size_t erase(Lookup key);
  void clear() noexcept { Destroy(); }
  // Makes room for n elements in total.
  void reserve(size_t n);
  // The stored elements, for the reader and writer.
  const Element* elements() const noexcept { return data_; }

 private:
  friend struct LuaInternal;
  // Maps with more elements than this get a hash index.
  static constexpr uint32_t kLinearMax = 16;
  // Set in cap_ when the storage belongs to a LuaArena and is not freed here.
  static constexpr uint32_t kBorrowed = 0x80000000u;
  static size_t SlotCount(uint32_t cap) noexcept;
  static size_t StorageBytes(uint32_t cap) noexcept;
  uint32_t Cap() const noexcept { return cap_ & ~kBorrowed; }
  uint32_t* Slots() const noexcept { return reinterpret_cast<uint32_t*>(data_ + Cap()); }
  size_t IndexOf(Lookup key) const noexcept;
  size_t IndexOfKey(const K& key) const noexcept;
  void IndexInsert(uint32_t hash, uint32_t index) noexcept;
  void Reindex() noexcept;
  void Rebuild(uint32_t newCap);
  void FreeStorage() noexcept;
  void Destroy() noexcept;
  // Takes StorageBytes(cap) bytes of arena memory as the (empty) map's storage.
  void AdoptArenaStorage(void* storage, uint32_t cap) noexcept;
  // Stores cell under key; returns the element's index.
  size_t Put(K key, LuaCell cell);
  // Stores cell under a key that is not in the map.
  void Append(K key, LuaCell cell);

  Element* data_ = nullptr;  // Cap() elements, then SlotCount(Cap()) index slots
  uint32_t size_ = 0;
  uint32_t cap_ = 0;  // capacity, with kBorrowed
};

// A Lua table: positional items, string keys and integer keys, kept apart.
// Not copyable: tables are shared through LuaTablePtr. Make one with
// newLuaTable.
class LuaTable {
 public:
  LuaTable() = default;
  LuaTable(const LuaTable&) = delete;
  LuaTable& operator=(const LuaTable&) = delete;

  LuaArray Array;              // positional items in order; may hold nil
  LuaMap<LuaString> Entries;   // string keys
  LuaMap<int64_t> IntEntries;  // integer keys

 private:
  friend class LuaTablePtr;
  friend struct LuaInternal;
  // Destroys a table whose last reference went away.
  static void Free(LuaTable* t) noexcept;
  std::atomic<uint32_t> refs_{1};
  LuaArena* arena_ = nullptr;  // the arena holding this object, if any
};

// A new empty table.
LuaTablePtr newLuaTable();

// Makes many tables in shared blocks of memory, as the reader does, which is
// several times cheaper than newLuaTable one by one, to make and to free. The
// blocks go back when the maker and the last of its tables are gone, so keep
// no small part of a large batch for long. Make is for one thread at a time.
class LuaTableMaker {
 public:
  // expected_bytes: about how much memory the batch takes.
  explicit LuaTableMaker(size_t expectedBytes);
  ~LuaTableMaker();
  LuaTableMaker(const LuaTableMaker&) = delete;
  LuaTableMaker& operator=(const LuaTableMaker&) = delete;

  // A new empty table with room for the given numbers of string and integer
  // keys; a part that outgrows its room moves to the heap.
  LuaTablePtr Make(uint32_t entries, uint32_t intEntries);

 private:
  LuaArena* arena_;
};

// The value under a string key of Entries; nullopt for a missing key or a
// null table. Never looks at IntEntries or Array.
std::optional<LuaValue> Get(const LuaTablePtr& table, std::string_view key);
// True for a null table or a table whose three parts are empty.
bool IsEmpty(const LuaTablePtr& table) noexcept;
bool IsEmpty(const LuaTable* table) noexcept;

// The shortest text that reads back as exactly f: plain decimal for decimal
// exponents -4..5, else d.ddde+XX ("1e-05", "100", "1.234567e+06", "-0").
// The writer writes floats so; the reader turns a float key without an
// integer reading (see LuaValue::AsInt64) into the string key of this text.
std::string luaFloatText(double f);

// ---- inline definitions ----

inline void LuaTablePtr::Retain(LuaTable* t) noexcept {
  if (t) t->refs_.fetch_add(1, std::memory_order_relaxed);
}

inline void LuaTablePtr::Release(LuaTable* t) noexcept {
  if (t && t->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) LuaTable::Free(t);
}

inline LuaTablePtr::LuaTablePtr(const LuaTablePtr& other) noexcept : t_(other.t_) { Retain(t_); }
inline LuaTablePtr::~LuaTablePtr() { Release(t_); }

inline long LuaTablePtr::use_count() const noexcept {
  return t_ ? static_cast<long>(t_->refs_.load(std::memory_order_relaxed)) : 0;
}

inline void LuaArray::AdoptArenaStorage(void* storage, uint32_t cap) noexcept {
  Destroy();
  data_ = static_cast<LuaCell*>(storage);
  cap_ = cap | kBorrowed;
}

inline void LuaCell::RetainWord() const noexcept {
  if (kind_ == KindString) {
    LuaString::Retain(word_.s);
  } else if (kind_ == KindTable) {
    LuaTablePtr::Retain(word_.t);
  }
}

inline void LuaCell::ReleaseWord() noexcept {
  if (kind_ == KindString) {
    LuaString::Release(word_.s);
  } else if (kind_ == KindTable) {
    LuaTablePtr::Release(word_.t);
  }
}

}  // namespace lua

template <>
struct fmt::formatter<lua::LuaString> : fmt::formatter<std::string_view> {
  auto format(const lua::LuaString& s, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(s.view(), ctx);
  }
};

#include "internal/lua/luamap_inl.h"  // IWYU pragma: export
