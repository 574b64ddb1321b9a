/*
 * Implements a dynamically typed value over a variant, with kind names and error texts in the
 * style of Python. An integer has two stored forms, int64 or decimal digits, which kind() reports
 * as one; Value::integer chooses between them, and equality relies on each number having just one
 * form. Lists and records sit behind unique_ptr, so copying is written out by hand. The as_
 * accessors check the stored alternative and throw instead of converting.
 */
#include "poolsift/value.hpp"

#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

#include "decimal_text.hpp"
#include "message_text.hpp"
#include "poolsift/errors.hpp"

namespace poolsift {
namespace {

// Index of each alternative of Value::data_.
enum Slot : std::size_t { NUL, BOOL, INT, BIG, REAL, TEXT, LIST, RECORD };

// Being noreturn, it can end as_int64 and integer_text, which have no return after the call.
[[noreturn]] void wrong_kind(const Value& v, const char* wanted) {
  throw TypeError(std::string("expected ") + wanted + ", got " + detail::kind_name(v.kind()));
}

// Exact comparison of an integer with a double.
bool integer_equals_real(const Value& integer, double d) {
  // NaN, the infinities and fractions such as 2.5 equal no integer. Rejecting them here leaves
  // only whole numbers for the steps below.
  if (!std::isfinite(d) || std::trunc(d) != d) return false;
  if (integer.fits_int64()) {
    // The cast below is undefined outside int64, so the range is tested first. The upper bound is
    // 2^63 itself, hence >=: the largest int64, 2^63 - 1, has no exact double. Comparing as
    // integers also keeps 9007199254740993 distinct from 9007199254740992.0, which converting the
    // integer to double would not.
    if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return false;
    return static_cast<std::int64_t>(d) == integer.as_int64();
  }
  // An integer beyond int64 is held as digits, so the double is written out in digits too; going
  // the other way would round the integer.
  return detail::whole_double_digits(d) == integer.integer_text();
}

}  // namespace

Value::Value() = default;
Value::Value(std::nullptr_t) {}
Value::Value(bool b) : data_(std::in_place_index<BOOL>, b) {}
Value::Value(int i) : data_(std::in_place_index<INT>, i) {}
Value::Value(long i) : data_(std::in_place_index<INT>, i) {}
Value::Value(long long i) : data_(std::in_place_index<INT>, i) {}
Value::Value(double d) : data_(std::in_place_index<REAL>, d) {}
// Without this overload a string literal would convert to bool, a built-in conversion preferred
// over building a std::string, and be stored as true.
Value::Value(const char* text) : data_(std::in_place_index<TEXT>, text) {}
Value::Value(std::string text) : data_(std::in_place_index<TEXT>, std::move(text)) {}
Value::Value(List list)
    : data_(std::in_place_index<LIST>, std::make_unique<List>(std::move(list))) {}
Value::Value(Record record)
    : data_(std::in_place_index<RECORD>, std::make_unique<Record>(std::move(record))) {}

// Accepts an optional minus and at least one decimal digit; a plus sign, a space or a lone "-" is
// a ValueError. Leading zeros are dropped, so "007" gives 7, and "-0" gives plain 0.
Value Value::integer(std::string_view decimal) {
  std::string_view digits = decimal;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (negative) digits.remove_prefix(1);
  if (digits.empty()) throw ValueError("invalid integer text: " + detail::quoted(decimal));
  Value v;
  std::int64_t small = 0;
  // Eighteen nines are below 2^63 - 1, about 9.22e18, so neither the multiplication nor the
  // negation can overflow.
  if (digits.size() <= 18) {  // the common case, read in one pass: fits int64 with room to spare
    for (const char c : digits) {
      if (c < '0' || c > '9') throw ValueError("invalid integer text: " + detail::quoted(decimal));
      small = small * 10 + (c - '0');
    }
    v.data_.emplace<INT>(negative ? -small : small);
    return v;
  }
  for (const char c : digits) {
    if (c < '0' || c > '9') throw ValueError("invalid integer text: " + detail::quoted(decimal));
  }
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  // Longer texts, leading zeros dropped: int64 when from_chars can hold it, decimal digits
  // otherwise.
  std::string text;
  text.reserve(digits.size() + 1);
  if (negative) text += '-';
  text += digits;
  // The sign is parsed together with the digits so that -9223372036854775808 still fits; its
  // magnitude alone would not.
  const auto r = std::from_chars(text.data(), text.data() + text.size(), small);
  if (r.ec == std::errc()) {
    v.data_.emplace<INT>(small);
  } else {
    // The digits are already checked, so the only failure left is a number out of range.
    // 9223372036854775808 lands here, and a number that fits int64 never does.
    v.data_.emplace<BIG>(BigInt{std::move(text)});
  }
  return v;
}

// data_ starts as null, and the assignment then replaces it with a copy of the other's
// alternative.
Value::Value(const Value& other) { *this = other; }

// A list or record moved from keeps its kind but holds a null pointer, so assign to it or destroy
// it before reading its contents again. The same goes for move assignment.
Value::Value(Value&& other) noexcept = default;

// Lists and records are copied into new heap objects, not shared, so the cost grows with their
// contents. The self check matters because emplace destroys the old alternative before building
// the new one from the source.
Value& Value::operator=(const Value& other) {
  if (this == &other) return *this;
  switch (other.data_.index()) {
    case LIST:
      data_.emplace<LIST>(std::make_unique<List>(*std::get<LIST>(other.data_)));
      break;
    case RECORD:
      data_.emplace<RECORD>(std::make_unique<Record>(*std::get<RECORD>(other.data_)));
      break;
    case NUL:
      data_.emplace<NUL>();
      break;
    case BOOL:
      data_.emplace<BOOL>(std::get<BOOL>(other.data_));
      break;
    case INT:
      data_.emplace<INT>(std::get<INT>(other.data_));
      break;
    case BIG:
      data_.emplace<BIG>(std::get<BIG>(other.data_));
      break;
    case REAL:
      data_.emplace<REAL>(std::get<REAL>(other.data_));
      break;
    case TEXT:
      data_.emplace<TEXT>(std::get<TEXT>(other.data_));
      break;
    default:
      break;
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept = default;

Value::~Value() = default;

Value::Kind Value::kind() const noexcept {
  switch (data_.index()) {
    case BOOL:
      return Kind::boolean;
    case INT:
    case BIG:
      return Kind::integer;
    case REAL:
      return Kind::real;
    case TEXT:
      return Kind::text;
    case LIST:
      return Kind::list;
    case RECORD:
      return Kind::record;
    default:
      return Kind::null;
  }
}

bool Value::truthy() const noexcept {
  switch (data_.index()) {
    case BOOL:
      return std::get<BOOL>(data_);
    case INT:
      return std::get<INT>(data_) != 0;
    case BIG:
      return true;  // never zero: zero fits int64
    case REAL:
      return std::get<REAL>(data_) != 0.0;  // NaN is true
    case TEXT:
      return !std::get<TEXT>(data_).empty();
    case LIST:
      return !std::get<LIST>(data_)->empty();
    case RECORD:
      return !std::get<RECORD>(data_)->empty();
    default:
      return false;
  }
}

const Value& Value::operator[](std::string_view key) const {
  if (data_.index() == RECORD) return std::get<RECORD>(data_)->at(key);
  if (data_.index() == LIST) throw TypeError("list indices must be integers or slices, not str");
  if (data_.index() == TEXT) throw TypeError("string indices must be integers, not 'str'");
  throw TypeError(std::string("'") + detail::kind_name(kind()) + "' object is not subscriptable");
}

// The reference points into the list itself and is valid only while that element stays in place.
const Value& Value::operator[](std::size_t index) const {
  if (data_.index() == LIST) {
    const List& list = *std::get<LIST>(data_);
    if (index >= list.size()) throw IndexError("list index out of range");
    return list[index];
  }
  if (data_.index() == RECORD) {
    // A record's keys are texts, so a position is never one of them.
    throw KeyError(std::to_string(index));
  }
  throw TypeError(std::string("'") + detail::kind_name(kind()) +
                  "' object is not subscriptable by position");
}

// Returns a copy, so the result outlives the record, at the price of copying a whole nested list
// or record. A missing key and a stored null look the same to the caller.
Value Value::get(std::string_view key) const {
  if (data_.index() != RECORD) {
    throw AttributeError(std::string("'") + detail::kind_name(kind()) +
                         "' object has no attribute 'get'");
  }
  const Value* found = std::get<RECORD>(data_)->find(key);
  return found ? *found : Value();
}

bool Value::as_bool() const {
  if (data_.index() != BOOL) wrong_kind(*this, "bool");
  return std::get<BOOL>(data_);
}

// False for non-integers too, so it tells the two integer forms apart only once the kind is known.
bool Value::fits_int64() const noexcept { return data_.index() == INT; }

// A big integer is an OverflowError and any other kind a TypeError, so callers can tell a number
// too large from a value that is no integer.
std::int64_t Value::as_int64() const {
  if (data_.index() == INT) return std::get<INT>(data_);
  if (data_.index() == BIG)
    throw OverflowError("integer beyond 64 bits: " + std::get<BIG>(data_).digits);
  wrong_kind(*this, "int");
}

std::string Value::integer_text() const {
  if (data_.index() == INT) return std::to_string(std::get<INT>(data_));
  if (data_.index() == BIG) return std::get<BIG>(data_).digits;
  wrong_kind(*this, "int");
}

// The result may be rounded, since a double holds every integer exactly only up to 2^53. Digits
// beyond the double range, such as 1 followed by 400 zeros, throw instead of becoming infinity.
double Value::integer_to_double() const {
  if (data_.index() == INT) return static_cast<double>(std::get<INT>(data_));
  if (data_.index() != BIG) wrong_kind(*this, "int");
  const std::string& digits = std::get<BIG>(data_).digits;
  double d = 0.0;
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), d);
  if (r.ec != std::errc()) throw OverflowError("int too large to convert to float");
  return d;
}

double Value::as_real() const {
  if (data_.index() != REAL) wrong_kind(*this, "float");
  return std::get<REAL>(data_);
}

const std::string& Value::as_text() const {
  if (data_.index() != TEXT) wrong_kind(*this, "str");
  return std::get<TEXT>(data_);
}

const List& Value::as_list() const {
  if (data_.index() != LIST) wrong_kind(*this, "list");
  return *std::get<LIST>(data_);
}

List& Value::as_list() {
  if (data_.index() != LIST) wrong_kind(*this, "list");
  return *std::get<LIST>(data_);
}

const Record& Value::as_record() const {
  if (data_.index() != RECORD) wrong_kind(*this, "dict");
  return *std::get<RECORD>(data_);
}

Record& Value::as_record() {
  if (data_.index() != RECORD) wrong_kind(*this, "dict");
  return *std::get<RECORD>(data_);
}

// Integers and reals compare by exact numeric value, so 1 equals 1.0. Booleans are a kind of their
// own here: true does not equal 1.
bool operator==(const Value& a, const Value& b) {
  const auto ka = a.kind();
  const auto kb = b.kind();
  if (ka == Value::Kind::integer && kb == Value::Kind::real)
    return integer_equals_real(a, b.as_real());
  if (ka == Value::Kind::real && kb == Value::Kind::integer)
    return integer_equals_real(b, a.as_real());
  if (ka != kb) return false;
  switch (ka) {
    case Value::Kind::null:
      return true;
    case Value::Kind::boolean:
      return a.as_bool() == b.as_bool();
    case Value::Kind::integer:
      // A number that fits int64 is never stored as digits, so different forms mean different
      // numbers. For two big ones, equal text means equal value, as leading zeros are gone.
      if (a.fits_int64() != b.fits_int64()) return false;
      return a.fits_int64() ? a.as_int64() == b.as_int64() : a.integer_text() == b.integer_text();
    case Value::Kind::real:
      // NaN is unequal even to itself, while 0.0 and -0.0 are equal.
      return a.as_real() == b.as_real();
    case Value::Kind::text:
      return a.as_text() == b.as_text();
    case Value::Kind::list:
      return a.as_list() == b.as_list();
    case Value::Kind::record:
      return a.as_record() == b.as_record();
  }
  return false;
}

}  // namespace poolsift
