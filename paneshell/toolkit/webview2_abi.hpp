/*
 * Describes the binary interface between the Windows backend and the WebView2 runtime, with no
 * logic beyond stub bodies. Control starts at one of the two entry points at the end, whose
 * completion handler receives an environment; the environment creates a controller for a parent
 * window, and the controller hands out the ICoreWebView2 that navigates, runs scripts and raises
 * events. Results and events come back through handler objects that the backend implements. Later
 * additions sit in derived interfaces, reached by QueryInterface with the iid each one declares.
 * The order of the virtual functions is the contract: moving, adding or dropping one redirects
 * every call after it.
 */
#pragma once
// The COM interfaces of Microsoft Edge WebView2 that the Windows backend calls,
// declared here so that the backend builds without the vendor's SDK package.
//
// A COM interface is a table of function pointers, so each interface below is
// declared slot by slot up to the last slot the backend calls. Slots it never
// calls are placeholders named after their slot number: they only keep the
// table's layout and are never called (their bodies exist so that a class
// implementing the interface need not define them). Slot numbers count from
// IUnknown's QueryInterface (0), AddRef (1) and Release (2); an interface that
// extends another continues its numbering.
//
// Types follow the runtime's ABI: BOOL is a 4-byte int, EventRegistrationToken
// an 8-byte struct, COREWEBVIEW2_COLOR four bytes passed by value, enums 4 bytes,
// and every method is STDMETHODCALLTYPE returning an HRESULT.
#include <unknwn.h>
#include <windows.h>

#include <cstdint>

namespace paneshell::toolkit::webview2 {

// Filled in by an add_ method and handed back by value to the matching remove_ method; the number
// has no meaning to the caller.
struct EventRegistrationToken {
  std::int64_t value;
};
// The token is passed by value, so a different size would change how remove_ calls pass their
// argument.
static_assert(sizeof(EventRegistrationToken) == 8);

// Alpha comes first, then red, green and blue, unlike a Win32 COLORREF. Opaque #ff8000 is {255,
// 255, 128, 0}, which lies in memory as the bytes FF FF 80 00. Reordering the fields would still
// compile and show wrong colours.
struct COREWEBVIEW2_COLOR {
  BYTE A;
  BYTE R;
  BYTE G;
  BYTE B;
};
// Four single bytes need no padding; the check keeps the struct at the size the runtime expects by
// value.
static_assert(sizeof(COREWEBVIEW2_COLOR) == 4);

// The fixed underlying type int gives the parameter its 4-byte size whatever the enumerators are.
// The access kind goes to SetVirtualHostNameToFolderMapping.
enum COREWEBVIEW2_HOST_RESOURCE_ACCESS_KIND : int {
  COREWEBVIEW2_HOST_RESOURCE_ACCESS_KIND_DENY = 0,
  COREWEBVIEW2_HOST_RESOURCE_ACCESS_KIND_ALLOW = 1,
  COREWEBVIEW2_HOST_RESOURCE_ACCESS_KIND_DENY_CORS = 2,
};

// Written by the runtime through get_ProcessFailedKind. Because the underlying type is fixed, a
// number without an enumerator here is still a valid value of the type, so code that switches on
// it needs a path for unlisted kinds.
enum COREWEBVIEW2_PROCESS_FAILED_KIND : int {
  COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED = 0,
  COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED = 1,
  COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE = 2,
  COREWEBVIEW2_PROCESS_FAILED_KIND_FRAME_RENDER_PROCESS_EXITED = 3,
  COREWEBVIEW2_PROCESS_FAILED_KIND_UTILITY_PROCESS_EXITED = 4,
  COREWEBVIEW2_PROCESS_FAILED_KIND_SANDBOX_HELPER_PROCESS_EXITED = 5,
  COREWEBVIEW2_PROCESS_FAILED_KIND_GPU_PROCESS_EXITED = 6,
  COREWEBVIEW2_PROCESS_FAILED_KIND_PPAPI_PLUGIN_PROCESS_EXITED = 7,
};

// Tells the view why it receives the focus: NEXT and PREVIOUS stand for tabbing in forwards or
// backwards, PROGRAMMATIC for focus set by code.
enum COREWEBVIEW2_MOVE_FOCUS_REASON : int {
  COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC = 0,
  COREWEBVIEW2_MOVE_FOCUS_REASON_NEXT = 1,
  COREWEBVIEW2_MOVE_FOCUS_REASON_PREVIOUS = 2,
};

// The IID of interface I.
template <typename I>
constexpr const GUID& iid_of() {
  return I::iid;
}

// Adds one table entry per use. The number only forms the name and the compiler does not check it
// against the position, but it must be unique along an inheritance chain: a derived interface that
// repeats slot_8 overrides the base's entry instead of adding one, and everything after it moves
// up by one. The placeholders take no parameters, so they cannot stand in for a real call.
#define PANESHELL_WEBVIEW2_SLOT(n) \
  virtual HRESULT STDMETHODCALLTYPE slot_##n() { return E_NOTIMPL; }

// The signatures below name these types before their definitions, and a pointer parameter needs no
// more than a declaration. ICoreWebView2Settings and ICoreWebView2ScriptException are not listed
// because they are defined ahead of their first use.
struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;
struct ICoreWebView2ExecuteScriptResult;
struct ICoreWebView2WebMessageReceivedEventArgs;
struct ICoreWebView2NavigationCompletedEventArgs;
struct ICoreWebView2ContentLoadingEventArgs;
struct ICoreWebView2ControllerOptions;
struct ICoreWebView2BrowserProcessExitedEventArgs;
struct ICoreWebView2NavigationStartingEventArgs;
struct ICoreWebView2NewWindowRequestedEventArgs;
struct ICoreWebView2ProcessFailedEventArgs;
struct ICoreWebView2DownloadStartingEventArgs;

// ---- Handlers: implemented by the backend, called by the runtime ----

struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
  // The runtime may ask a handler for this iid through QueryInterface, so an implementation
  // answers to it as well as to IUnknown's.
  static constexpr GUID iid{
      0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
  // Check errorCode before touching result. As with any COM in-parameter, result is only lent for
  // the call: a handler that keeps the environment must AddRef it.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT errorCode,
                                           ICoreWebView2Environment* result) = 0;  // 3
};

struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : IUnknown {
  static constexpr GUID iid{
      0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
  // The controller is lent in the same way. Keeping it alive takes a reference of the backend's
  // own, taken before Invoke returns.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT errorCode,
                                           ICoreWebView2Controller* result) = 0;  // 3
};

struct ICoreWebView2ExecuteScriptCompletedHandler : IUnknown {
  static constexpr GUID iid{
      0x49511172, 0xcc67, 0x4bca, {0x99, 0x23, 0x13, 0x71, 0x12, 0xf4, 0xc4, 0xcc}};
  // The string belongs to the runtime and must be copied if it is needed after Invoke. It is JSON
  // text, so a script that completes with the string a arrives as "a" with its quotes, which is
  // the form self_reported_outcome() parses.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT errorCode, LPCWSTR resultObjectAsJson) = 0;  // 3
};

struct ICoreWebView2ExecuteScriptWithResultCompletedHandler : IUnknown {
  static constexpr GUID iid{
      0x1bb5317b, 0x8238, 0x4c67, {0xa7, 0xff, 0xba, 0xf6, 0x55, 0x8f, 0x28, 0x9d}};
  // Two levels of failure meet here: errorCode says whether the evaluation could be carried out,
  // while a script that threw is reported by get_Succeeded on the result.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT errorCode,
                                           ICoreWebView2ExecuteScriptResult* result) = 0;  // 3
};

struct ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler : IUnknown {
  static constexpr GUID iid{
      0xb99369f3, 0x9b11, 0x47b5, {0xbc, 0x6f, 0x8e, 0x78, 0x95, 0xfc, 0xea, 0x17}};
  // Registration is asynchronous, and this call confirms it. A navigation begun earlier may create
  // its document without the script.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT errorCode, LPCWSTR id) = 0;  // 3
};

struct ICoreWebView2WebMessageReceivedEventHandler : IUnknown {
  static constexpr GUID iid{
      0x57213f19, 0x00e6, 0x49fa, {0x8e, 0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2}};
  // All event handlers share this shape: sender is the object the handler was added to, and args
  // carries the details. Both are borrowed for the call.
  virtual HRESULT STDMETHODCALLTYPE
  Invoke(ICoreWebView2* sender,
         ICoreWebView2WebMessageReceivedEventArgs* args) = 0;  // 3
};

struct ICoreWebView2NavigationCompletedEventHandler : IUnknown {
  static constexpr GUID iid{
      0xd33a35bf, 0x1c49, 0x4f98, {0x93, 0xab, 0x00, 0x6e, 0x05, 0x33, 0xfe, 0x1c}};
  // Raised for failed navigations too, so the call alone does not mean that a page has loaded;
  // get_IsSuccess on args tells.
  virtual HRESULT STDMETHODCALLTYPE
  Invoke(ICoreWebView2* sender,
         ICoreWebView2NavigationCompletedEventArgs* args) = 0;  // 3
};

struct ICoreWebView2ContentLoadingEventHandler : IUnknown {
  static constexpr GUID iid{
      0x364471e7, 0xf2be, 0x4910, {0xbd, 0xba, 0xd7, 0x20, 0x77, 0xd5, 0x1c, 0x4b}};
  // Comes between the start and the completion of a navigation, when the new document's content
  // begins to load.
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                           ICoreWebView2ContentLoadingEventArgs* args) = 0;  // 3
};

struct ICoreWebView2NavigationStartingEventHandler : IUnknown {
  static constexpr GUID iid{
      0x9adbe429, 0xf36d, 0x432b, {0x9d, 0xdc, 0xf8, 0x88, 0x1f, 0xbd, 0x76, 0xe3}};
  // The decision on a navigation has to be made inside this call, by put_Cancel on args;
  // afterwards the runtime goes ahead.
  virtual HRESULT STDMETHODCALLTYPE
  Invoke(ICoreWebView2* sender,
         ICoreWebView2NavigationStartingEventArgs* args) = 0;  // 3
};

struct ICoreWebView2NewWindowRequestedEventHandler : IUnknown {
  static constexpr GUID iid{
      0xd4c185fe, 0xc81c, 0x4989, {0x97, 0xaf, 0x2d, 0x3f, 0xa7, 0xab, 0x56, 0x51}};
  // Without put_Handled on args, the runtime opens a window of its own for the request.
  virtual HRESULT STDMETHODCALLTYPE
  Invoke(ICoreWebView2* sender,
         ICoreWebView2NewWindowRequestedEventArgs* args) = 0;  // 3
};

struct ICoreWebView2DownloadStartingEventHandler : IUnknown {
  static constexpr GUID iid{
      0xefedc989, 0xc396, 0x41ca, {0x83, 0xf7, 0x07, 0xf8, 0x45, 0xa5, 0x57, 0x24}};
  // Registered through ICoreWebView2_4, so it can only be used where the runtime offers that
  // interface.
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                           ICoreWebView2DownloadStartingEventArgs* args) = 0;  // 3
};

struct ICoreWebView2ProcessFailedEventHandler : IUnknown {
  static constexpr GUID iid{
      0x79e0aea4, 0x990b, 0x42d9, {0xaa, 0x1d, 0x0f, 0xcc, 0x2e, 0x5b, 0xc7, 0xf1}};
  // One handler hears of several kinds of process; get_ProcessFailedKind on args tells a lost page
  // from, say, a lost GPU process.
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                           ICoreWebView2ProcessFailedEventArgs* args) = 0;  // 3
};

struct ICoreWebView2BrowserProcessExitedEventHandler : IUnknown {
  static constexpr GUID iid{
      0xfa504257, 0xa216, 0x4911, {0xa8, 0x60, 0xfe, 0x88, 0x25, 0x71, 0x28, 0x61}};
  // The sender is the environment, not a web view, because the browser process serves every view
  // made from that environment.
  virtual HRESULT STDMETHODCALLTYPE
  Invoke(ICoreWebView2Environment* sender,
         ICoreWebView2BrowserProcessExitedEventArgs* args) = 0;  // 3
};

// ---- Runtime objects: implemented by the runtime, called by the backend ----

struct ICoreWebView2Environment : IUnknown {
  static constexpr GUID iid{
      0xb96d755e, 0x0319, 0x4e92, {0xa2, 0x96, 0x23, 0x43, 0x6f, 0x46, 0xa1, 0xfc}};
  // Returns before the controller exists. The HRESULT here only says whether the request was
  // accepted; the controller or the error arrives in the handler.
  virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parentWindow,
      ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) = 0;  // 3
  // IUnknown's three entries, the method above and these four make 8, so a derived interface
  // starts at slot 8.
  PANESHELL_WEBVIEW2_SLOT(4)
  PANESHELL_WEBVIEW2_SLOT(5)
  PANESHELL_WEBVIEW2_SLOT(6)
  PANESHELL_WEBVIEW2_SLOT(7)
};

// Environment2 to Environment4 add the slots 8 to 11; Environment5 tells when
// the browser process has exited and let go of the user data folder.
struct ICoreWebView2Environment5 : ICoreWebView2Environment {
  static constexpr GUID iid{
      0x319e423d, 0xe0d7, 0x4b8d, {0x92, 0x54, 0xae, 0x94, 0x75, 0xde, 0x9b, 0x17}};
  // Four entries fill 8 to 11 and put the next method at 12.
  PANESHELL_WEBVIEW2_SLOT(8)
  PANESHELL_WEBVIEW2_SLOT(9)
  PANESHELL_WEBVIEW2_SLOT(10)
  PANESHELL_WEBVIEW2_SLOT(11)
  virtual HRESULT STDMETHODCALLTYPE
  add_BrowserProcessExited(ICoreWebView2BrowserProcessExitedEventHandler* eventHandler,
                           EventRegistrationToken* token) = 0;  // 12
  // Takes the token that add_BrowserProcessExited wrote; the pair must be called on the same
  // environment.
  virtual HRESULT STDMETHODCALLTYPE
  remove_BrowserProcessExited(EventRegistrationToken token) = 0;  // 13
};

// Environment6 to Environment9 add the slots 14 to 19; Environment10 (newer
// runtimes, found by QueryInterface) adds controller options.
struct ICoreWebView2Environment10 : ICoreWebView2Environment5 {
  static constexpr GUID iid{
      0xee0eb9df, 0x6f12, 0x46ce, {0xb5, 0x3f, 0x3f, 0x47, 0xb9, 0xc9, 0x28, 0xe0}};
  // Six entries, 14 to 19, lead from the end of Environment5 to slot 20.
  PANESHELL_WEBVIEW2_SLOT(14)
  PANESHELL_WEBVIEW2_SLOT(15)
  PANESHELL_WEBVIEW2_SLOT(16)
  PANESHELL_WEBVIEW2_SLOT(17)
  PANESHELL_WEBVIEW2_SLOT(18)
  PANESHELL_WEBVIEW2_SLOT(19)
  virtual HRESULT STDMETHODCALLTYPE
  CreateCoreWebView2ControllerOptions(ICoreWebView2ControllerOptions** value) = 0;  // 20
  // Works like CreateCoreWebView2Controller, with the same kind of handler, but applies options
  // obtained from the method above. The options must be set before this call.
  virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2ControllerWithOptions(
      HWND parentWindow, ICoreWebView2ControllerOptions* options,
      ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) = 0;  // 21
};

struct ICoreWebView2ControllerOptions : IUnknown {
  static constexpr GUID iid{
      0x12aae616, 0x8ccb, 0x44ec, {0xbc, 0xb3, 0xeb, 0x18, 0x31, 0x88, 0x16, 0x35}};
  // Entries 3 to 5 are skipped so that the setter below lands at 6.
  PANESHELL_WEBVIEW2_SLOT(3)
  PANESHELL_WEBVIEW2_SLOT(4)
  PANESHELL_WEBVIEW2_SLOT(5)
  virtual HRESULT STDMETHODCALLTYPE put_IsInPrivateModeEnabled(BOOL value) = 0;  // 6
};

struct ICoreWebView2Controller : IUnknown {
  static constexpr GUID iid{
      0x4d00c0d1, 0x9434, 0x4eb6, {0x80, 0x78, 0x86, 0x97, 0xa5, 0x60, 0x33, 0x4f}};
  // The skipped entries in front of the two setters below are their getters, at 3 and 5.
  PANESHELL_WEBVIEW2_SLOT(3)
  virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL isVisible) = 0;  // 4
  // The bounds are in the client coordinates of the parent window, and RECT is passed by value.
  // The view does not follow the parent's size by itself, so a resize needs a new call.
  PANESHELL_WEBVIEW2_SLOT(5)
  virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;  // 6
  // Five entries, 7 to 11, bring the next method to 12.
  PANESHELL_WEBVIEW2_SLOT(7)
  PANESHELL_WEBVIEW2_SLOT(8)
  PANESHELL_WEBVIEW2_SLOT(9)
  PANESHELL_WEBVIEW2_SLOT(10)
  PANESHELL_WEBVIEW2_SLOT(11)
  virtual HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) = 0;  // 12
  // Ten entries, 13 to 22, bring the next method to 23. One too few here would turn a call to
  // Close into a call to get_CoreWebView2.
  PANESHELL_WEBVIEW2_SLOT(13)
  PANESHELL_WEBVIEW2_SLOT(14)
  PANESHELL_WEBVIEW2_SLOT(15)
  PANESHELL_WEBVIEW2_SLOT(16)
  PANESHELL_WEBVIEW2_SLOT(17)
  PANESHELL_WEBVIEW2_SLOT(18)
  PANESHELL_WEBVIEW2_SLOT(19)
  PANESHELL_WEBVIEW2_SLOT(20)
  PANESHELL_WEBVIEW2_SLOT(21)
  PANESHELL_WEBVIEW2_SLOT(22)
  virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;             // 23
  // Shuts the view down explicitly; releasing the last reference is not a substitute, since other
  // holders may still keep the object alive.
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;                                         // 24
  // Returns a new reference, as COM getters of interfaces do, so the caller has to release it.
  virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** coreWebView2) = 0;  // 25
};

struct ICoreWebView2Controller2 : ICoreWebView2Controller {
  static constexpr GUID iid{
      0xc979903e, 0xd4ca, 0x4228, {0x92, 0xeb, 0x47, 0xee, 0x3f, 0xa9, 0x6e, 0xab}};
  // The base is declared to its last slot, 25, so a single placeholder is enough to reach 27.
  PANESHELL_WEBVIEW2_SLOT(26)
  virtual HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(COREWEBVIEW2_COLOR value) = 0;  // 27
};

// ICoreWebView2Controller3 adds the slots 28 to 35; ICoreWebView2Controller4
// (runtimes from 1.0.1185) says whether a dropped file may navigate the view.
struct ICoreWebView2Controller4 : ICoreWebView2Controller2 {
  static constexpr GUID iid{
      0x97d418d5, 0xa426, 0x4e49, {0xa1, 0x51, 0xe1, 0xa1, 0x0f, 0x32, 0x7d, 0x9e}};
  // Nine entries: 28 to 35 belong to the interface in between, which has no declaration of its
  // own, and 36 is the first of this one. Controller3 cannot be queried for through this header,
  // as its iid is not declared.
  PANESHELL_WEBVIEW2_SLOT(28)
  PANESHELL_WEBVIEW2_SLOT(29)
  PANESHELL_WEBVIEW2_SLOT(30)
  PANESHELL_WEBVIEW2_SLOT(31)
  PANESHELL_WEBVIEW2_SLOT(32)
  PANESHELL_WEBVIEW2_SLOT(33)
  PANESHELL_WEBVIEW2_SLOT(34)
  PANESHELL_WEBVIEW2_SLOT(35)
  PANESHELL_WEBVIEW2_SLOT(36)
  virtual HRESULT STDMETHODCALLTYPE put_AllowExternalDrop(BOOL value) = 0;  // 37
};

struct ICoreWebView2Settings : IUnknown {
  static constexpr GUID iid{
      0xe562e4f0, 0xd7fa, 0x43ac, {0x8d, 0x71, 0xc0, 0x51, 0x50, 0x49, 0x9f, 0x00}};
  // Properties take two entries, getter then setter, so the setters declared here sit at even
  // numbers: 10, 12, 14 and 18. Each takes a 4-byte BOOL, not a C++ bool.
  PANESHELL_WEBVIEW2_SLOT(3)
  PANESHELL_WEBVIEW2_SLOT(4)
  PANESHELL_WEBVIEW2_SLOT(5)
  PANESHELL_WEBVIEW2_SLOT(6)
  PANESHELL_WEBVIEW2_SLOT(7)
  PANESHELL_WEBVIEW2_SLOT(8)
  PANESHELL_WEBVIEW2_SLOT(9)
  virtual HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL isStatusBarEnabled) = 0;  // 10
  // The getter that belongs to the setter below, as are 13 before 14 and 17 before 18.
  PANESHELL_WEBVIEW2_SLOT(11)
  virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL areDevToolsEnabled) = 0;  // 12
  PANESHELL_WEBVIEW2_SLOT(13)
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL enabled) = 0;  // 14
  // Entries 15 and 16 are another property's pair; 17 is the getter of the setter below.
  PANESHELL_WEBVIEW2_SLOT(15)
  PANESHELL_WEBVIEW2_SLOT(16)
  PANESHELL_WEBVIEW2_SLOT(17)
  virtual HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL enabled) = 0;  // 18
};

// ICoreWebView2Settings2 adds the slots 21 and 22; ICoreWebView2Settings3
// switches the browser's own keys (reload, print, find, zoom, back).
struct ICoreWebView2Settings3 : ICoreWebView2Settings {
  static constexpr GUID iid{
      0xfdb5ab74, 0xaf33, 0x4854, {0x84, 0xf0, 0x0a, 0x63, 0x1d, 0xeb, 0x5e, 0xba}};
  // The base stops at 18 although the real interface goes on to 20, so its remaining entries are
  // made up here before those of Settings2. If the base is ever extended with a named method at 19
  // or 20, the matching placeholder has to go from here, or the setter below moves off slot 24.
  PANESHELL_WEBVIEW2_SLOT(19)
  PANESHELL_WEBVIEW2_SLOT(20)
  PANESHELL_WEBVIEW2_SLOT(21)
  PANESHELL_WEBVIEW2_SLOT(22)
  PANESHELL_WEBVIEW2_SLOT(23)
  virtual HRESULT STDMETHODCALLTYPE
  put_AreBrowserAcceleratorKeysEnabled(BOOL areBrowserAcceleratorKeysEnabled) = 0;  // 24
};

struct ICoreWebView2 : IUnknown {
  static constexpr GUID iid{
      0x76eceacb, 0x0462, 0x4d94, {0xac, 0x83, 0x42, 0x3a, 0x67, 0x93, 0x77, 0x5e}};
  // Hands out a new reference for the caller to release. QueryInterface on it leads to
  // ICoreWebView2Settings3.
  virtual HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) = 0;  // 3
  // The runtime allocates the string and the caller frees it with CoTaskMemFree; this holds for
  // the LPWSTR* getters of the argument objects below as well.
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) = 0;                         // 4
  // Only starts the navigation. Its course is reported by the events at 7, 9 and 15, so success
  // here does not mean that the page has loaded.
  virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;                           // 5
  // Takes the document's HTML itself rather than an address.
  virtual HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR htmlContent) = 0;           // 6
  // The runtime keeps its own reference to the handler until it is removed or the view goes away.
  // A handler that in turn holds the view forms a cycle that must be broken by hand.
  virtual HRESULT STDMETHODCALLTYPE
  add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* eventHandler,
                         EventRegistrationToken* token) = 0;  // 7
  // Needs the token from the matching add_ call; tokens of different events are not
  // interchangeable.
  virtual HRESULT STDMETHODCALLTYPE
  remove_NavigationStarting(EventRegistrationToken token) = 0;  // 8
  // Together with the events at 7 and 15 this follows one navigation from request to end.
  virtual HRESULT STDMETHODCALLTYPE
  add_ContentLoading(ICoreWebView2ContentLoadingEventHandler* eventHandler,
                     EventRegistrationToken* token) = 0;                                      // 9
  virtual HRESULT STDMETHODCALLTYPE remove_ContentLoading(EventRegistrationToken token) = 0;  // 10
  // Entries 11 to 14 are two further events with their add_ and remove_ methods.
  PANESHELL_WEBVIEW2_SLOT(11)
  PANESHELL_WEBVIEW2_SLOT(12)
  PANESHELL_WEBVIEW2_SLOT(13)
  PANESHELL_WEBVIEW2_SLOT(14)
  virtual HRESULT STDMETHODCALLTYPE
  add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* eventHandler,
                          EventRegistrationToken* token) = 0;  // 15
  virtual HRESULT STDMETHODCALLTYPE
  remove_NavigationCompleted(EventRegistrationToken token) = 0;  // 16
  // Eight entries, 17 to 24, bring add_ProcessFailed to 25.
  PANESHELL_WEBVIEW2_SLOT(17)
  PANESHELL_WEBVIEW2_SLOT(18)
  PANESHELL_WEBVIEW2_SLOT(19)
  PANESHELL_WEBVIEW2_SLOT(20)
  PANESHELL_WEBVIEW2_SLOT(21)
  PANESHELL_WEBVIEW2_SLOT(22)
  PANESHELL_WEBVIEW2_SLOT(23)
  PANESHELL_WEBVIEW2_SLOT(24)
  virtual HRESULT STDMETHODCALLTYPE
  add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* eventHandler,
                    EventRegistrationToken* token) = 0;                                      // 25
  virtual HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventRegistrationToken token) = 0;  // 26
  // The script runs in each document created after registration, before the page's own scripts,
  // and in frames too. A script meant for the top document must therefore check where it is.
  virtual HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR javaScript,
      ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) = 0;  // 27
  // Skips to ExecuteScript, which reports only the completion value: a script that throws looks
  // like one that completed with null. That is the case self_reporting() is written for.
  PANESHELL_WEBVIEW2_SLOT(28)
  virtual HRESULT STDMETHODCALLTYPE
  ExecuteScript(LPCWSTR javaScript,
                ICoreWebView2ExecuteScriptCompletedHandler* handler) = 0;  // 29
  // Skips to Reload, which like Navigate only starts the load and reports through the events.
  PANESHELL_WEBVIEW2_SLOT(30)
  virtual HRESULT STDMETHODCALLTYPE Reload() = 0;  // 31
  // Entries 32 and 33 are skipped; the event below receives what page script posts to the host.
  PANESHELL_WEBVIEW2_SLOT(32)
  PANESHELL_WEBVIEW2_SLOT(33)
  virtual HRESULT STDMETHODCALLTYPE
  add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                         EventRegistrationToken* token) = 0;  // 34
  virtual HRESULT STDMETHODCALLTYPE
  remove_WebMessageReceived(EventRegistrationToken token) = 0;  // 35
  // Eight entries, 36 to 43, bring add_NewWindowRequested to 44.
  PANESHELL_WEBVIEW2_SLOT(36)
  PANESHELL_WEBVIEW2_SLOT(37)
  PANESHELL_WEBVIEW2_SLOT(38)
  PANESHELL_WEBVIEW2_SLOT(39)
  PANESHELL_WEBVIEW2_SLOT(40)
  PANESHELL_WEBVIEW2_SLOT(41)
  PANESHELL_WEBVIEW2_SLOT(42)
  PANESHELL_WEBVIEW2_SLOT(43)
  virtual HRESULT STDMETHODCALLTYPE
  add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* eventHandler,
                         EventRegistrationToken* token) = 0;  // 44
  // The last slot declared for this interface, at 45. The real table goes on to 60, which is why
  // the derived interface below begins with slot 46.
  virtual HRESULT STDMETHODCALLTYPE
  remove_NewWindowRequested(EventRegistrationToken token) = 0;  // 45
};

// ICoreWebView2 holds the slots up to 60 and ICoreWebView2_2 adds the slots 61
// to 70; ICoreWebView2_3 (found by QueryInterface) serves a local folder under
// a virtual host name.
struct ICoreWebView2_3 : ICoreWebView2 {
  static constexpr GUID iid{
      0xa0d6df20, 0x3b92, 0x416d, {0xaa, 0x0c, 0x43, 0x7a, 0x9c, 0x72, 0x78, 0x57}};
  // Twenty-five entries: 46 to 60 complete ICoreWebView2, and 61 to 70 cover what lies between it
  // and the method below, giving 71. None may be dropped as unused, since the inherited table has
  // to be complete before a new method is placed.
  PANESHELL_WEBVIEW2_SLOT(46)
  PANESHELL_WEBVIEW2_SLOT(47)
  PANESHELL_WEBVIEW2_SLOT(48)
  PANESHELL_WEBVIEW2_SLOT(49)
  PANESHELL_WEBVIEW2_SLOT(50)
  PANESHELL_WEBVIEW2_SLOT(51)
  PANESHELL_WEBVIEW2_SLOT(52)
  PANESHELL_WEBVIEW2_SLOT(53)
  PANESHELL_WEBVIEW2_SLOT(54)
  PANESHELL_WEBVIEW2_SLOT(55)
  PANESHELL_WEBVIEW2_SLOT(56)
  PANESHELL_WEBVIEW2_SLOT(57)
  PANESHELL_WEBVIEW2_SLOT(58)
  PANESHELL_WEBVIEW2_SLOT(59)
  PANESHELL_WEBVIEW2_SLOT(60)
  PANESHELL_WEBVIEW2_SLOT(61)
  PANESHELL_WEBVIEW2_SLOT(62)
  PANESHELL_WEBVIEW2_SLOT(63)
  PANESHELL_WEBVIEW2_SLOT(64)
  PANESHELL_WEBVIEW2_SLOT(65)
  PANESHELL_WEBVIEW2_SLOT(66)
  PANESHELL_WEBVIEW2_SLOT(67)
  PANESHELL_WEBVIEW2_SLOT(68)
  PANESHELL_WEBVIEW2_SLOT(69)
  PANESHELL_WEBVIEW2_SLOT(70)
  virtual HRESULT STDMETHODCALLTYPE
  SetVirtualHostNameToFolderMapping(LPCWSTR hostName, LPCWSTR folderPath,
                                    COREWEBVIEW2_HOST_RESOURCE_ACCESS_KIND accessKind) = 0;  // 71
};

// ICoreWebView2_4 (found by QueryInterface) adds the slots 73 to 76, with the
// downloads.
struct ICoreWebView2_4 : ICoreWebView2_3 {
  static constexpr GUID iid{
      0x20d02d59, 0x6df2, 0x42dc, {0xbd, 0x06, 0xf9, 0x8a, 0x69, 0x4b, 0x13, 0x02}};
  // Slot 72 still belongs to ICoreWebView2_3, which is declared above only to 71. Then 73 and 74
  // lead to the download event at 75.
  PANESHELL_WEBVIEW2_SLOT(72)
  PANESHELL_WEBVIEW2_SLOT(73)
  PANESHELL_WEBVIEW2_SLOT(74)
  virtual HRESULT STDMETHODCALLTYPE
  add_DownloadStarting(ICoreWebView2DownloadStartingEventHandler* eventHandler,
                       EventRegistrationToken* token) = 0;  // 75
  virtual HRESULT STDMETHODCALLTYPE
  remove_DownloadStarting(EventRegistrationToken token) = 0;  // 76
};

// ICoreWebView2_5 to ICoreWebView2_20 add the slots 77 to 121; ICoreWebView2_21
// (runtimes from 1.0.2277, found by QueryInterface) reports script exceptions.
struct ICoreWebView2_21 : ICoreWebView2_4 {
  static constexpr GUID iid{
      0xc4980dea, 0x587b, 0x43b9, {0x81, 0x43, 0x3e, 0xf3, 0xbf, 0x55, 0x2d, 0x95}};
  // Forty-five entries, 77 to 121, bring ExecuteScriptWithResult to 122. In a 64-bit process that
  // is byte offset 122 * 8 = 976 in the table, and a single missing line would call the entry at
  // 968 instead. Query for this interface and fall back to ExecuteScript where it is not offered.
  PANESHELL_WEBVIEW2_SLOT(77)
  PANESHELL_WEBVIEW2_SLOT(78)
  PANESHELL_WEBVIEW2_SLOT(79)
  PANESHELL_WEBVIEW2_SLOT(80)
  PANESHELL_WEBVIEW2_SLOT(81)
  PANESHELL_WEBVIEW2_SLOT(82)
  PANESHELL_WEBVIEW2_SLOT(83)
  PANESHELL_WEBVIEW2_SLOT(84)
  PANESHELL_WEBVIEW2_SLOT(85)
  PANESHELL_WEBVIEW2_SLOT(86)
  PANESHELL_WEBVIEW2_SLOT(87)
  PANESHELL_WEBVIEW2_SLOT(88)
  PANESHELL_WEBVIEW2_SLOT(89)
  PANESHELL_WEBVIEW2_SLOT(90)
  PANESHELL_WEBVIEW2_SLOT(91)
  PANESHELL_WEBVIEW2_SLOT(92)
  PANESHELL_WEBVIEW2_SLOT(93)
  PANESHELL_WEBVIEW2_SLOT(94)
  PANESHELL_WEBVIEW2_SLOT(95)
  PANESHELL_WEBVIEW2_SLOT(96)
  PANESHELL_WEBVIEW2_SLOT(97)
  PANESHELL_WEBVIEW2_SLOT(98)
  PANESHELL_WEBVIEW2_SLOT(99)
  PANESHELL_WEBVIEW2_SLOT(100)
  PANESHELL_WEBVIEW2_SLOT(101)
  PANESHELL_WEBVIEW2_SLOT(102)
  PANESHELL_WEBVIEW2_SLOT(103)
  PANESHELL_WEBVIEW2_SLOT(104)
  PANESHELL_WEBVIEW2_SLOT(105)
  PANESHELL_WEBVIEW2_SLOT(106)
  PANESHELL_WEBVIEW2_SLOT(107)
  PANESHELL_WEBVIEW2_SLOT(108)
  PANESHELL_WEBVIEW2_SLOT(109)
  PANESHELL_WEBVIEW2_SLOT(110)
  PANESHELL_WEBVIEW2_SLOT(111)
  PANESHELL_WEBVIEW2_SLOT(112)
  PANESHELL_WEBVIEW2_SLOT(113)
  PANESHELL_WEBVIEW2_SLOT(114)
  PANESHELL_WEBVIEW2_SLOT(115)
  PANESHELL_WEBVIEW2_SLOT(116)
  PANESHELL_WEBVIEW2_SLOT(117)
  PANESHELL_WEBVIEW2_SLOT(118)
  PANESHELL_WEBVIEW2_SLOT(119)
  PANESHELL_WEBVIEW2_SLOT(120)
  PANESHELL_WEBVIEW2_SLOT(121)
  virtual HRESULT STDMETHODCALLTYPE ExecuteScriptWithResult(
      LPCWSTR javaScript,
      ICoreWebView2ExecuteScriptWithResultCompletedHandler* handler) = 0;  // 122
};

struct ICoreWebView2ScriptException : IUnknown {
  static constexpr GUID iid{
      0x054dae00, 0x84a3, 0x49ff, {0xbc, 0x17, 0x40, 0x12, 0xa9, 0x0b, 0xc9, 0xfd}};
  // Skips to the message, which is the text that reported_outcome() takes as exception_message.
  PANESHELL_WEBVIEW2_SLOT(3)
  PANESHELL_WEBVIEW2_SLOT(4)
  PANESHELL_WEBVIEW2_SLOT(5)
  virtual HRESULT STDMETHODCALLTYPE get_Message(LPWSTR* value) = 0;  // 6
};

struct ICoreWebView2ExecuteScriptResult : IUnknown {
  static constexpr GUID iid{
      0x0ce15963, 0x3698, 0x4df7, {0x93, 0x99, 0x71, 0xed, 0x6c, 0xdd, 0x8c, 0x9f}};
  // Ask this first. Together with the two getters below it yields the inputs of
  // reported_outcome(): whether the script succeeded, its value and the exception's message.
  virtual HRESULT STDMETHODCALLTYPE get_Succeeded(BOOL* value) = 0;            // 3
  // The value is JSON text, and a script without a representable value still needs its HRESULT
  // checked before the string is read.
  virtual HRESULT STDMETHODCALLTYPE get_ResultAsJson(LPWSTR* jsonResult) = 0;  // 4
  // Skips to get_Exception, which is of use only after get_Succeeded gave FALSE. The object it
  // returns is a new reference to release.
  PANESHELL_WEBVIEW2_SLOT(5)
  virtual HRESULT STDMETHODCALLTYPE
  get_Exception(ICoreWebView2ScriptException** exception) = 0;  // 6
};

struct ICoreWebView2WebMessageReceivedEventArgs : IUnknown {
  static constexpr GUID iid{
      0x0f99a40c, 0xe962, 0x4207, {0x9e, 0x92, 0xe3, 0xd5, 0x42, 0xef, 0xf8, 0x49}};
  // The address of the document that posted the message, which lets a handler tell the window's
  // own page from another one.
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* value) = 0;  // 3
  // The method below fails when the page posted something other than a string, so the HRESULT must
  // be checked before the text is used.
  PANESHELL_WEBVIEW2_SLOT(4)
  virtual HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* value) = 0;  // 5
};

// get_NavigationId ties the NavigationStarting, ContentLoading and
// NavigationCompleted of one navigation together: navigations overlap.
struct ICoreWebView2NavigationStartingEventArgs : IUnknown {
  static constexpr GUID iid{
      0x5b495469, 0xe119, 0x438a, {0x9b, 0x18, 0x76, 0x04, 0xf2, 0x5f, 0x2e, 0x49}};
  // The address about to be loaded, which is what decide_navigation() needs as uri.
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;                        // 3
  // Reports the user's gesture behind the navigation; the BOOL is written only when the call
  // succeeds, so give it a value beforehand.
  virtual HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* isUserInitiated) = 0;  // 4
  // A redirect raises the event again for the same navigation, with the new address and this flag
  // set, so each hop can be judged.
  virtual HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* isRedirected) = 0;        // 5
  // Entries 6 and 7 lead to put_Cancel at 8, which has effect only while the event is being
  // handled.
  PANESHELL_WEBVIEW2_SLOT(6)
  PANESHELL_WEBVIEW2_SLOT(7)
  virtual HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) = 0;                 // 8
  virtual HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* navigationId) = 0;  // 9
};

// The id is at slot 4 here, at 9 in the starting arguments and at 5 in the completed ones. The
// interfaces are unrelated, so a pointer to one must not be cast to another.
struct ICoreWebView2ContentLoadingEventArgs : IUnknown {
  static constexpr GUID iid{
      0x0c8a1275, 0x9b6b, 0x4901, {0x87, 0xad, 0x70, 0xdf, 0x25, 0xba, 0xfa, 0x6e}};
  // TRUE when the content is the browser's own error page instead of the requested document. A
  // handler that counts documents has to leave these out.
  virtual HRESULT STDMETHODCALLTYPE get_IsErrorPage(BOOL* isErrorPage) = 0;      // 3
  virtual HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* navigationId) = 0;  // 4
};

struct ICoreWebView2NavigationCompletedEventArgs : IUnknown {
  static constexpr GUID iid{
      0x30d68b7d, 0x20d9, 0x4752, {0xa9, 0xca, 0xec, 0x84, 0x48, 0xfb, 0xb5, 0xc1}};
  // FALSE also for a navigation that was cancelled, so a refusal through put_Cancel ends up here
  // too.
  virtual HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* isSuccess) = 0;  // 3
  // Skips the entry between the success flag and the id, which puts the id at 5.
  PANESHELL_WEBVIEW2_SLOT(4)
  virtual HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* navigationId) = 0;  // 5
};

struct ICoreWebView2NewWindowRequestedEventArgs : IUnknown {
  static constexpr GUID iid{
      0x34acb11c, 0xfc37, 0x4418, {0x91, 0x32, 0xf9, 0xc2, 0x1d, 0x1e, 0xaf, 0xb9}};
  // The address the new window would show; judge it together with get_IsUserInitiated below.
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;  // 3
  // Entries 4 and 5 lead to put_Handled. TRUE with no window supplied means that nothing opens.
  PANESHELL_WEBVIEW2_SLOT(4)
  PANESHELL_WEBVIEW2_SLOT(5)
  virtual HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) = 0;  // 6
  // Skips to the gesture flag at 8, which separates a click from a window opened by a timer.
  PANESHELL_WEBVIEW2_SLOT(7)
  virtual HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* isUserInitiated) = 0;  // 8
};

struct ICoreWebView2DownloadStartingEventArgs : IUnknown {
  static constexpr GUID iid{
      0xe99bbe21, 0x43e9, 0x4544, {0xa7, 0x32, 0x28, 0x27, 0x64, 0xea, 0xfa, 0x60}};
  // Entries 3 and 4 lead to put_Cancel at 5, which stops the download itself.
  PANESHELL_WEBVIEW2_SLOT(3)
  PANESHELL_WEBVIEW2_SLOT(4)
  virtual HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) = 0;  // 5
  // Three entries, 6 to 8, lead to put_Handled at 9. It hides the runtime's own download display
  // and is separate from cancelling.
  PANESHELL_WEBVIEW2_SLOT(6)
  PANESHELL_WEBVIEW2_SLOT(7)
  PANESHELL_WEBVIEW2_SLOT(8)
  virtual HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) = 0;  // 9
};

struct ICoreWebView2ProcessFailedEventArgs : IUnknown {
  static constexpr GUID iid{
      0x8155a9a4, 0x1474, 0x4a86, {0x8c, 0xae, 0x15, 0x1b, 0x0f, 0xa6, 0xb8, 0xca}};
  // This is the base form of the arguments and has a single method after IUnknown's three.
  virtual HRESULT STDMETHODCALLTYPE
  get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* processFailedKind) = 0;  // 3
};

#undef PANESHELL_WEBVIEW2_SLOT

// ---- Entry points ----

// Exported by WebView2Loader.dll (the documented road): finds the runtime itself.
using CreateCoreWebView2EnvironmentWithOptionsFn = HRESULT(STDMETHODCALLTYPE*)(
    PCWSTR browserExecutableFolder, PCWSTR userDataFolder, IUnknown* environmentOptions,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);
// A narrow string because GetProcAddress takes one. The name and the function type above belong
// together: the result is cast to that type, and the compiler cannot check that they agree.
inline constexpr const char* LOADER_ENTRY = "CreateCoreWebView2EnvironmentWithOptions";

// Exported by the runtime's EmbeddedBrowserWebView.dll. runtimeType is 0 for an
// installed (Evergreen) runtime, 1 for a fixed-version one.
using CreateWebViewEnvironmentWithOptionsInternalFn = HRESULT(STDMETHODCALLTYPE*)(
    bool checkRunningInstance, int runtimeType, PCWSTR userDataFolder, IUnknown* environmentOptions,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);
// Goes only with the function type directly above. That one takes a bool and an int where the
// loader's takes a folder, so a pointer obtained under one name must not be called through the
// other type.
inline constexpr const char* RUNTIME_ENTRY = "CreateWebViewEnvironmentWithOptionsInternal";

}  // namespace paneshell::toolkit::webview2
