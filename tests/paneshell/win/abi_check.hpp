#pragma once
// What a hand-declared COM method looks like to the machine, for comparing it
// with a table of facts: its vtable slot, its interface's IID and how the
// Windows x64 convention passes its return value and each argument.
//
// Codes: iN an integer, enum or small struct of N bytes passed in a register;
// fN floating point; pX a pointer (or a struct of another size, which goes by
// hidden pointer) to X, where X is o (opaque: a class, a struct or void), p (a
// pointer) or the scalar's own code.
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace abi_check {

template <typename T>
std::string scalar_code() {
  if constexpr (std::is_floating_point_v<T>) {
    return "f" + std::to_string(sizeof(T));
  } else {
    return "i" + std::to_string(sizeof(T));
  }
}

// How a value of type T is passed.
template <typename T>
std::string value_code() {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_pointer_v<U>) {
    using Pointee = std::remove_cv_t<std::remove_pointer_t<U>>;
    if constexpr (std::is_pointer_v<Pointee>) {
      return "pp";
    } else if constexpr (std::is_arithmetic_v<Pointee> || std::is_enum_v<Pointee>) {
      return "p" + scalar_code<Pointee>();
    } else {
      return "po";
    }
  } else if constexpr (std::is_class_v<U> || std::is_union_v<U>) {
    // Structs of 1, 2, 4 or 8 bytes travel in a register; any other size by a
    // hidden pointer.
    if constexpr (sizeof(U) == 1 || sizeof(U) == 2 || sizeof(U) == 4 || sizeof(U) == 8) {
      return "i" + std::to_string(sizeof(U));
    } else {
      return "po";
    }
  } else if constexpr (std::is_void_v<U>) {
    return "v";
  } else {
    return scalar_code<U>();
  }
}

template <typename R, typename C, typename... Args>
std::string signature(R (STDMETHODCALLTYPE C::*)(Args...)) {
  std::string text = value_code<R>() + "(";
  bool first = true;
  ((text += (first ? "" : ","), text += value_code<Args>(), first = false), ...);
  return text + ")";
}

// The vtable slot a pointer to a virtual member function names, or -1 when it
// does not name a virtual function. Under the Itanium C++ ABI (MinGW's) such a
// pointer holds 1 + the byte offset of the vtable entry, then a this-adjustment.
template <typename F>
std::ptrdiff_t slot(F method) {
  struct Raw {
    std::uintptr_t pointer;
    std::ptrdiff_t adjustment;
  };
  static_assert(sizeof(F) == sizeof(Raw), "not an Itanium pointer to member function");
  Raw raw{};
  std::memcpy(&raw, &method, sizeof(raw));
  if ((raw.pointer & 1U) == 0 || raw.adjustment != 0) return -1;
  const std::uintptr_t offset = raw.pointer - 1;
  if (offset % sizeof(void*) != 0) return -1;
  return static_cast<std::ptrdiff_t>(offset / sizeof(void*));
}

// "4e8a3389-c9d8-4bd2-b6b5-124fee6cc14d"
inline std::string iid_text(const GUID& id) {
  char text[40];
  std::snprintf(text, sizeof(text), "%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                static_cast<unsigned long>(id.Data1), id.Data2, id.Data3, id.Data4[0], id.Data4[1],
                id.Data4[2], id.Data4[3], id.Data4[4], id.Data4[5], id.Data4[6], id.Data4[7]);
  return text;
}

// One declared method as the compiler laid it out.
struct Declared {
  std::string interface_name;
  std::string method;
  std::string iid;
  std::ptrdiff_t slot;
  std::string signature;
};

template <typename I, typename F>
Declared declared(const char* interface_name, const char* method, const GUID& iid, F pointer) {
  return {interface_name, method, iid_text(iid), slot(pointer), signature(pointer)};
}

// One row of the facts table.
struct Fact {
  std::string interface_name;
  std::string iid;
  std::string method;
  std::ptrdiff_t slot = -1;
  std::string signature;
  bool required = false;
};

// Reads the tab-separated facts (header line first); a malformed line is an
// error of its own rather than a silently missing fact.
inline std::vector<Fact> read_facts(std::istream& in, std::vector<std::string>& problems) {
  std::vector<Fact> facts;
  std::string line;
  std::getline(in, line);  // the header
  int number = 1;
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    std::vector<std::string> cells;
    std::stringstream split(line);
    for (std::string cell; std::getline(split, cell, '\t');) cells.push_back(cell);
    if (cells.size() < 6) {
      problems.push_back("facts line " + std::to_string(number) + ": too few columns");
      continue;
    }
    Fact fact;
    fact.interface_name = cells[0];
    fact.iid = cells[1];
    fact.method = cells[2];
    fact.slot = std::stol(cells[3]);
    fact.signature = cells[4];
    fact.required = cells[5] == "required";
    facts.push_back(fact);
  }
  return facts;
}

// Every difference between the declarations and the facts, one line each. With
// `all_required`, a required fact that nothing declares is a difference too.
inline std::vector<std::string> compare(const std::vector<Declared>& declared,
                                        const std::vector<Fact>& facts, bool all_required) {
  std::vector<std::string> problems;
  std::map<std::pair<std::string, std::string>, const Fact*> by_name;
  std::map<std::string, std::string> iid_of_interface;
  for (const Fact& fact : facts) {
    by_name[{fact.interface_name, fact.method}] = &fact;
    iid_of_interface[fact.interface_name] = fact.iid;
  }
  std::set<std::pair<std::string, std::string>> seen;
  for (const Declared& d : declared) {
    const std::string name = d.interface_name + "::" + d.method;
    if (!seen.insert({d.interface_name, d.method}).second)
      problems.push_back(name + ": listed twice");
    const auto found = by_name.find({d.interface_name, d.method});
    if (found == by_name.end()) {
      const auto iid = iid_of_interface.find(d.interface_name);
      if (iid == iid_of_interface.end()) {
        problems.push_back(name + ": no such interface in the facts");
      } else {
        problems.push_back(name + ": no such method in the facts");
        if (d.iid != iid->second)
          problems.push_back(name + ": IID " + d.iid + ", the facts say " + iid->second);
      }
      continue;
    }
    const Fact& fact = *found->second;
    if (d.iid != fact.iid)
      problems.push_back(name + ": IID " + d.iid + ", the facts say " + fact.iid);
    if (d.slot != fact.slot) {
      problems.push_back(name + ": slot " + std::to_string(d.slot) + ", the facts say " +
                         std::to_string(fact.slot));
    }
    if (d.signature != fact.signature) {
      problems.push_back(name + ": passed as " + d.signature + ", the facts say " + fact.signature);
    }
  }
  if (all_required) {
    for (const Fact& fact : facts) {
      if (fact.required && !seen.count({fact.interface_name, fact.method})) {
        problems.push_back(fact.interface_name + "::" + fact.method +
                           ": required, but not declared");
      }
    }
  }
  return problems;
}

}  // namespace abi_check
