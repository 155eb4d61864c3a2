// The install runner's command on Windows: the release's install.ps1 fetched from the
// distribution fixture and run with Windows PowerShell from a test SystemRoot, which holds the
// tests' stand-in (stand_in_powershell.cpp) as System32\WindowsPowerShell\v1.0\powershell.exe.
// The stand-in records what it was given. The runner's outcomes, rows, limits and refusals are
// install_test's, which runs here too.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "build_config.h"
#include "facility/file.h"
#include "facility/minisign.h"
#include "facility/process.h"
#include "facility/runtime.h"
#include "facility/win/system.h"
#include "install.h"
#include "support/dist.h"
#include "support/recorded_page.h"
#include "support/support.h"
#include "windows/dist_fixture.h"

namespace ostrin {

void PrintTo(const InstallOutcome& outcome, std::ostream* out) {
  *out << outcome.diagnostic();
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ElementsAre;

class InstallWin : public testing::Test {
 protected:
  InstallWin() {
    splash_.attach(page_);
    // The stand-in is built beside this program.
    const fs::path stand_in = own_folder().value() / L"stand_in_powershell.exe";
    const fs::path powershell = powershell_path();
    fs::create_directories(powershell.parent_path());
    fs::copy_file(stand_in, powershell);
    // A PowerShell first on PATH that must never run.
    fs::copy_file(stand_in, own_folder_.path() / L"powershell.exe");
  }
  void TearDown() override {
    rt_.block_on(sup_->shutdown(5s));
    std::error_code ignored;
    fs::remove_all(server_.root() / dist_, ignored);
  }

  fs::path powershell_path() const {
    return system_root_.path() / L"System32" / L"WindowsPowerShell" / L"v1.0" / L"powershell.exe";
  }

  // Publishes `script` as {version}/install.ps1 under a folder of this test's own and runs it.
  InstallOutcome install(const std::string& script) {
    const fs::path release = server_.root() / dist_ / "1.9.3";
    fs::create_directories(release);
    test::write_text(release / "install.ps1", script);
    EnvChanges env;
    env.set("OSTRIN_STAND_IN_RECORD", win::utf8(record_file()));
    env.set("PATH", "C:\\windows\\system32");
    InstallContext context{client_, base(), scratch_.path(),   *sup_,
                           splash_, env,    own_folder_.path()};
    return rt_.block_on(run_install(
        InstallJob{Version::parse("1.9.3").value(), minisign::sha256_hex(script), "wheel-digest"},
        std::move(context)));
  }
  std::expected<boost::urls::url, std::string> base() const {
    return boost::urls::url(boost::urls::parse_absolute_uri(server_.url(dist_ + "/")).value());
  }
  fs::path record_file() const { return scratch_.path() / L"stand-in.json"; }
  std::optional<nlohmann::json> record() const {
    const auto text = read_whole_file(record_file());
    if (!text) return std::nullopt;
    return nlohmann::json::parse(*text);
  }

  test::Server server_{"trusted"};
  const std::string dist_ = fmt::format("install-{}", ::GetCurrentProcessId());
  test::TempDir system_root_, own_folder_, scratch_;
  const test::ScopedEnv system_root_variable_{"SystemRoot", win::utf8(system_root_.path())};
  Runtime rt_;
  std::shared_ptr<Supervisor> sup_ = Supervisor::create(rt_);
  HttpClient client_ = make_dist_client(build::kVersion).value();
  std::shared_ptr<test::RecordedPage> page_ = std::make_shared<test::RecordedPage>();
  Splash splash_{rt_};
};

TEST_F(InstallWin, RunsTheScriptWithWindowsPowerShellFromTheSystemFolder) {
  const std::string script =
      "Write-Output '  \xe2\x9c\x93 \xe4\xb8\x8b\xe8\xbd\xbd  1.9.3'\r\nexit 0\r\n";
  EXPECT_EQ(install(script), InstallOutcome{});
  const auto seen = record();
  ASSERT_TRUE(seen.has_value()) << "the stand-in did not run";
  const fs::path written = scratch_.path() / L"install-1.9.3.ps1";
  EXPECT_EQ((*seen)["program"], win::utf8(powershell_path()));
  EXPECT_THAT((*seen)["arguments"],
              ElementsAre("-NoProfile", "-NonInteractive", "-Command",
                          "& ([ScriptBlock]::Create([IO.File]::ReadAllText($env:CIRRIX_INSTALL_"
                          "SCRIPT, [Text.Encoding]::UTF8))); exit 1"));
  EXPECT_EQ((*seen)["folder"], win::utf8(scratch_.path()));
  EXPECT_EQ((*seen)["script"], script);
  EXPECT_EQ((*seen)["env"]["CIRRIX_INSTALL_SCRIPT"], win::utf8(written));
  EXPECT_EQ((*seen)["env"]["CIRRIX_NO_SETUP"], "1");
  EXPECT_EQ((*seen)["env"]["CIRRIX_WHEEL_SHA256"], "wheel-digest");
  EXPECT_EQ((*seen)["env"]["PATH"], win::utf8(own_folder_.path()) + ";C:\\windows\\system32");
  EXPECT_FALSE(path_exists(written)) << "the script was left behind";
  // The progress line, ended by CR LF as PowerShell writes it, is a row.
  EXPECT_TRUE(page_->wait_for_last(
      R"({"kind":"row","row":{"mark":"✓","label":"下载","note":"1.9.3"}})", 5s))
      << page_->events().back();
}

TEST_F(InstallWin, NoPowerShellUnderSystemRootRunsNothing) {
  fs::remove(powershell_path());
  const auto missing = install("exit 0");
  EXPECT_EQ(missing.kind, InstallOutcome::Kind::Failed);
  EXPECT_THAT(missing.text, testing::StartsWith("安装脚本起不来："));
  EXPECT_FALSE(record().has_value()) << "the PowerShell on PATH ran";
}

}  // namespace
}  // namespace ostrin
