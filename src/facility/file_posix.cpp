/*
 * Carries out the file operations with POSIX calls on paths and descriptors, turning errno into
 * text where a call fails. Whole files are written by write_file, or by write_new_file's exclusive
 * create, and replace_file chains write_file, rename_file and sync_folder in that order.
 * make_private_folder builds on make_folders, then judges the result through its descriptor. The
 * functions share no state; an AppendFile alone keeps a descriptor between calls.
 */
#include "facility/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "facility/fd.h"

namespace ostrin {

struct AppendFile::Native {
  UniqueFd fd;
};

AppendFile::AppendFile(std::unique_ptr<Native> native, std::uint64_t size)
    : native_(std::move(native)), size_at_open_(size) {}
// Defaulted here, where Native is complete, since unique_ptr needs that to delete it. A moved-from
// AppendFile holds no Native, so it must not be written to.
AppendFile::AppendFile(AppendFile&&) noexcept = default;
AppendFile& AppendFile::operator=(AppendFile&&) noexcept = default;
AppendFile::~AppendFile() = default;

std::expected<AppendFile, std::string> AppendFile::open(const std::filesystem::path& path) {
  // O_APPEND puts each write at the file's current end, also when another process has added to it.
  // 0644, less the umask, applies only to a file created here.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) return std::unexpected(errno_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_text(errno));
  return AppendFile(std::make_unique<Native>(std::move(fd)),
                    static_cast<std::uint64_t>(st.st_size));
}

std::expected<void, std::string> AppendFile::write(std::string_view bytes) {
  const ssize_t n = ::write(native_->fd.get(), bytes.data(), bytes.size());
  if (n < 0) return std::unexpected(errno_text(errno));
  // The part already written stays in the file: after 40 of 100 bytes, writing the same text again
  // would repeat those 40.
  if (static_cast<std::size_t>(n) != bytes.size())
    return std::unexpected(fmt::format("wrote {} of {} bytes", n, bytes.size()));
  return {};
}

std::expected<std::string, ReadError> read_whole_file(const std::filesystem::path& path,
                                                      Links links) {
  const int no_follow = links == Links::Refuse ? O_NOFOLLOW : 0;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | no_follow));
  // A missing parent folder or a dangling link gives ENOENT too and so counts as missing; a link
  // refused by O_NOFOLLOW does not.
  if (!fd) return std::unexpected(ReadError{errno == ENOENT, errno_text(errno)});
  auto bytes = read_to_end(fd.get());
  if (!bytes) return std::unexpected(ReadError{false, bytes.error()});
  return std::move(*bytes);
}

namespace {

// `bytes` as the whole of `path`, on the disk before it returns when `synced`.
std::expected<void, std::string> write_file(const std::filesystem::path& path,
                                            std::string_view bytes, bool synced) {
  // O_TRUNC empties an existing file before the first byte is written, so a later failure leaves
  // it short. replace_file therefore aims this at the temporary.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return std::unexpected(errno_text(errno));
  if (auto written = write_all(fd.get(), bytes); !written) return written;
  if (synced && ::fsync(fd.get()) != 0) return std::unexpected(errno_text(errno));
  return {};
}

}  // namespace

std::expected<void, std::string> write_whole_file(const std::filesystem::path& path,
                                                  std::string_view bytes) {
  return write_file(path, bytes, false);
}

std::expected<void, std::string> write_new_file(const std::filesystem::path& path,
                                                std::string_view bytes, unsigned mode) {
  // O_EXCL fails on anything already there, a link included, and unlink removes a link
  // rather than what it points to.
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd fd(::open(path.c_str(), flags, mode));
  if (!fd && errno == EEXIST) {
    // ENOENT means it vanished in between, which serves as well. The second open keeps O_EXCL, so
    // anything that reappears is an error and not a loop.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno_text(errno));
    fd = UniqueFd(::open(path.c_str(), flags, mode));
  }
  if (!fd) return std::unexpected(errno_text(errno));
  return write_all(fd.get(), bytes);
}

std::expected<void, std::string> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno_text(errno));
  return {};
}

bool is_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool path_exists(const std::filesystem::path& path, Links links) {
  struct stat st {};
  // For a link whose target is missing, stat fails and lstat succeeds: false with Follow, true
  // with Refuse.
  return (links == Links::Refuse ? ::lstat(path.c_str(), &st) : ::stat(path.c_str(), &st)) == 0;
}

std::expected<void, std::string> replace_file(const std::filesystem::path& target,
                                              const std::filesystem::path& temporary,
                                              std::string_view bytes) {
  // On the disk before the rename: after a power loss the target is never an empty file.
  if (auto written = write_file(temporary, bytes, true); !written) return written;
  // rename works only within one file system, so `temporary` must be on the target's. Once it
  // succeeds the target has the new content, even when the sync below fails.
  if (auto renamed = rename_file(temporary, target); !renamed) return renamed;
  // The rename itself is durable once the folder's entries are.
  return sync_folder(target.parent_path());
}

std::expected<void, std::string> sync_folder(const std::filesystem::path& folder, Links links) {
  return sync_folder_at(AT_FDCWD, folder, links);
}

std::expected<void, std::string> sync_folder_at(int root, const std::filesystem::path& path,
                                                Links links) {
  // A bare target such as "a.txt" has the parent path "", which openat would reject; "." is `root`
  // itself.
  const std::filesystem::path folder = path.empty() ? "." : path;
  const int no_follow = links == Links::Refuse ? O_NOFOLLOW : 0;
  UniqueFd fd(::openat(root, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | no_follow));
  // EINVAL: a file system that has no way to sync a folder.
  if (!fd || (::fsync(fd.get()) != 0 && errno != EINVAL))
    return std::unexpected(fmt::format("{}: {}", folder.string(), errno_text(errno)));
  return {};
}

std::expected<void, std::string> rename_file(const std::filesystem::path& from,
                                             const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(errno_text(errno));
  return {};
}

std::expected<void, std::string> make_folders(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(errno_text(ec.value()));
  return {};
}

std::expected<void, FolderRefusal> make_private_folder(const std::filesystem::path& folder) {
  using Kind = FolderRefusal::Kind;
  const auto refused = [](Kind kind, std::string text = {}, std::uint32_t owner = 0,
                          std::uint32_t mode = 0) {
    return std::unexpected(FolderRefusal{kind, std::move(text), owner, mode});
  };
  if (folder.has_parent_path())
    if (auto made = make_folders(folder.parent_path()); !made)
      return refused(Kind::System, made.error());
  // EEXIST says only that something stands there, perhaps a file or another user's folder, so the
  // checks below decide.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return refused(Kind::System, errno_text(errno));
  // Checked through a descriptor of what is there now, never through a link.
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    // Saved, as lstat may overwrite errno. The open can fail with the same error for a link as for
    // a plain file, so lstat tells them apart.
    const int error = errno;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return refused(Kind::Link);
    return refused(Kind::System, errno_text(error));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return refused(Kind::System, errno_text(errno));
  if (st.st_uid != ::geteuid()) return refused(Kind::Owner, {}, st.st_uid);
  // 040750 shares 0050 with the mask 0077 and is refused with mode 0750; 0700 passes.
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    return refused(Kind::Access, {}, 0, st.st_mode & 0777);
  return {};
}

}  // namespace ostrin
