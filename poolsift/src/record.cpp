#include <functional>
#include <string>

#include "poolsift/errors.hpp"
#include "poolsift/value.hpp"
#include "text_repr.hpp"

namespace poolsift {
namespace {

// Up to this many keys a linear scan beats hashing; beyond it a record keeps an index.
constexpr std::size_t LINEAR_LIMIT = 16;

std::size_t hash_key(std::string_view key) { return std::hash<std::string_view>{}(key); }

}  // namespace

// Open addressing over entry positions. It stores positions, not pointers or
// views, so it stays valid when the entries' vector reallocates or the record
// moves; keys are hashed from the entries' own text.
struct Record::Index {
  std::vector<std::size_t> slots;  // position + 1; 0 is an empty slot
  std::size_t mask = 0;

  void rebuild(const std::vector<Entry>& entries) {
    std::size_t capacity = 64;
    while (capacity < entries.size() * 2) capacity *= 2;
    slots.assign(capacity, 0);
    mask = capacity - 1;
    for (std::size_t pos = 0; pos < entries.size(); ++pos) place(entries[pos].first, pos);
  }

  void place(std::string_view key, std::size_t pos) {
    std::size_t i = hash_key(key) & mask;
    while (slots[i] != 0) i = (i + 1) & mask;
    slots[i] = pos + 1;
  }

  std::ptrdiff_t lookup(const std::vector<Entry>& entries, std::string_view key) const {
    std::size_t i = hash_key(key) & mask;
    while (slots[i] != 0) {
      const std::size_t pos = slots[i] - 1;
      if (entries[pos].first == key) return static_cast<std::ptrdiff_t>(pos);
      i = (i + 1) & mask;
    }
    return -1;
  }

  // Registers the entry just appended at the back.
  void add(const std::vector<Entry>& entries) {
    if (entries.size() * 2 > slots.size()) {
      rebuild(entries);
    } else {
      place(entries.back().first, entries.size() - 1);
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
  throw KeyError(detail::text_repr(key));
}

Value& Record::at(std::string_view key) {
  if (Value* v = find(key)) return *v;
  throw KeyError(detail::text_repr(key));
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
