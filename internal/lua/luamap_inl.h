// Template definitions of LuaMap; included at the end of luavalue.h only.
//
// Storage: one block holding Cap() elements followed, when Cap() exceeds
// kLinearMax, by a power-of-two array of index slots (element index + 1, 0 for
// a free slot) probed linearly. Small maps are searched linearly. A block
// from a LuaArena (kBorrowed) is left to the arena when the map lets go.
#pragma once

#include <algorithm>
#include <bit>
#include <new>
#include <stdexcept>

namespace lua {

// A heap block is handed over and the source left empty. A borrowed block stays with the arena:
// its elements move one by one into heap storage, so the new map does not depend on the arena's
// lifetime. That path allocates and can throw.
template <class K>
LuaMap<K>::LuaMap(LuaMap&& other) {
  if ((other.cap_ & kBorrowed) == 0) {
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    cap_ = std::exchange(other.cap_, 0);
    return;
  }
  reserve(other.size_);
  for (uint32_t i = 0; i < other.size_; ++i) Put(std::move(other.data_[i].key), std::move(other.data_[i].cell));
  other.Destroy();
}

// The + 1 keeps a slot free, which ends the probe for a missing key. Above kLinearMax, cap 42
// gives 42 + 21 + 1 = 64 slots, and cap 43 gives 65, rounded up to 128.
template <class K>
size_t LuaMap<K>::SlotCount(uint32_t cap) noexcept {
  if (cap <= kLinearMax) return 0;
  // At most two thirds of the slots are ever in use.
  return std::bit_ceil(static_cast<size_t>(cap) + cap / 2 + 1);
}

template <class K>
size_t LuaMap<K>::StorageBytes(uint32_t cap) noexcept {
  return cap * sizeof(Element) + SlotCount(cap) * sizeof(uint32_t);
}

// Returns size_ for a missing key; callers test for that.
template <class K>
size_t LuaMap<K>::IndexOf(Lookup key) const noexcept {
  if (Cap() <= kLinearMax) {
    for (uint32_t i = 0; i < size_; ++i) {
      if (LuaMapKey<K>::EqualLookup(data_[i].key, key)) return i;
    }
    return size_;
  }
  const size_t mask = SlotCount(Cap()) - 1;
  const uint32_t* slots = Slots();
  for (size_t s = LuaMapKey<K>::HashLookup(key) & mask;; s = (s + 1) & mask) {
    const uint32_t slot = slots[s];
    if (slot == 0) return size_;
    if (LuaMapKey<K>::EqualLookup(data_[slot - 1].key, key)) return slot - 1;
  }
}

// Hash must agree with HashLookup, or IndexOf would miss keys filed here.
template <class K>
size_t LuaMap<K>::IndexOfKey(const K& key) const noexcept {
  if (Cap() <= kLinearMax) {
    for (uint32_t i = 0; i < size_; ++i) {
      if (LuaMapKey<K>::Equal(data_[i].key, key)) return i;
    }
    return size_;
  }
  const size_t mask = SlotCount(Cap()) - 1;
  const uint32_t* slots = Slots();
  for (size_t s = LuaMapKey<K>::Hash(key) & mask;; s = (s + 1) & mask) {
    const uint32_t slot = slots[s];
    if (slot == 0) return size_;
    if (LuaMapKey<K>::Equal(data_[slot - 1].key, key)) return slot - 1;
  }
}

// Compares no keys, so the caller must know that the key is not indexed yet.
template <class K>
void LuaMap<K>::IndexInsert(uint32_t hash, uint32_t index) noexcept {
  const size_t mask = SlotCount(Cap()) - 1;
  uint32_t* slots = Slots();
  size_t s = hash & mask;
  while (slots[s] != 0) s = (s + 1) & mask;
  slots[s] = index + 1;
}

template <class K>
void LuaMap<K>::Reindex() noexcept {
  const size_t slotCount = SlotCount(Cap());
  if (slotCount == 0) return;
  uint32_t* slots = Slots();
  std::fill(slots, slots + slotCount, 0u);
  for (uint32_t i = 0; i < size_; ++i) IndexInsert(LuaMapKey<K>::Hash(data_[i].key), i);
}

template <class K>
void LuaMap<K>::FreeStorage() noexcept {
  if ((cap_ & kBorrowed) == 0) ::operator delete(data_);
}

// Needs newCap >= size_. The new capacity carries no kBorrowed bit, so a map that outgrows its
// arena block owns heap storage from then on.
template <class K>
void LuaMap<K>::Rebuild(uint32_t newCap) {
  auto* fresh = static_cast<Element*>(::operator new(StorageBytes(newCap)));
  for (uint32_t i = 0; i < size_; ++i) {
    new (&fresh[i]) Element(std::move(data_[i]));
    data_[i].~Element();
  }
  FreeStorage();
  data_ = fresh;
  cap_ = newCap;
  Reindex();
}

// The storage must hold StorageBytes(cap) bytes. Arena memory is uninitialised, so Reindex has to
// zero the slots even though the map is empty.
template <class K>
void LuaMap<K>::AdoptArenaStorage(void* storage, uint32_t cap) noexcept {
  Destroy();
  data_ = static_cast<Element*>(storage);
  cap_ = cap | kBorrowed;
  Reindex();
}

template <class K>
void LuaMap<K>::reserve(size_t n) {
  if (n <= Cap()) return;
  if (n >= kBorrowed / 2) throw std::length_error("LuaMap too large");
  Rebuild(static_cast<uint32_t>(n));
}

template <class K>
void LuaMap<K>::Destroy() noexcept {
  for (uint32_t i = 0; i < size_; ++i) data_[i].~Element();
  FreeStorage();
  data_ = nullptr;
  size_ = 0;
  cap_ = 0;
}

// An existing key keeps its place and only its cell is replaced, so the later value wins.
template <class K>
size_t LuaMap<K>::Put(K key, LuaCell cell) {
  const size_t i = IndexOfKey(key);
  if (i != size_) {
    data_[i].cell = std::move(cell);
    return i;
  }
  Append(std::move(key), std::move(cell));
  return size_ - 1;
}

// Does not look for duplicates; the key must be known to be absent.
template <class K>
void LuaMap<K>::Append(K key, LuaCell cell) {
  if (size_ == Cap()) reserve(Cap() < 4 ? 4 : static_cast<size_t>(Cap()) * 2);
  // Comes after any growth, whose Reindex covers only the elements already counted, and before the
  // key is moved from.
  if (Cap() > kLinearMax) IndexInsert(LuaMapKey<K>::Hash(key), size_);
  new (&data_[size_]) Element{std::move(key), std::move(cell)};
  ++size_;
}

template <class K>
std::optional<LuaValue> LuaMap<K>::get(Lookup key) const {
  const size_t i = IndexOf(key);
  if (i == size_) return std::nullopt;
  return data_[i].cell.value();
}

template <class K>
bool LuaMap<K>::insert_or_assign(K key, LuaValue value) {
  const uint32_t before = size_;
  Put(std::move(key), LuaCell(std::move(value)));
  return size_ != before;
}

// A missing key is inserted with a nil cell, even if the caller only reads. The slot points into
// the storage, so growth or an erase can invalidate it.
template <class K>
LuaSlot LuaMap<K>::operator[](Lookup key) {
  size_t i = IndexOf(key);
  if (i == size_) i = Put(K(key), LuaCell());
  return LuaSlot(&data_[i].cell);
}

template <class K>
size_t LuaMap<K>::erase(Lookup key) {
  const size_t i = IndexOf(key);
  if (i == size_) return 0;
  // The last element fills the gap, so erasing changes the order.
  if (i != size_ - 1) data_[i] = std::move(data_[size_ - 1]);
  data_[size_ - 1].~Element();
  --size_;
  // Merely zeroing the erased slot would cut probe runs passing through it, and the moved element
  // has a new index, so the whole index is rebuilt.
  Reindex();
  return 1;
}

}  // namespace lua
