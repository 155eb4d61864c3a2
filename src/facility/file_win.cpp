#include "facility/file.h"

#include <aclapi.h>

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "facility/win/system.h"
#include "facility/win/user.h"

namespace ostrin {

using win::UniqueHandle;

struct AppendFile::Native {
  UniqueHandle handle;
};

AppendFile::AppendFile(std::unique_ptr<Native> native, std::uint64_t size)
    : native_(std::move(native)), size_at_open_(size) {}
AppendFile::AppendFile(AppendFile&&) noexcept = default;
AppendFile& AppendFile::operator=(AppendFile&&) noexcept = default;
AppendFile::~AppendFile() = default;

namespace {

// ERROR_STOPPED_ON_SYMLINK, which mingw-w64's headers lack.
constexpr DWORD kStoppedOnSymlink = 681;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool is_missing(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// Writes all of `bytes` to `file`, however many calls it takes.
std::expected<void, std::string> write_all(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file, bytes.data(), chunk, &written, nullptr))
      return std::unexpected(win::last_error_text());
    bytes.remove_prefix(written);
  }
  return {};
}

// Reads `file` until its end.
std::expected<std::string, std::string> read_to_end(HANDLE file) {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file, buffer, sizeof buffer, &got, nullptr))
      return std::unexpected(win::last_error_text());
    if (got == 0) return bytes;
    bytes.append(buffer, got);
  }
}

// The attributes of the open `file`, or none with the error in GetLastError.
std::optional<DWORD> attributes_of(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file, &info)) return std::nullopt;
  return info.dwFileAttributes;
}

// Opens whatever stands at `path` itself (a file, a folder, a link) with `access`.
UniqueHandle open_itself(const std::filesystem::path& path, DWORD access) {
  return UniqueHandle(::CreateFileW(path.c_str(), access, kShareAll, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                    nullptr));
}

}  // namespace

std::expected<AppendFile, std::string> AppendFile::open(const std::filesystem::path& path) {
  // FILE_APPEND_DATA alone: every write lands at the end. Others may read, rename and delete
  // the file while it is open, so that a log can be read and rotated.
  UniqueHandle file(::CreateFileW(path.c_str(), FILE_APPEND_DATA, kShareAll, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::unexpected(win::last_error_text());
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file.get(), &size)) return std::unexpected(win::last_error_text());
  return AppendFile(std::make_unique<Native>(std::move(file)),
                    static_cast<std::uint64_t>(size.QuadPart));
}

std::expected<void, std::string> AppendFile::write(std::string_view bytes) {
  if (bytes.size() > MAXDWORD)
    return std::unexpected(fmt::format("{} bytes is more than one write takes", bytes.size()));
  DWORD written = 0;
  if (!::WriteFile(native_->handle.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                   nullptr))
    return std::unexpected(win::last_error_text());
  if (written != bytes.size())
    return std::unexpected(fmt::format("wrote {} of {} bytes", written, bytes.size()));
  return {};
}

std::expected<std::string, ReadError> read_whole_file(const std::filesystem::path& path,
                                                      Links links) {
  // With Links::Refuse a reparse point (symbolic link, junction) is opened itself and refused.
  const DWORD flags = links == Links::Refuse ? FILE_FLAG_OPEN_REPARSE_POINT : 0;
  UniqueHandle file(
      ::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr));
  if (!file) {
    const DWORD error = ::GetLastError();
    return std::unexpected(ReadError{is_missing(error), win::error_text(error)});
  }
  if (links == Links::Refuse) {
    const auto attributes = attributes_of(file.get());
    if (!attributes) return std::unexpected(ReadError{false, win::last_error_text()});
    if (*attributes & FILE_ATTRIBUTE_REPARSE_POINT)
      return std::unexpected(ReadError{false, win::error_text(kStoppedOnSymlink)});
  }
  auto bytes = read_to_end(file.get());
  if (!bytes) return std::unexpected(ReadError{false, bytes.error()});
  return std::move(*bytes);
}

namespace {

// `bytes` as the whole of `path`, on the disk before it returns when `synced`.
std::expected<void, std::string> write_file(const std::filesystem::path& path,
                                            std::string_view bytes, bool synced) {
  UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::unexpected(win::last_error_text());
  if (auto written = write_all(file.get(), bytes); !written) return written;
  if (synced && !::FlushFileBuffers(file.get())) return std::unexpected(win::last_error_text());
  return {};
}

}  // namespace

std::expected<void, std::string> remove_file(const std::filesystem::path& path) {
  // The file or link itself, a link rather than its target, also when read-only (as unlinking
  // does on Linux); never a folder.
  UniqueHandle item = open_itself(path, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES);
  if (!item) {
    if (is_missing(::GetLastError())) return {};
    return std::unexpected(win::last_error_text());
  }
  const auto attributes = attributes_of(item.get());
  if (!attributes) return std::unexpected(win::last_error_text());
  if ((*attributes & FILE_ATTRIBUTE_DIRECTORY) && !(*attributes & FILE_ATTRIBUTE_REPARSE_POINT))
    return std::unexpected(win::error_text(ERROR_ACCESS_DENIED));  // what DeleteFileW says
  FILE_BASIC_INFO basic{};
  basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  FILE_DISPOSITION_INFO disposition{TRUE};
  if (!::SetFileInformationByHandle(item.get(), FileBasicInfo, &basic, sizeof basic) ||
      !::SetFileInformationByHandle(item.get(), FileDispositionInfo, &disposition,
                                    sizeof disposition))
    return std::unexpected(win::last_error_text());
  return {};  // gone once the handle closes
}

std::expected<void, std::string> write_whole_file(const std::filesystem::path& path,
                                                  std::string_view bytes) {
  return write_file(path, bytes, false);
}

std::expected<void, std::string> write_new_file(const std::filesystem::path& path,
                                                std::string_view bytes, unsigned mode) {
  // Windows has no permission bits; of `mode` only the owner's write bit maps: without it the
  // file is read-only. Who may open it comes from the folder's inherited access list.
  const DWORD attributes = (mode & 0200) != 0 ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  // CREATE_NEW fails on anything already there, a link included; it is removed itself, once.
  const auto create = [&] {
    return UniqueHandle(
        ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, attributes, nullptr));
  };
  UniqueHandle file = create();
  if (!file &&
      (::GetLastError() == ERROR_FILE_EXISTS || ::GetLastError() == ERROR_ALREADY_EXISTS)) {
    if (auto removed = remove_file(path); !removed) return removed;
    file = create();
  }
  if (!file) return std::unexpected(win::last_error_text());
  return write_all(file.get(), bytes);
}

bool is_file(const std::filesystem::path& path) {
  // Opened through links, with no access to the content: a folder needs backup semantics.
  UniqueHandle item(::CreateFileW(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!item || ::GetFileType(item.get()) != FILE_TYPE_DISK) return false;
  const auto attributes = attributes_of(item.get());
  return attributes && (*attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool path_exists(const std::filesystem::path& path, Links links) {
  if (links == Links::Refuse) return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
  UniqueHandle item(::CreateFileW(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return static_cast<bool>(item);
}

std::expected<void, std::string> replace_file(const std::filesystem::path& target,
                                              const std::filesystem::path& temporary,
                                              std::string_view bytes) {
  // On the disk before the rename: after a power loss the target is never an empty file.
  if (auto written = write_file(temporary, bytes, true); !written) return written;
  // One rename, replacing the target: the target is the old file or the new one at every
  // moment. ReplaceFileW is not: it takes several steps, and a process killed inside it was
  // seen (under Wine) to leave no target at all.
  if (auto renamed = rename_file(temporary, target); !renamed) return renamed;
  return sync_folder(target.parent_path());
}

std::expected<void, std::string> sync_folder(const std::filesystem::path&, Links) {
  // Windows flushes a folder's entries only through a handle opened for writing to the
  // volume, which takes administrator rights. The renames here are MOVEFILE_WRITE_THROUGH,
  // which returns once the rename is on the disk: nothing is left to do.
  return {};
}

std::expected<void, std::string> rename_file(const std::filesystem::path& from,
                                             const std::filesystem::path& to) {
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return std::unexpected(win::last_error_text());
  return {};
}

std::expected<void, std::string> make_folders(const std::filesystem::path& folder) {
  // The missing folders from the outermost in.
  std::vector<std::filesystem::path> missing;
  for (auto at = folder; !at.empty() && ::GetFileAttributesW(at.c_str()) == INVALID_FILE_ATTRIBUTES;
       at = at.parent_path()) {
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    if (!::CreateDirectoryW(it->c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
      return std::unexpected(win::last_error_text());
  const DWORD attributes = ::GetFileAttributesW(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return std::unexpected(win::last_error_text());
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    return std::unexpected(win::error_text(ERROR_DIRECTORY));
  return {};
}

namespace {

// Whether `owner` is the user's SID or the token's default owner for what it creates (the
// Administrators group for an elevated administrator).
std::expected<bool, std::string> is_own(PSID owner) {
  auto user = win::token_information(TokenUser);
  if (!user) return std::unexpected(user.error());
  auto creator = win::token_information(TokenOwner);
  if (!creator) return std::unexpected(creator.error());
  return ::EqualSid(owner, reinterpret_cast<TOKEN_USER*>(user->data())->User.Sid) ||
         ::EqualSid(owner, reinterpret_cast<TOKEN_OWNER*>(creator->data())->Owner);
}

}  // namespace

std::expected<void, FolderRefusal> make_private_folder(const std::filesystem::path& folder) {
  using Kind = FolderRefusal::Kind;
  const auto refused = [](Kind kind, std::string text = {}, std::uint32_t owner = 0) {
    return std::unexpected(FolderRefusal{kind, std::move(text), owner, 0});
  };
  if (folder.has_parent_path())
    if (auto made = make_folders(folder.parent_path()); !made)
      return refused(Kind::System, made.error());
  // Created with the access list it inherits: under the user's profile (where the folders of
  // user_folders() are) that admits the user, SYSTEM and Administrators only. The list itself
  // is not checked, so a folder elsewhere is only as private as its parent makes it; the owner
  // is, and a link in its place.
  if (!::CreateDirectoryW(folder.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
    return refused(Kind::System, win::last_error_text());
  UniqueHandle item = open_itself(folder, READ_CONTROL | FILE_READ_ATTRIBUTES);
  if (!item) return refused(Kind::System, win::last_error_text());
  const auto attributes = attributes_of(item.get());
  if (!attributes) return refused(Kind::System, win::last_error_text());
  if (*attributes & FILE_ATTRIBUTE_REPARSE_POINT) return refused(Kind::Link);
  if ((*attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    return refused(Kind::System, win::error_text(ERROR_DIRECTORY));
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD got = ::GetSecurityInfo(item.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                      &owner, nullptr, nullptr, nullptr, &descriptor);
  if (got != ERROR_SUCCESS) return refused(Kind::System, win::error_text(got));
  const auto own = is_own(owner);
  const std::uint32_t owner_id = win::relative_id(owner);
  ::LocalFree(descriptor);
  if (!own) return refused(Kind::System, own.error());
  if (!*own) return refused(Kind::Owner, {}, owner_id);
  return {};
}

}  // namespace ostrin
