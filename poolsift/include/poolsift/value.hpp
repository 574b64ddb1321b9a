#pragma once
// The record model: null, boolean, integer of any size, double, text, list and
// record (an insertion-ordered map from text to value). JSON replies are read
// into it and scan results are returned in it.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "poolsift/export.hpp"

namespace poolsift {

class Value;
class Record;
using List = std::vector<Value>;

class POOLSIFT_API Value {
 public:
  enum class Kind { null, boolean, integer, real, text, list, record };

  Value();
  Value(std::nullptr_t);
  Value(bool b);
  Value(int i);
  Value(long i);
  Value(long long i);
  Value(double d);
  Value(const char* text);
  Value(std::string text);
  Value(List list);
  Value(Record record);
  // An integer of any size from its decimal text (optional "-", then digits).
  static Value integer(std::string_view decimal);

  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  Kind kind() const noexcept;
  bool is_null() const noexcept { return kind() == Kind::null; }
  // The truth test: null, false, 0, 0.0, "", [] and {} are false.
  bool truthy() const noexcept;

  // record: KeyError if absent; other kinds: TypeError.
  const Value& operator[](std::string_view key) const;
  // list: IndexError; record: KeyError; others: TypeError.
  const Value& operator[](std::size_t index) const;
  // record: the value or null; other kinds: AttributeError.
  Value get(std::string_view key) const;

  // Typed access; another kind is TypeError.
  bool as_bool() const;
  bool fits_int64() const noexcept;  // an integer within int64
  std::int64_t as_int64() const;     // TypeError if not an integer, OverflowError beyond int64
  std::string integer_text() const;  // decimal digits of an integer (TypeError otherwise)
  double integer_to_double() const;  // correctly rounded; OverflowError beyond the double range
  double as_real() const;            // a double value only
  const std::string& as_text() const;
  const List& as_list() const;
  List& as_list();
  const Record& as_record() const;
  Record& as_record();

  // Structural equality; an integer equals a double of the same value.
  friend POOLSIFT_API bool operator==(const Value& a, const Value& b);

 private:
  struct BigInt {
    std::string digits;
  };  // beyond int64: "-"? digits, no leading zeros
  std::variant<std::monostate, bool, std::int64_t, BigInt, double, std::string,
               std::unique_ptr<List>, std::unique_ptr<Record>>
      data_;
};

class POOLSIFT_API Record {
 public:
  using Entry = std::pair<std::string, Value>;
  using iterator = std::vector<Entry>::iterator;
  using const_iterator = std::vector<Entry>::const_iterator;

  Record();
  Record(std::initializer_list<Entry> entries);
  Record(const Record& other);
  Record(Record&& other) noexcept;
  Record& operator=(const Record& other);
  Record& operator=(Record&& other) noexcept;
  ~Record();

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  const Value& at(std::string_view key) const;  // KeyError if absent
  Value& at(std::string_view key);
  // Appends a new key, or replaces the value of an existing key in place.
  Value& set(std::string key, Value value);
  // The record that set() of each entry in turn would build (a repeated key
  // keeps its first position and its last value), made without copying.
  static Record from_entries(std::vector<Entry>&& entries);
  void reserve(std::size_t n);

  iterator begin() noexcept { return entries_.begin(); }
  iterator end() noexcept { return entries_.end(); }
  const_iterator begin() const noexcept { return entries_.begin(); }
  const_iterator end() const noexcept { return entries_.end(); }

  friend POOLSIFT_API bool operator==(const Record& a, const Record& b);

 private:
  struct Index;  // hash index, built once a record outgrows a short linear scan
  std::ptrdiff_t position(std::string_view key) const;
  std::vector<Entry> entries_;
  std::unique_ptr<Index> index_;
};

// JSON text -> value. JSONDecodeError (a ValueError) with the position on any refusal.
// Texts are UTF-8: a lone surrogate escape (a high one not followed by a low one,
// or a low one alone), in a key or a value, reads as U+FFFD; a pair as its character.
POOLSIFT_API Value parse_json(std::string_view text);
// Value -> compact JSON; doubles in shortest round-trip form.
POOLSIFT_API std::string to_json(const Value& value);

}  // namespace poolsift
