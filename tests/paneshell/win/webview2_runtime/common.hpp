// The test runtime's texts and COM references. Part of the runtime's one
// translation unit (exports.cpp), as are the other headers here.
#pragma once

#include <objbase.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cwctype>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "channel_script_reader.hpp"
#include "toolkit/webview2_abi.hpp"

namespace wv = paneshell::toolkit::webview2;
namespace channel_script = paneshell::channel_script;
using json = nlohmann::json;

namespace {

// ---- Texts ----

std::string utf8(const wchar_t* text) {
  if (!text) return {};
  // A length of -1 makes the count include the terminator: "ab" gives 3, and the resize below
  // drops it to 2.
  const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  // A failed conversion reports 0; the one byte kept then lets the resize end at an empty string
  // instead of wrapping below zero.
  std::string out(static_cast<std::size_t>(length > 0 ? length : 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), length, nullptr, nullptr);
  out.resize(out.size() - 1);
  return out;
}

std::wstring wide(const std::string& text) {
  // MultiByteToWideChar fails on a zero length, so empty text returns early.
  if (text.empty()) return {};
  const int length =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length);
  return out;
}

// A text the caller frees with CoTaskMemFree, as the runtime hands out.
LPWSTR co_text(const std::wstring& text) {
  // One extra character holds the terminator; a failed allocation returns null.
  auto* out = static_cast<wchar_t*>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (out) std::copy(text.c_str(), text.c_str() + text.size() + 1, out);
  return out;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so replacing "a" with "aa" ends. `from` must not
  // be empty, since an empty text matches at every position.
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// ---- COM references ----

template <typename T>
class Ref {
 public:
  Ref() = default;
  // Pass `add` as false to take over a reference already counted, such as one QueryInterface
  // returned.
  explicit Ref(T* p, bool add = true) : p_(p) {
    if (p_ && add) p_->AddRef();
  }
  Ref(const Ref& other) : Ref(other.p_) {}
  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  // `other` is already a copy or a moved-from value, so after the swap its destructor releases the
  // old pointer, and self-assignment is harmless.
  Ref& operator=(Ref other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~Ref() {
    if (p_) p_->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // The temporary releases the old pointer after `p_` is already null.
  void reset() { Ref().swap(*this); }
  void swap(Ref& other) noexcept { std::swap(p_, other.p_); }

 private:
  T* p_ = nullptr;
};

}  // namespace
