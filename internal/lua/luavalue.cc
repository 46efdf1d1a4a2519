/*
 * Stores Lua strings, values, arrays and tables with reference counts, and writes floats as short
 * text. A LuaValue packs into a LuaCell, a kind and one word that takes over the value's
 * reference; unpacking takes a new reference. Arrays keep their cells in memory of their own or in
 * a borrowed buffer, told apart by a bit in the capacity. LuaTableMaker places tables in an arena
 * that each of them holds by a reference. Freeing a table walks what only it still owns, while
 * TreeRelease gathers the string and arena references and drops them in batches.
 */
#include "internal/lua/luavalue.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>

#include "internal/base/quote.h"
#include "internal/lua/lua_internal.h"

namespace lua {

// ---- strings ----

uint32_t luaHashBytes(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  if (n == 0) return 0;
  auto load64 = [](const unsigned char* q) {
    uint64_t w;
    std::memcpy(&w, q, 8);
    return w;
  };
  auto load32 = [](const unsigned char* q) {
    uint32_t w;
    std::memcpy(&w, q, 4);
    return uint64_t{w};
  };
  auto mix = [](uint64_t h, uint64_t w) {
    h = (h ^ w) * 0xBF58476D1CE4E5B9ULL;
    return h ^ (h >> 29);
  };
  uint64_t h = 0x9E3779B97F4A7C15ULL ^ (n * 0xC2B2AE3D27D4EB4FULL);
  if (n >= 8) {
    size_t i = 0;
    // Strictly less, so a final full word is left to the load below and not mixed twice. For 20
    // bytes the loads start at 0, 8 and 12.
    for (; i + 8 < n; i += 8) h = mix(h, load64(p + i));
    h = mix(h, load64(p + n - 8));  // the last eight bytes, overlapping
  } else if (n >= 4) {
    h = mix(h, load32(p) | load32(p + n - 4) << 32);
  } else {
    // One to three bytes: first, middle and last. A one-byte string repeats its byte, but "a" and
    // "aaa" still start apart because the length seeds h.
    h = mix(h, uint64_t{p[0]} | uint64_t{p[n / 2]} << 8 | uint64_t{p[n - 1]} << 16);
  }
  h *= 0x94D049BB133111EBULL;
  h ^= h >> 31;
  const auto result = static_cast<uint32_t>(h ^ (h >> 32));
  // Zero is kept for the empty string.
  return result == 0 ? 1 : result;
}

LuaString::LuaString(std::string_view s) : LuaString(s, luaHashBytes(s)) {}

LuaString::LuaString(std::string_view s, uint32_t hash) {
  if (s.empty()) return;
  // Header and bytes share one block, freed by one call in Destroy. The bytes get no terminating
  // zero, so readers must go by size.
  void* mem = ::operator new(sizeof(Rep) + s.size());
  rep_ = static_cast<Rep*>(mem);
  new (&rep_->refs) std::atomic<uint32_t>(1);
  rep_->hash = hash;
  rep_->size = s.size();
  std::memcpy(rep_->bytes(), s.data(), s.size());
}

void LuaString::Destroy(Rep* rep) noexcept {
  rep->refs.~atomic();
  ::operator delete(rep);
}

std::ostream& operator<<(std::ostream& os, const LuaString& s) { return os << base::Quote(s.view()); }

// ---- values, cells and tables ----

std::optional<int64_t> LuaValue::AsInt64() const noexcept {
  if (Kind == KindInt) return Int;
  if (Kind == KindFloat) return luaFloatAsInt64(Float);
  return std::nullopt;
}

std::optional<LuaTablePtr> LuaValue::AsTable() const {
  if (Kind != KindTable || !Table) return std::nullopt;
  return Table;
}

std::optional<LuaString> LuaValue::AsString() const {
  if (Kind != KindString) return std::nullopt;
  return Str;
}

std::optional<bool> LuaValue::AsBool() const noexcept {
  if (Kind != KindBool) return std::nullopt;
  return Bool;
}

LuaCell::LuaCell(const LuaValue& v) noexcept : LuaCell(LuaValue(v)) {}

LuaCell::LuaCell(LuaValue&& v) noexcept : kind_(v.Kind) {
  switch (v.Kind) {
    case KindBool:
      word_.i = 0;
      word_.b = v.Bool;
      break;
    case KindInt:
      word_.i = v.Int;
      break;
    case KindFloat:
      word_.f = v.Float;
      break;
    case KindString:
      // The cell takes over the reference without touching the count; v is left holding no string.
      word_.s = std::exchange(v.Str.rep_, nullptr);
      break;
    case KindTable:
      word_.t = std::exchange(v.Table.t_, nullptr);
      break;
    default:
      kind_ = KindNil;
      word_.i = 0;
      break;
  }
}

LuaValue LuaCell::value() const {
  switch (kind_) {
    case KindBool:
      return LuaValue::OfBool(word_.b);
    case KindInt:
      return LuaValue::OfInt(word_.i);
    case KindFloat:
      return LuaValue::OfFloat(word_.f);
    case KindString: {
      LuaValue v{.Kind = KindString};
      // The result needs a reference of its own, as the cell keeps its one. Without this the two
      // would release the same reference.
      LuaString::Retain(word_.s);
      v.Str.rep_ = word_.s;
      return v;
    }
    case KindTable: {
      LuaValue v{.Kind = KindTable};
      LuaTablePtr::Retain(word_.t);
      v.Table.t_ = word_.t;
      return v;
    }
    case KindNil:
      break;
  }
  return LuaValue{};
}

LuaArray::LuaArray(LuaArray&& other) {
  // An owned buffer changes hands by pointer. Borrowed memory is not the array's to pass on, so
  // its cells are moved one by one into a new buffer, and that allocation can throw.
  if ((other.cap_ & kBorrowed) == 0) {
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    cap_ = std::exchange(other.cap_, 0);
    return;
  }
  reserve(other.size_);
  for (uint32_t i = 0; i < other.size_; ++i) AppendCell(std::move(other.data_[i]));
  other.Destroy();
}

LuaArray& LuaArray::operator=(LuaArray&& other) {
  // The old contents end up in moved and go with it. Moving an array onto itself works too: moved
  // takes the contents and the swaps give them back.
  LuaArray moved(std::move(other));
  std::swap(data_, moved.data_);
  std::swap(size_, moved.size_);
  std::swap(cap_, moved.cap_);
  return *this;
}

// newCap must be at least size_. It carries no kBorrowed bit, so from here on the array owns its
// buffer.
void LuaArray::Rebuild(uint32_t newCap) {
  auto* fresh = static_cast<LuaCell*>(::operator new(newCap * sizeof(LuaCell)));
  for (uint32_t i = 0; i < size_; ++i) {
    new (&fresh[i]) LuaCell(std::move(data_[i]));
    data_[i].~LuaCell();
  }
  if ((cap_ & kBorrowed) == 0) ::operator delete(data_);
  data_ = fresh;
  cap_ = newCap;
}

void LuaArray::reserve(size_t n) {
  if (n <= Cap()) return;
  // The capacity shares its word with the kBorrowed flag; staying below half of it keeps
  // push_back's doubling from reaching the flag bit.
  if (n >= kBorrowed / 2) throw std::length_error("LuaArray too large");
  Rebuild(static_cast<uint32_t>(n));
}

void LuaArray::push_back(LuaValue v) {
  if (size_ == Cap()) reserve(Cap() < 4 ? 4 : static_cast<size_t>(Cap()) * 2);
  AppendCell(LuaCell(std::move(v)));
}

void LuaArray::pop_back() noexcept { data_[--size_].~LuaCell(); }

void LuaArray::Destroy() noexcept {
  for (uint32_t i = 0; i < size_; ++i) data_[i].~LuaCell();
  if ((cap_ & kBorrowed) == 0) ::operator delete(data_);
  data_ = nullptr;
  size_ = 0;
  cap_ = 0;
}

LuaTablePtr newLuaTable() { return LuaTablePtr(new LuaTable()); }

void LuaTable::Free(LuaTable* t) noexcept { LuaInternal::FreeTree(t); }

namespace {

// The references a tree being freed drops, gathered so that the keys shared
// by many of its tables (most keys of a parsed file) are released with one
// atomic subtraction each instead of one per use, and the arena of a parse
// once instead of once per table. A reference whose count says it is the
// last one is dropped at once: no other thread holds one it could copy.
class TreeRelease {
 public:
  TreeRelease() = default;
  TreeRelease(const TreeRelease&) = delete;
  TreeRelease& operator=(const TreeRelease&) = delete;
  ~TreeRelease() {
    for (Pending& p : strings_) Settle(p);
    // Adding the unsigned negation subtracts: for 3 references this adds 2^64 - 3.
    if (arena_ != nullptr) arena_->AddRefs(0 - arenaRefs_);
  }

  // Drops one reference to the string's bytes.
  void String(LuaInternal::StringRep* rep) noexcept {
    if (rep == nullptr) return;
    const auto bits = reinterpret_cast<uintptr_t>(rep);
    Pending& p = strings_[(bits >> 4 ^ bits >> 12) & (kSlots - 1)];
    if (p.rep == rep) {
      // The shared count stays untouched while references wait here, so the block cannot be
      // destroyed early.
      ++p.count;
      return;
    }
    if (rep->refs.load(std::memory_order_acquire) == 1) {
      LuaInternal::DestroyRep(rep);
      return;
    }
    // The slot may hold another string, whose waiting references must be dropped before it is
    // overwritten, or they would leak.
    Settle(p);
    p = Pending{rep, 1};
  }

  // Drops one reference to an arena that a freed table held.
  void Arena(LuaArena* arena) noexcept {
    if (arena != arena_) {
      if (arena_ != nullptr) arena_->AddRefs(0 - arenaRefs_);
      arena_ = arena;
      arenaRefs_ = 0;
    }
    ++arenaRefs_;
  }

 private:
  static constexpr size_t kSlots = 64;
  struct Pending {
    LuaInternal::StringRep* rep = nullptr;
    uint32_t count = 0;
  };
  static void Settle(Pending& p) noexcept {
    // fetch_sub returns the count from before: 5 with 5 waiting means these were the last, while 8
    // leaves 3 held elsewhere.
    if (p.rep != nullptr && p.rep->refs.fetch_sub(p.count, std::memory_order_acq_rel) == p.count) {
      LuaInternal::DestroyRep(p.rep);
    }
    p = Pending{};
  }

  std::array<Pending, kSlots> strings_{};
  LuaArena* arena_ = nullptr;
  uint64_t arenaRefs_ = 0;
};

}  // namespace

struct LuaInternal::TreeFreer {
  TreeRelease release;

  // Drops the reference a cell holds. The cells are not cleared: their
  // parts are emptied without destroying them.
  void Cell(const LuaCell& c) noexcept {
    if (c.kind_ == KindString) {
      release.String(c.word_.s);
    } else if (c.kind_ == KindTable && c.word_.t != nullptr) {
      LuaTable* child = c.word_.t;
      // A count of one is this reference: nobody else can copy it.
      if (child->refs_.load(std::memory_order_acquire) == 1 ||
          child->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        Table(child);
      }
    }
  }

  void Table(LuaTable* t) noexcept {
    LuaArray& array = t->Array;
    for (uint32_t i = 0; i < array.size_; ++i) Cell(array.data_[i]);
    // The references are already dropped, so the size is cleared to keep the array's destructor
    // from dropping them a second time.
    array.size_ = 0;
    auto& entries = t->Entries;
    for (uint32_t i = 0; i < entries.size_; ++i) {
      release.String(entries.data_[i].key.rep_);
      Cell(entries.data_[i].cell);
    }
    entries.size_ = 0;
    auto& ints = t->IntEntries;
    for (uint32_t i = 0; i < ints.size_; ++i) Cell(ints.data_[i].cell);
    ints.size_ = 0;
    if (LuaArena* arena = t->arena_) {
      // Arena memory is not freed table by table: only the destructor runs, and the arena
      // reference goes last, since t lies in that memory.
      t->~LuaTable();
      release.Arena(arena);
    } else {
      delete t;
    }
  }
};

void LuaInternal::FreeTree(LuaTable* t) noexcept {
  // Waiting references are settled when freer goes out of scope, after the whole walk.
  TreeFreer freer;
  freer.Table(t);
}

LuaTableMaker::LuaTableMaker(size_t expectedBytes) : arena_(LuaArena::Create(expectedBytes / 2)) {}

LuaTableMaker::~LuaTableMaker() { arena_->Release(); }

LuaTablePtr LuaTableMaker::Make(uint32_t entries, uint32_t intEntries) {
  LuaTablePtr t = LuaInternal::PlaceTable(*arena_);
  // TreeRelease::Arena later drops this reference; until then it keeps the arena alive, so tables
  // may outlive the maker.
  arena_->Retain();
  // Room beyond this is taken from the heap, as the reader does.
  constexpr uint32_t kArenaPartMax = uint32_t{1} << 24;
  if (entries > kArenaPartMax) {
    t->Entries.reserve(entries);
  } else if (entries != 0) {
    LuaInternal::PlaceMap(t->Entries, *arena_, entries);
  }
  if (intEntries > kArenaPartMax) {
    t->IntEntries.reserve(intEntries);
  } else if (intEntries != 0) {
    LuaInternal::PlaceMap(t->IntEntries, *arena_, intEntries);
  }
  return t;
}

std::optional<LuaValue> Get(const LuaTablePtr& table, std::string_view key) {
  if (!table) return std::nullopt;
  return table->Entries.get(key);
}

bool IsEmpty(const LuaTable* table) noexcept {
  return table == nullptr || (table->Array.empty() && table->Entries.empty() && table->IntEntries.empty());
}

bool IsEmpty(const LuaTablePtr& table) noexcept { return IsEmpty(table.get()); }

// ---- shortest float text ----

void appendLuaFloat(std::string& buf, double f) {
  if (std::isnan(f)) {
    buf += "NaN";
    return;
  }
  if (std::isinf(f)) {
    buf += f > 0 ? "+Inf" : "-Inf";
    return;
  }
  if (f == 0) {
    buf += std::signbit(f) ? "-0" : "0";
    return;
  }
  // The shortest round-trip digits in the form [-]d[.ddd]e(+|-)XX.
  char sci[40];
  auto res = std::to_chars(sci, sci + sizeof(sci), f, std::chars_format::scientific);
  const char* p = sci;
  const char* end = res.ptr;
  const char* ePos = static_cast<const char*>(std::memchr(sci, 'e', static_cast<size_t>(end - sci)));
  int exp = 0;
  // from_chars accepts a minus sign but not a plus, so the plus is skipped: e+03 gives 3.
  std::from_chars(ePos[1] == '+' ? ePos + 2 : ePos + 1, end, exp);
  // So 1e6 is written 1e+06 and 0.00001 as 1e-05, while 123456.5 and 0.0001 stay plain.
  if (exp < -4 || exp >= 6) {
    buf.append(sci, static_cast<size_t>(end - sci));
    return;
  }
  if (*p == '-') {
    buf += '-';
    ++p;
  }
  char digits[24];
  size_t n = 0;
  for (; p < ePos; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  if (exp < 0) {
    buf += "0.";
    // 0.00125 is 1.25e-03: digits 125 and exponent -3 give two zeros after the point.
    buf.append(static_cast<size_t>(-exp - 1), '0');
    buf.append(digits, n);
    return;
  }
  const size_t intDigits = static_cast<size_t>(exp) + 1;
  // 1500 is 1.5e+03: two digits for four places, so two zeros follow. No point is written, so a
  // whole float in this range looks like an integer.
  if (n <= intDigits) {
    buf.append(digits, n);
    buf.append(intDigits - n, '0');
    return;
  }
  buf.append(digits, intDigits);
  buf += '.';
  buf.append(digits + intDigits, n - intDigits);
}

std::string luaFloatText(double f) {
  std::string s;
  appendLuaFloat(s, f);
  return s;
}
}  // namespace lua
