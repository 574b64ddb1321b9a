#include <cstdint>
#include <functional>
#include <string>

#include "message_text.hpp"
#include "poolsift/errors.hpp"
#include "poolsift/value.hpp"

namespace poolsift {
namespace {

// Up to this many keys a linear scan beats hashing; beyond it a record keeps an index.
constexpr std::size_t LINEAR_LIMIT = 16;

std::size_t hash_key(std::string_view key) { return std::hash<std::string_view>{}(key); }

}  // namespace

// Open addressing over entry positions. It stores positions, not pointers or
// views, so it stays valid when the entries' vector reallocates or the record
// moves; keys are hashed from the entries' own text. Each slot also keeps 32
// bits of its key's hash, so a probe reads an entry only when those agree:
// on large records the entries are then touched about once per lookup.
struct Record::Index {
  // hash tag << 32 | position + 1 (records stay far below 2^32 entries); 0 is empty
  std::vector<std::uint64_t> slots;
  std::size_t mask = 0;

  static std::uint64_t tag(std::size_t hash) {
    return static_cast<std::uint64_t>(hash) >> 32 << 32;
  }

  void reset(std::size_t n) {
    std::size_t capacity = 64;
    while (capacity < n * 2) capacity *= 2;
    slots.assign(capacity, 0);
    mask = capacity - 1;
  }

  // Places entry `pos`; with `unique`, fails instead when its key is already present.
  bool place(const std::vector<Entry>& entries, std::size_t pos, bool unique) {
    const std::string& key = entries[pos].first;
    const std::size_t hash = hash_key(key);
    const std::uint64_t t = tag(hash);
    std::size_t i = hash & mask;
    while (slots[i] != 0) {
      if (unique && (slots[i] >> 32 << 32) == t &&
          entries[(slots[i] & 0xFFFFFFFFu) - 1].first == key) {
        return false;
      }
      i = (i + 1) & mask;
    }
    slots[i] = t | (pos + 1);
    return true;
  }

  bool rebuild(const std::vector<Entry>& entries, bool unique = false) {
    reset(entries.size());
    for (std::size_t pos = 0; pos < entries.size(); ++pos) {
      if (!place(entries, pos, unique)) return false;
    }
    return true;
  }

  std::ptrdiff_t lookup(const std::vector<Entry>& entries, std::string_view key) const {
    const std::size_t hash = hash_key(key);
    const std::uint64_t t = tag(hash);
    std::size_t i = hash & mask;
    while (slots[i] != 0) {
      if ((slots[i] >> 32 << 32) == t) {
        const std::size_t pos = (slots[i] & 0xFFFFFFFFu) - 1;
        if (entries[pos].first == key) return static_cast<std::ptrdiff_t>(pos);
      }
      i = (i + 1) & mask;
    }
    return -1;
  }

  // Registers the entry just appended at the back.
  void add(const std::vector<Entry>& entries) {
    if (entries.size() * 2 > slots.size()) {
      rebuild(entries);
    } else {
      place(entries, entries.size() - 1, false);
    }
  }
};

Record::Record() = default;

Record::Record(std::initializer_list<Entry> entries) {
  reserve(entries.size());
  for (const Entry& e : entries) set(e.first, e.second);
}

Record::Record(const Record& other)
    : entries_(other.entries_),
      index_(other.index_ ? std::make_unique<Index>(*other.index_) : nullptr) {}

Record::Record(Record&& other) noexcept = default;

Record& Record::operator=(const Record& other) {
  if (this != &other) {
    entries_ = other.entries_;
    index_ = other.index_ ? std::make_unique<Index>(*other.index_) : nullptr;
  }
  return *this;
}

Record& Record::operator=(Record&& other) noexcept = default;

Record::~Record() = default;

std::ptrdiff_t Record::position(std::string_view key) const {
  if (index_) return index_->lookup(entries_, key);
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].first == key) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

const Value* Record::find(std::string_view key) const {
  const auto pos = position(key);
  return pos < 0 ? nullptr : &entries_[static_cast<std::size_t>(pos)].second;
}

Value* Record::find(std::string_view key) {
  const auto pos = position(key);
  return pos < 0 ? nullptr : &entries_[static_cast<std::size_t>(pos)].second;
}

const Value& Record::at(std::string_view key) const {
  if (const Value* v = find(key)) return *v;
  throw KeyError(detail::quoted(key));
}

Value& Record::at(std::string_view key) {
  if (Value* v = find(key)) return *v;
  throw KeyError(detail::quoted(key));
}

Value& Record::set(std::string key, Value value) {
  const auto pos = position(key);
  if (pos >= 0) {
    Value& slot = entries_[static_cast<std::size_t>(pos)].second;
    slot = std::move(value);
    return slot;
  }
  entries_.emplace_back(std::move(key), std::move(value));
  if (index_) {
    index_->add(entries_);
  } else if (entries_.size() > LINEAR_LIMIT) {
    index_ = std::make_unique<Index>();
    index_->rebuild(entries_);
  }
  return entries_.back().second;
}

void Record::reserve(std::size_t n) { entries_.reserve(n); }

Record Record::from_entries(std::vector<Entry>&& entries) {
  Record r;
  bool unique = true;
  if (entries.size() <= LINEAR_LIMIT) {
    for (std::size_t i = 1; i < entries.size() && unique; ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (entries[i].first == entries[j].first) {
          unique = false;
          break;
        }
      }
    }
    if (unique) r.entries_ = std::move(entries);
  } else {
    r.index_ = std::make_unique<Index>();
    unique = r.index_->rebuild(entries, true);
    if (unique)
      r.entries_ = std::move(entries);
    else
      r.index_.reset();
  }
  if (!unique) {
    r.reserve(entries.size());
    for (Entry& e : entries) r.set(std::move(e.first), std::move(e.second));
  }
  return r;
}

bool operator==(const Record& a, const Record& b) {
  // Like the maps the replies are read into: the same keys with equal values,
  // whatever their order.
  if (a.size() != b.size()) return false;
  for (const auto& [key, value] : a) {
    const Value* other = b.find(key);
    if (!other || !(*other == value)) return false;
  }
  return true;
}

}  // namespace poolsift
