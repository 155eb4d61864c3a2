// The install layout on Windows. `current`, `previous` and `trial` are files holding a version's
// folder name, each replaced whole by replace_file (a flushed sibling, then a write-through
// rename over it); the launcher that the Start menu starts reads `current`. The release's
// installer lays versions out; here the running shell only moves the pointers. File names
// compare without case, as Windows compares them.
#include "facility/self_install.h"

#include <aclapi.h>

#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "facility/file.h"
#include "facility/win/system.h"

namespace ostrin {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCurrent = "current";
constexpr std::string_view kPrevious = "previous";
constexpr std::string_view kTrial = "trial";
constexpr std::string_view kGivenUp = "given-up";
constexpr std::string_view kVersions = "versions";
constexpr std::string_view kExecutable = "ostrin.exe";  // in each version's folder

bool same_name(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

bool same_name(std::string_view a, std::string_view b) {
  return same_name(win::widen(a), win::widen(b));
}

// The folder name that the pointer `name` in `root` holds; none when it is missing or
// unreadable, or holds what cannot name a version's folder ("", "..\x", a line end).
std::optional<std::string> pointed_version(const fs::path& root, std::string_view name) {
  auto read = read_whole_file(root / name, Links::Refuse);
  if (!read || !is_folder_name(*read)) return std::nullopt;
  return std::move(*read);
}

bool names(const std::optional<std::string>& pointed, std::string_view version) {
  return pointed && same_name(*pointed, version);
}

// Points `name` in `root` at `version`.
std::expected<void, std::string> point(const fs::path& root, std::string_view name,
                                       std::string_view version) {
  auto written = replace_file(root / name, root / fmt::format(".{}-new", name), version);
  if (!written)
    return std::unexpected(fmt::format("{}: {}", win::utf8(root / name), written.error()));
  return {};
}

struct LocalFreeDeleter {
  void operator()(void* memory) const { ::LocalFree(memory); }
};

// Whether this user may create files and folders in `folder`: the process's token checked
// against the folder's access list, as the system checks it when a file is created there.
std::expected<void, std::string> check_writable(const fs::path& folder) {
  const auto failed = [&](DWORD code) {
    return std::unexpected(fmt::format("{}: {}", win::utf8(folder), win::error_text(code)));
  };
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD got = ::GetNamedSecurityInfoW(
      folder.c_str(), SE_FILE_OBJECT,
      OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
      nullptr, nullptr, nullptr, &descriptor);
  if (got != ERROR_SUCCESS) return failed(got);
  const std::unique_ptr<void, LocalFreeDeleter> owned(descriptor);
  HANDLE process_token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &process_token))
    return failed(::GetLastError());
  const win::UniqueHandle process_owned(process_token);
  HANDLE token = nullptr;  // AccessCheck takes an impersonation token
  if (!::DuplicateToken(process_token, SecurityImpersonation, &token))
    return failed(::GetLastError());
  const win::UniqueHandle token_owned(token);
  GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                          FILE_ALL_ACCESS};
  PRIVILEGE_SET privileges{};
  DWORD privileges_size = sizeof privileges;
  DWORD granted = 0;
  BOOL allowed = FALSE;
  if (!::AccessCheck(descriptor, token, FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_TRAVERSE,
                     &mapping, &privileges, &privileges_size, &granted, &allowed))
    return failed(::GetLastError());
  if (!allowed) return failed(ERROR_ACCESS_DENIED);
  return {};
}

}  // namespace

std::expected<InstallRoot, NoInstallRoot> InstallRoot::find(const fs::path& executable) {
  const fs::path folder = executable.parent_path();
  const fs::path versions = folder.parent_path();
  const fs::path root = versions.parent_path();
  const std::string running = win::utf8(folder.filename());
  const auto names_running = [&](std::string_view pointer) {
    return names(pointed_version(root, pointer), running);
  };
  if (!same_name(executable.filename().wstring(), win::widen(kExecutable)) ||
      !same_name(versions.filename().wstring(), win::widen(kVersions)) ||
      (!names_running(kCurrent) && !names_running(kTrial)))
    return std::unexpected(NoInstallRoot{
        NoInstallRoot::Kind::OtherLayout,
        fmt::format("{} is not {} in a folder of versions that {} names: its files are not ours "
                    "to replace",
                    win::utf8(executable), kExecutable, win::utf8(root / kCurrent))});
  for (const fs::path& writable : {root, versions})
    if (auto checked = check_writable(writable); !checked)
      return std::unexpected(NoInstallRoot{NoInstallRoot::Kind::NoAccess, checked.error()});
  return InstallRoot(root, running, win::utf8(executable.filename()));
}

// On Windows the package is the release's installer: it lays the new version out and moves the
// pointers itself, with the shell ended. This build does not make that installer yet, so there
// is nothing to start, and nothing here is touched.
std::expected<fs::path, std::string> InstallRoot::install(std::string_view, std::string_view,
                                                          std::span<const std::string>) const {
  return std::unexpected(
      "installing an update on Windows needs the release's installer, which this build does not "
      "make yet");
}

std::expected<std::optional<std::string>, std::string> InstallRoot::settle() const {
  const auto trial = pointed_version(root_, kTrial);
  if (!trial || same_name(*trial, running_) || !names(pointed_version(root_, kCurrent), running_))
    return std::nullopt;
  // Recorded before the trial goes: a kill in between records it again at the next start.
  if (auto written = point(root_, kGivenUp, *trial); !written)
    return std::unexpected(written.error());
  if (auto removed = remove_file(root_ / kTrial); !removed)
    return std::unexpected(fmt::format("{}: {}", win::utf8(root_ / kTrial), removed.error()));
  if (!names(pointed_version(root_, kPrevious), *trial)) {
    // The trial's process may still be ending, and Windows keeps a running executable's file:
    // what cannot go now goes with the other old versions at the next install.
    std::error_code ec;
    fs::remove_all(root_ / kVersions / *trial, ec);
  }
  return trial;
}

std::expected<bool, std::string> InstallRoot::confirm() const {
  if (!on_trial()) return false;
  if (const auto gone = given_up(); gone && same_name(*gone, running_)) return false;
  // `previous` first: until `current` changes, it names what `current` still names.
  const auto current = pointed_version(root_, kCurrent);
  if (current && !same_name(*current, running_))
    if (auto written = point(root_, kPrevious, *current); !written)
      return std::unexpected(written.error());
  if (auto renamed = rename_file(root_ / kTrial, root_ / kCurrent); !renamed)
    return std::unexpected(fmt::format("{}: {}", win::utf8(root_ / kCurrent), renamed.error()));
  if (auto removed = remove_file(root_ / kGivenUp); !removed)
    return std::unexpected(fmt::format("{}: {}", win::utf8(root_ / kGivenUp), removed.error()));
  return true;
}

bool InstallRoot::on_trial() const {
  return names(pointed_version(root_, kTrial), running_);
}

std::expected<std::optional<fs::path>, std::string> InstallRoot::give_up() const {
  if (!on_trial()) return std::nullopt;
  if (auto written = point(root_, kGivenUp, running_); !written)
    return std::unexpected(written.error());
  const auto current = pointed_version(root_, kCurrent);
  if (!current)
    return std::unexpected(fmt::format("{} names no version", win::utf8(root_ / kCurrent)));
  return root_ / kVersions / *current / executable_name_;
}

std::optional<std::string> InstallRoot::given_up() const {
  auto read = read_whole_file(root_ / kGivenUp, Links::Refuse);
  if (!read) return std::nullopt;
  return std::move(*read);
}

}  // namespace ostrin
