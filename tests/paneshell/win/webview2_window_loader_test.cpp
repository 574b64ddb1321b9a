// Where the WebView2 backend finds a runtime: no runtime or an old one, the
// registry's channels per machine and per user in their order, and a
// relative runtime folder.
#include "webview2_window_fixture.hpp"

namespace webview2_window_test {
namespace {

TEST_F(WebView2WindowTest, NoRuntimeOrAnOldOneIsAClearError) {
  struct Case {
    const char* name;
    fs::path folder;
    std::vector<std::string> said;
  };
  const Case cases[] = {
      {"no runtime", {}, {"WebView2"}},
      {"a runtime older than the backend needs",
       old_runtime(),
       {"WebView2", WEBVIEW2_OLD_RUNTIME_VERSION}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install(road(), c.folder);
    try {
      auto kit = paneshell::toolkit::load_toolkit();
      auto window = kit->create_window(settings());
      kit->start(start_settings());
      ADD_FAILURE() << "started without a usable runtime";
    } catch (const std::exception& e) {
      for (const auto& part : c.said) EXPECT_THAT(e.what(), testing::HasSubstr(part));
    }
  }
  install(road(), test_runtime());
}

// The Evergreen channels' registry keys.
const wchar_t* const CHANNEL_KEYS[] = {
    L"Software\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-"
    L"00C3A9A7E4C5}",  // stable
    L"Software\\Microsoft\\EdgeUpdate\\ClientState\\{2CD8A007-E189-409D-A2C8-"
    L"9AF4EF3C72AA}",  // beta
    L"Software\\Microsoft\\EdgeUpdate\\ClientState\\{0D50BFEC-CD6A-4F9A-964C-"
    L"C7416E3ACB10}",  // dev
    L"Software\\Microsoft\\EdgeUpdate\\ClientState\\{65C35B14-6C1D-4122-AC46-"
    L"7148CC9D6497}",  // canary
};
enum Channel { stable, beta, dev, canary };

void register_runtime(HKEY root, Channel channel, const fs::path& folder) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(root, CHANNEL_KEYS[channel], 0, nullptr, 0, KEY_WRITE | KEY_WOW64_32KEY,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const std::wstring value = folder.wstring();
  RegSetValueExW(key, L"EBWebView", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
}

void unregister_runtimes() {
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    for (const wchar_t* path : CHANNEL_KEYS) {
      HKEY key = nullptr;
      if (RegOpenKeyExW(root, path, 0, KEY_SET_VALUE | KEY_WOW64_32KEY, &key) == ERROR_SUCCESS) {
        RegDeleteValueW(key, L"EBWebView");
        RegCloseKey(key);
      }
    }
  }
}

// Where the backend looks, in order: the failure names every place it tried.
TEST_F(WebView2WindowTest, TheLoaderLooksPerMachineBeforePerUserAndStableFirst) {
  if (road() != Road::registry) GTEST_SKIP() << "once is enough";
  struct Place {
    HKEY root;
    Channel channel;
    const char* name;  // a folder without a runtime
  };
  struct Case {
    const char* name;
    std::vector<Place> registered;
    bool prefer_preview;  // WEBVIEW2_RELEASE_CHANNEL_PREFERENCE=1
    std::vector<const char*> order;
  };
  const Case cases[] = {
      {"per machine before per user",
       {{HKEY_CURRENT_USER, stable, "user"}, {HKEY_LOCAL_MACHINE, stable, "machine"}},
       false,
       {"machine", "user"}},
      {"stable, beta, dev, canary",
       {{HKEY_CURRENT_USER, canary, "canary"},
        {HKEY_CURRENT_USER, dev, "dev"},
        {HKEY_CURRENT_USER, beta, "beta"},
        {HKEY_LOCAL_MACHINE, stable, "stable"}},
       false,
       {"stable", "beta", "dev", "canary"}},
      {"the preference reverses the channels",
       {{HKEY_CURRENT_USER, canary, "canary"},
        {HKEY_CURRENT_USER, beta, "beta"},
        {HKEY_CURRENT_USER, stable, "stable"}},
       true,
       {"canary", "beta", "stable"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install(Road::folder, {});  // no variable, no stable value
    unregister_runtimes();
    for (const auto& place : c.registered)
      register_runtime(place.root, place.channel, base_ / place.name);
    SetEnvironmentVariableW(L"WEBVIEW2_RELEASE_CHANNEL_PREFERENCE",
                            c.prefer_preview ? L"1" : nullptr);
    std::string message;
    try {
      auto kit = paneshell::toolkit::load_toolkit();
      auto window = kit->create_window(settings());
      kit->start(start_settings());
    } catch (const std::exception& e) {
      message = e.what();
    }
    std::size_t at = 0;
    for (const char* name : c.order) {
      const std::size_t found = message.find(narrow((base_ / name).wstring()), at);
      ASSERT_NE(found, std::string::npos) << name << " in the right place in: " << message;
      at = found;
    }
  }
  SetEnvironmentVariableW(L"WEBVIEW2_RELEASE_CHANNEL_PREFERENCE", nullptr);
  unregister_runtimes();

  // A usable runtime later in the order is found past a broken registration.
  register_runtime(HKEY_LOCAL_MACHINE, stable, base_ / "broken");
  register_runtime(HKEY_CURRENT_USER, stable, test_runtime());
  kit_ = paneshell::toolkit::load_toolkit();
  auto window = kit_->create_window(settings());
  run([&] { complete_first_load(); });
  unregister_runtimes();

  // A fixed-version folder named by the variable is that runtime or none: no
  // fall-through to the installed one.
  register_runtime(HKEY_CURRENT_USER, stable, test_runtime());
  install(Road::folder, base_ / "empty");
  try {
    auto kit = paneshell::toolkit::load_toolkit();
    auto other = kit->create_window(settings());
    kit->start(start_settings());
    ADD_FAILURE() << "the variable's empty folder was passed over";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), testing::HasSubstr(narrow((base_ / "empty").wstring())));
  }
  unregister_runtimes();
  install(road(), test_runtime());
}

// A relative WEBVIEW2_BROWSER_EXECUTABLE_FOLDER names a folder under the
// program's own, wherever the program was started from.
TEST_F(WebView2WindowTest, ARelativeRuntimeFolderIsTakenFromTheProgramsFolder) {
  if (road() != Road::folder) GTEST_SKIP() << "once is enough";
  const fs::path relative = test_runtime().lexically_relative(own_folder());
  ASSERT_TRUE(relative.is_relative()) << relative;
  install(Road::folder, relative);
  const fs::path started_in = fs::current_path();
  fs::current_path(base_);  // where the relative folder does not exist
  auto window = kit_->create_window(settings());
  EXPECT_NO_THROW(run([&] { complete_first_load(); }));
  fs::current_path(started_in);
  install(road(), test_runtime());
  ASSERT_FALSE(record()["environments"].empty());
  EXPECT_EQ(record()["environments"].back()["runtime_type"], 1);
}

}  // namespace
}  // namespace webview2_window_test
