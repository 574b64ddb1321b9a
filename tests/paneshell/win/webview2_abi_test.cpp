// The hand-declared WebView2 interfaces against the facts of the runtime's
// ABI (data/webview2_abi_facts.tsv): every declared method's IID, vtable slot
// and the way each argument travels, and every required method declared. The
// same comparison must catch a wrong IID byte, a missing slot before a method
// and `bool` where the runtime takes a BOOL; small wrong declarations below
// show that it does.
#include "toolkit/webview2_abi.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "abi_check.hpp"

namespace {

namespace wv = paneshell::toolkit::webview2;
using testing::ElementsAre;
using testing::IsEmpty;

// One row per declared method: the interface and method names once, the member
// pointer taken from them.
#define DECLARED(NS, I, M) abi_check::declared<NS::I>(#I, #M, NS::I::iid, &NS::I::M)

// Each row writes its names once; DECLARED turns them into both the text looked up in the facts
// and the member pointer, so a misspelt row does not compile. The order of the rows is free, since
// the tests that use them sort them or look them up by name. A method listed twice breaks the
// comparison with the header's text.
std::vector<abi_check::Declared> declared_methods() {
  return {
      DECLARED(wv, ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, Invoke),
      DECLARED(wv, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, Invoke),
      DECLARED(wv, ICoreWebView2ExecuteScriptCompletedHandler, Invoke),
      DECLARED(wv, ICoreWebView2ExecuteScriptWithResultCompletedHandler, Invoke),
      DECLARED(wv, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, Invoke),
      DECLARED(wv, ICoreWebView2WebMessageReceivedEventHandler, Invoke),
      DECLARED(wv, ICoreWebView2NavigationCompletedEventHandler, Invoke),
      DECLARED(wv, ICoreWebView2ContentLoadingEventHandler, Invoke),
      DECLARED(wv, ICoreWebView2BrowserProcessExitedEventHandler, Invoke),
      DECLARED(wv, ICoreWebView2NavigationStartingEventHandler, Invoke),
      DECLARED(wv, ICoreWebView2NewWindowRequestedEventHandler, Invoke),
      DECLARED(wv, ICoreWebView2DownloadStartingEventHandler, Invoke),
      DECLARED(wv, ICoreWebView2ProcessFailedEventHandler, Invoke),
      DECLARED(wv, ICoreWebView2Environment, CreateCoreWebView2Controller),
      DECLARED(wv, ICoreWebView2Environment5, add_BrowserProcessExited),
      DECLARED(wv, ICoreWebView2Environment5, remove_BrowserProcessExited),
      DECLARED(wv, ICoreWebView2Environment10, CreateCoreWebView2ControllerOptions),
      DECLARED(wv, ICoreWebView2Environment10, CreateCoreWebView2ControllerWithOptions),
      DECLARED(wv, ICoreWebView2ControllerOptions, put_IsInPrivateModeEnabled),
      DECLARED(wv, ICoreWebView2Controller, put_IsVisible),
      DECLARED(wv, ICoreWebView2Controller, put_Bounds),
      DECLARED(wv, ICoreWebView2Controller, MoveFocus),
      DECLARED(wv, ICoreWebView2Controller, NotifyParentWindowPositionChanged),
      DECLARED(wv, ICoreWebView2Controller, Close),
      DECLARED(wv, ICoreWebView2Controller, get_CoreWebView2),
      DECLARED(wv, ICoreWebView2Controller2, put_DefaultBackgroundColor),
      DECLARED(wv, ICoreWebView2Controller4, put_AllowExternalDrop),
      DECLARED(wv, ICoreWebView2Settings, put_IsStatusBarEnabled),
      DECLARED(wv, ICoreWebView2Settings, put_AreDevToolsEnabled),
      DECLARED(wv, ICoreWebView2Settings, put_AreDefaultContextMenusEnabled),
      DECLARED(wv, ICoreWebView2Settings, put_IsZoomControlEnabled),
      DECLARED(wv, ICoreWebView2Settings3, put_AreBrowserAcceleratorKeysEnabled),
      DECLARED(wv, ICoreWebView2, get_Settings),
      DECLARED(wv, ICoreWebView2, get_Source),
      DECLARED(wv, ICoreWebView2, Navigate),
      DECLARED(wv, ICoreWebView2, NavigateToString),
      DECLARED(wv, ICoreWebView2, add_NavigationStarting),
      DECLARED(wv, ICoreWebView2, remove_NavigationStarting),
      DECLARED(wv, ICoreWebView2, add_ContentLoading),
      DECLARED(wv, ICoreWebView2, remove_ContentLoading),
      DECLARED(wv, ICoreWebView2, add_NavigationCompleted),
      DECLARED(wv, ICoreWebView2, remove_NavigationCompleted),
      DECLARED(wv, ICoreWebView2, add_ProcessFailed),
      DECLARED(wv, ICoreWebView2, remove_ProcessFailed),
      DECLARED(wv, ICoreWebView2, AddScriptToExecuteOnDocumentCreated),
      DECLARED(wv, ICoreWebView2, ExecuteScript),
      DECLARED(wv, ICoreWebView2, Reload),
      DECLARED(wv, ICoreWebView2, add_WebMessageReceived),
      DECLARED(wv, ICoreWebView2, remove_WebMessageReceived),
      DECLARED(wv, ICoreWebView2, add_NewWindowRequested),
      DECLARED(wv, ICoreWebView2, remove_NewWindowRequested),
      DECLARED(wv, ICoreWebView2_3, SetVirtualHostNameToFolderMapping),
      DECLARED(wv, ICoreWebView2_4, add_DownloadStarting),
      DECLARED(wv, ICoreWebView2_4, remove_DownloadStarting),
      DECLARED(wv, ICoreWebView2_21, ExecuteScriptWithResult),
      DECLARED(wv, ICoreWebView2ScriptException, get_Message),
      DECLARED(wv, ICoreWebView2ExecuteScriptResult, get_Succeeded),
      DECLARED(wv, ICoreWebView2ExecuteScriptResult, get_ResultAsJson),
      DECLARED(wv, ICoreWebView2ExecuteScriptResult, get_Exception),
      DECLARED(wv, ICoreWebView2WebMessageReceivedEventArgs, get_Source),
      DECLARED(wv, ICoreWebView2WebMessageReceivedEventArgs, TryGetWebMessageAsString),
      DECLARED(wv, ICoreWebView2NavigationCompletedEventArgs, get_IsSuccess),
      DECLARED(wv, ICoreWebView2NavigationCompletedEventArgs, get_NavigationId),
      DECLARED(wv, ICoreWebView2ContentLoadingEventArgs, get_IsErrorPage),
      DECLARED(wv, ICoreWebView2ContentLoadingEventArgs, get_NavigationId),
      DECLARED(wv, ICoreWebView2NavigationStartingEventArgs, get_Uri),
      DECLARED(wv, ICoreWebView2NavigationStartingEventArgs, get_IsUserInitiated),
      DECLARED(wv, ICoreWebView2NavigationStartingEventArgs, get_IsRedirected),
      DECLARED(wv, ICoreWebView2NavigationStartingEventArgs, put_Cancel),
      DECLARED(wv, ICoreWebView2NavigationStartingEventArgs, get_NavigationId),
      DECLARED(wv, ICoreWebView2NewWindowRequestedEventArgs, get_Uri),
      DECLARED(wv, ICoreWebView2NewWindowRequestedEventArgs, put_Handled),
      DECLARED(wv, ICoreWebView2NewWindowRequestedEventArgs, get_IsUserInitiated),
      DECLARED(wv, ICoreWebView2DownloadStartingEventArgs, put_Cancel),
      DECLARED(wv, ICoreWebView2DownloadStartingEventArgs, put_Handled),
      DECLARED(wv, ICoreWebView2ProcessFailedEventArgs, get_ProcessFailedKind),
  };
}

// Reads the facts anew for each test that needs them. An unreadable file or a row that read_facts
// complains about throws, which GoogleTest reports as a failure of the calling test, so no
// comparison runs against half a table. The path macro has to be a string literal, because it is
// also joined to the message below.
std::vector<abi_check::Fact> facts() {
  std::ifstream in(std::filesystem::path(WEBVIEW2_ABI_FACTS), std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " WEBVIEW2_ABI_FACTS);
  std::vector<std::string> problems;
  auto read = abi_check::read_facts(in, problems);
  // The first problem alone goes into the message; the others are dropped with the vector.
  if (!problems.empty()) throw std::runtime_error(problems.front());
  return read;
}

// The last argument of compare, true, also asks for required facts that no row declares. That
// suits the full table; the wrong declarations further down are compared one at a time and pass
// false.
TEST(WebView2Abi, EveryDeclaredMethodMatchesTheFactsAndEveryRequiredOneIsDeclared) {
  const auto known = facts();
  ASSERT_GT(known.size(), 70u);  // the whole table was read
  EXPECT_THAT(abi_check::compare(declared_methods(), known, true), IsEmpty());
}

// Every method the header declares is in the table above: names are taken
// from the header's text, so a method added there without a row here fails.
TEST(WebView2Abi, TheTableListsEveryMethodTheHeaderDeclares) {
  std::ifstream in(std::filesystem::path(WEBVIEW2_ABI_HEADER), std::ios::binary);
  ASSERT_TRUE(in) << WEBVIEW2_ABI_HEADER;
  // Collects "Interface::Method" texts, the same form that `listed` gets from the table, so the
  // two can be compared directly.
  std::vector<std::string> found;
  std::string line, interface_name;
  const std::string method_mark = "STDMETHODCALLTYPE";
  // A long declaration is broken after the calling convention: its name then
  // starts the next line.
  bool name_on_next_line = false;
  // Takes the method name from `start` up to the opening bracket. For "virtual HRESULT
  // STDMETHODCALLTYPE Close() = 0;" `start` is just after the calling convention; the loop skips
  // the space and the name becomes "Close". The interface is the one whose struct line was read
  // last.
  const auto add = [&](const std::string& text, std::size_t start) {
    while (start < text.size() && text[start] == ' ') ++start;
    const std::string method = text.substr(start, text.find('(', start) - start);
    // rfind with position 0 tests for a prefix. Placeholders written out by hand would otherwise
    // count as methods without a row.
    if (method.rfind("slot_", 0) == 0) return;  // a placeholder
    found.push_back(interface_name + "::" + method);
  };
  while (std::getline(in, line)) {
    // This has to come before the other checks: a continuation line carries neither the calling
    // convention nor "virtual", so they would pass over it and the method would be lost.
    if (name_on_next_line) {
      name_on_next_line = false;
      add(line, 0);
      continue;
    }
    // The " : " picks out structs that derive from something. A forward declaration such as
    // "struct X;" lacks it and leaves the current interface name alone.
    if (line.rfind("struct ", 0) == 0 && line.find(" : ") != std::string::npos) {
      // 7 is the length of "struct ". In "struct ICoreWebView2Controller : IUnknown {" the next
      // space after position 7 is the one before the colon, which leaves
      // "ICoreWebView2Controller".
      interface_name = line.substr(7, line.find(' ', 7) - 7);
    }
    if (line.find("#define") != std::string::npos) continue;  // the placeholder macro
    const std::size_t mark = line.find(method_mark);
    if (mark == std::string::npos || line.find("virtual") == std::string::npos) continue;
    const std::size_t start = mark + method_mark.size();
    // Nothing but spaces after the calling convention means the declaration was wrapped, so the
    // name is taken from the next line instead.
    if (line.find_first_not_of(' ', start) == std::string::npos) {
      name_on_next_line = true;
    } else {
      add(line, start);
    }
  }
  std::vector<std::string> listed;
  for (const auto& d : declared_methods()) listed.push_back(d.interface_name + "::" + d.method);
  // Sorting both sides makes the order of header and table irrelevant, while duplicates still
  // count. A difference on either side fails: a method without a row as well as a row whose method
  // was not found in the header.
  std::sort(found.begin(), found.end());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(found, listed);
}

// The codes describe how a value travels: a letter for its sort and a number for its bytes, with
// "p" in front for a pointer. Under the x64 convention a struct of 1, 2, 4 or 8 bytes travels like
// an integer of that size, and a struct of another size by a pointer to a copy.
TEST(WebView2Abi, ArgumentCodesFollowTheX64Convention) {
  struct Small {
    char a, b, c, d;
  };
  struct Big {
    long long a, b;
  };
  // BOOL is a four-byte int and bool is one byte. The two codes must differ, or the comparison
  // could not tell a wrong bool from a right BOOL.
  EXPECT_EQ(abi_check::value_code<BOOL>(), "i4");
  EXPECT_EQ(abi_check::value_code<bool>(), "i1");
  EXPECT_EQ(abi_check::value_code<UINT64*>(), "pi8");
  // wchar_t has two bytes on Windows, hence "pi2"; a pointer to such a pointer becomes "pp"
  // whatever lies behind it.
  EXPECT_EQ(abi_check::value_code<LPCWSTR>(), "pi2");
  EXPECT_EQ(abi_check::value_code<LPWSTR*>(), "pp");
  EXPECT_EQ(abi_check::value_code<HWND>(), "po");
  // RECT holds four 32-bit LONGs, 16 bytes, so it goes by pointer and gets the same code as a
  // handle. Big has 16 bytes too, while the four chars of Small fit a register as "i4".
  EXPECT_EQ(abi_check::value_code<RECT>(), "po");
  EXPECT_EQ(abi_check::value_code<Small>(), "i4");
  EXPECT_EQ(abi_check::value_code<Big>(), "po");
  EXPECT_EQ(abi_check::value_code<double>(), "f8");
  // The token is an eight-byte struct, so by value it counts as "i8". A pointer to it is "po": the
  // pointer's code does not look inside the struct.
  EXPECT_EQ(abi_check::value_code<wv::EventRegistrationToken>(), "i8");
  EXPECT_EQ(abi_check::value_code<wv::EventRegistrationToken*>(), "po");
}

// ---- Deliberately wrong declarations of real rows ----

namespace wrong {

// clang-format off
#define SLOT(n) \
  virtual HRESULT STDMETHODCALLTYPE slot_##n() { return E_NOTIMPL; }

// ICoreWebView2Settings with the last byte of its IID off by one.
struct ICoreWebView2Settings : IUnknown {
  static constexpr GUID iid{0xe562e4f0, 0xd7fa, 0x43ac, {0x8d, 0x71, 0xc0, 0x51, 0x50, 0x49, 0x9f, 0x01}};
  // IUnknown fills slots 0 to 2, so an interface's own methods start at 3. The seven placeholders
  // take 3 to 9 and put the real method in its right slot 10, which leaves the IID as the one
  // thing wrong.
  SLOT(3) SLOT(4) SLOT(5) SLOT(6) SLOT(7) SLOT(8) SLOT(9)
  virtual HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL value) = 0;  // 10
};

// ICoreWebView2Controller with the placeholder of slot 5 forgotten.
struct ICoreWebView2Controller : IUnknown {
  // This IID agrees with the facts, so that the test sees the slot problem alone.
  static constexpr GUID iid{0x4d00c0d1, 0x9434, 0x4eb6, {0x80, 0x78, 0x86, 0x97, 0xa5, 0x60, 0x33, 0x4f}};
  SLOT(3)
  virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL isVisible) = 0;  // 4
  // With slot 3 filled and put_IsVisible in 4, this method lands in 5. A call through it would
  // reach whatever the runtime has in slot 5.
  virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;        // meant for 6
};

// ICoreWebView2NavigationCompletedEventArgs returning a C++ bool.
struct ICoreWebView2NavigationCompletedEventArgs : IUnknown {
  static constexpr GUID iid{0x30d68b7d, 0x20d9, 0x4752, {0xa9, 0xca, 0xec, 0x84, 0x48, 0xfb, 0xb5, 0xc1}};
  // The pointer itself has the right size; what it points to does not. A runtime that stores a
  // BOOL writes four bytes where the caller has set aside one.
  virtual HRESULT STDMETHODCALLTYPE get_IsSuccess(bool* isSuccess) = 0;  // 3
};

// ICoreWebView2Settings taking a bool.
struct ICoreWebView2SettingsBool : IUnknown {
  // The namespace already has an ICoreWebView2Settings, so this struct needs another name. The
  // test passes the real interface name as text, so that the facts are still found.
  static constexpr GUID iid{0xe562e4f0, 0xd7fa, 0x43ac, {0x8d, 0x71, 0xc0, 0x51, 0x50, 0x49, 0x9f, 0x00}};
  // Nine placeholders fill slots 3 to 11 and leave 12 for the method, so the argument's type is
  // the one difference.
  SLOT(3) SLOT(4) SLOT(5) SLOT(6) SLOT(7) SLOT(8) SLOT(9) SLOT(10) SLOT(11)
  virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(bool value) = 0;  // 12
};

#undef SLOT
// clang-format on

}  // namespace wrong

TEST(WebView2Abi, TheComparisonCatchesAWrongIidAMissingSlotAndBoolForBOOL) {
  const auto known = facts();
  // `name` labels a failure through SCOPED_TRACE; `problem` is the complete message expected from
  // compare.
  struct Case {
    const char* name;
    abi_check::Declared declared;
    std::string problem;
  };
  // The interface names inside `wrong` repeat the real ones, so DECLARED produces the texts under
  // which the facts are filed. In the expected messages the code before the brackets is the return
  // value, i4 for an HRESULT, and the codes inside are the arguments.
  const Case cases[] = {
      {"a wrong IID byte", DECLARED(wrong, ICoreWebView2Settings, put_IsStatusBarEnabled),
       "ICoreWebView2Settings::put_IsStatusBarEnabled: IID e562e4f0-d7fa-43ac-8d71-c05150499f01, "
       "the facts say "
       "e562e4f0-d7fa-43ac-8d71-c05150499f00"},
      {"a missing slot before a method", DECLARED(wrong, ICoreWebView2Controller, put_Bounds),
       "ICoreWebView2Controller::put_Bounds: slot 5, the facts say 6"},
      {"bool* in place of BOOL*",
       DECLARED(wrong, ICoreWebView2NavigationCompletedEventArgs, get_IsSuccess),
       "ICoreWebView2NavigationCompletedEventArgs::get_IsSuccess: passed as i4(pi1), the facts say "
       "i4(pi4)"},
      {"bool in place of BOOL",
       abi_check::declared<wrong::ICoreWebView2SettingsBool>(
           "ICoreWebView2Settings", "put_AreDevToolsEnabled", wrong::ICoreWebView2SettingsBool::iid,
           &wrong::ICoreWebView2SettingsBool::put_AreDevToolsEnabled),
       "ICoreWebView2Settings::put_AreDevToolsEnabled: passed as i4(i1), the facts say i4(i4)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // ElementsAre with a single text demands exactly one problem, so a side effect of the wrong
    // declaration fails as well. false keeps the required methods that this single row naturally
    // lacks out of the result.
    EXPECT_THAT(abi_check::compare({c.declared}, known, false), ElementsAre(c.problem));
  }
  // A required method left out of the declarations.
  auto all = declared_methods();
  // The filter goes by method name alone, which removes one row, since put_Bounds occurs once in
  // the table.
  std::erase_if(all, [](const abi_check::Declared& d) { return d.method == "put_Bounds"; });
  EXPECT_THAT(abi_check::compare(all, known, true),
              ElementsAre("ICoreWebView2Controller::put_Bounds: required, but not declared"));
}

}  // namespace
