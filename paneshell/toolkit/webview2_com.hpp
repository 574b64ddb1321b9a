#pragma once
// Small COM helpers of the WebView2 backend: an owning interface pointer, the
// handler objects the runtime calls back, and the runtime's wide strings.
#include <objbase.h>
#include <windows.h>

#include <atomic>
#include <functional>
#include <string>
#include <utility>

#include "platform/win32_wide_text.hpp"
#include "toolkit/webview2_abi.hpp"

namespace paneshell::toolkit::webview2 {

// Holds one reference to a COM object.
template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  ComPtr(const ComPtr& other) : p_(other.p_) {
    if (p_) p_->AddRef();
  }
  ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  ComPtr& operator=(ComPtr other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~ComPtr() { reset(); }

  // Takes over a reference the caller already holds.
  static ComPtr adopt(T* p) {
    ComPtr result;
    result.p_ = p;
    return result;
  }
  // Adds a reference of its own.
  static ComPtr share(T* p) {
    if (p) p->AddRef();
    return adopt(p);
  }

  void reset() {
    if (T* p = std::exchange(p_, nullptr)) p->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For out-parameters: releases what is held first.
  T** put() {
    reset();
    return &p_;
  }

  // The same object as interface U, or null when it does not have it.
  template <typename U>
  ComPtr<U> as() const {
    ComPtr<U> result;
    if (p_) p_->QueryInterface(iid_of<U>(), reinterpret_cast<void**>(result.put()));
    return result;
  }

 private:
  T* p_ = nullptr;
};

// A wide string the runtime allocated with CoTaskMemAlloc, as UTF-8; freed here.
inline std::string take_string(LPWSTR text) {
  if (!text) return {};
  std::string result = platform::win32::narrow(text);
  CoTaskMemFree(text);
  return result;
}

// How deep the calling thread is inside the runtime's callbacks: a loop run
// there would let the runtime's messages in while it is in the middle of one.
inline thread_local int runtime_callback_depth = 0;

// A handler object for interface I (one of the runtime's completion or event
// handler interfaces) that forwards Invoke to a function. Reference counted as
// COM objects are; create with make_handler.
template <typename I, typename M = decltype(&I::Invoke)>
class Handler;

template <typename I, typename C, typename A, typename B>
class Handler<I, HRESULT (STDMETHODCALLTYPE C::*)(A, B)> final : public I {
 public:
  using Fn = std::function<HRESULT(A, B)>;
  explicit Handler(Fn fn) : fn_(std::move(fn)) {}
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, iid_of<I>())) {
      *out = static_cast<I*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(A a, B b) override {
    struct Depth {
      Depth() { ++runtime_callback_depth; }
      ~Depth() { --runtime_callback_depth; }
      Depth(const Depth&) = delete;
      Depth& operator=(const Depth&) = delete;
    } depth;
    try {
      return fn_ ? fn_(a, b) : S_OK;
    } catch (...) {
      // Nothing may unwind into the runtime.
      return E_FAIL;
    }
  }

 private:
  ~Handler() = default;
  std::atomic<ULONG> refs_{1};
  Fn fn_;
};

template <typename I>
ComPtr<I> make_handler(typename Handler<I>::Fn fn) {
  return ComPtr<I>::adopt(new Handler<I>(std::move(fn)));
}

}  // namespace paneshell::toolkit::webview2
