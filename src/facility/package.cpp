/*
 * Unpacks a tar archive held in memory into a folder, in two passes over the same bytes. The first
 * pass reads every entry to its end, applies the path, type and size checks and builds a plan of
 * the folders and files, writing nothing. Only when it succeeds is the target folder opened; the
 * second pass then makes the planned folders, reads the archive again for the file contents and
 * syncs the folders last. Everything is created relative to that one folder descriptor. An error
 * while writing is returned without removing what was already written.
 */
#include "facility/package.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <map>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "facility/fd.h"
#include "facility/file.h"

namespace ostrin::package {
namespace {

// Frees the reader on every way out of a function; unique_ptr does not call it for a null pointer.
struct ArchiveDeleter {
  void operator()(archive* a) const noexcept { archive_read_free(a); }
};
using Archive = std::unique_ptr<archive, ArchiveDeleter>;

// The one place a libarchive failure becomes text.
std::string archive_text(archive* a) {
  // The text belongs to the reader, so it is copied into a string before the reader is freed. It
  // is null when libarchive recorded no error.
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "the archive cannot be read";
}

// A reader over the bytes: tar only, with the filters libarchive decodes itself (no external
// program is ever started for a filter).
std::expected<Archive, std::string> open_archive(std::string_view bytes) {
  Archive a(archive_read_new());
  if (!a) return std::unexpected("libarchive could not make a reader");
  if (archive_read_support_format_tar(a.get()) != ARCHIVE_OK ||
      archive_read_support_filter_none(a.get()) != ARCHIVE_OK ||
      archive_read_support_filter_gzip(a.get()) != ARCHIVE_OK ||
      archive_read_support_filter_xz(a.get()) != ARCHIVE_OK)
    return std::unexpected(archive_text(a.get()));
  // libarchive reads the memory in place, so `bytes` must outlive the returned reader.
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return std::unexpected(fmt::format("not a package: {}", archive_text(a.get())));
  return a;
}

enum class Type { Folder, File };

// The entry's path as components below the folder: "." and empty parts dropped, an absolute
// path or a ".." refused. An empty result is the folder itself.
std::expected<std::string, std::string> relative_path(const char* name) {
  if (name == nullptr) return std::unexpected("an entry has no readable name");
  const std::string_view path = name;
  if (path.starts_with('/')) return std::unexpected(fmt::format("{}: an absolute path", path));
  std::string out;
  std::size_t start = 0;
  // "./a//b/" yields the parts ".", "a", "", "b" and "" and becomes "a/b". The last round may
  // start at the very end of the path, where the part is empty.
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    // Refused wherever it stands, even in "a/../b", which would stay inside the folder.
    if (part == "..") return std::unexpected(fmt::format("{}: leaves the folder", path));
    if (!part.empty() && part != ".")
      out += out.empty() ? std::string(part) : "/" + std::string(part);
    start = end + 1;
  }
  return out;
}

std::expected<Type, std::string> entry_type(archive_entry* entry, std::string_view path) {
  // Links are asked for before the type, since a hard link can carry the type of a regular file.
  if (archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr)
    return std::unexpected(fmt::format("{}: a link", path));
  switch (archive_entry_filetype(entry)) {
    case AE_IFREG:
      return Type::File;
    case AE_IFDIR:
      return Type::Folder;
    case AE_IFLNK:
      return std::unexpected(fmt::format("{}: a link", path));
    case AE_IFCHR:
    case AE_IFBLK:
      return std::unexpected(fmt::format("{}: a device", path));
    default:
      return std::unexpected(fmt::format("{}: neither a file nor a folder", path));
  }
}

// Every path of the archive with its type, implied parent folders included.
using Plan = std::map<std::string, Type>;

// For "a/b/c" this enters "a" and "a/b" as folders, then the path itself. emplace leaves an
// existing entry as it is, so a parent already planned as a file shows up here as a conflict.
std::expected<void, std::string> add_to_plan(Plan& plan, const std::string& path, Type type) {
  for (std::size_t slash = path.find('/'); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    auto [it, added] = plan.emplace(path.substr(0, slash), Type::Folder);
    if (it->second != Type::Folder) return std::unexpected(fmt::format("{}: below a file", path));
  }
  auto [it, added] = plan.emplace(path, type);
  // A folder may come twice, or after entries below it; a file may not share its path with
  // anything.
  if (!added && (type == Type::File || it->second == Type::File))
    return std::unexpected(fmt::format("{}: given twice", path));
  return {};
}

// Reads the whole archive without writing: its plan, or why it is refused.
std::expected<Plan, std::string> read_plan(std::string_view bytes, const Limits& limits) {
  auto a = open_archive(bytes);
  if (!a) return std::unexpected(a.error());
  Plan plan;
  std::size_t entries = 0;
  std::uint64_t total = 0;
  archive_entry* entry = nullptr;
  std::array<char, 65536> buffer{};
  for (;;) {
    const int rc = archive_read_next_header(a->get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    // A mere warning from libarchive refuses the archive too.
    if (rc != ARCHIVE_OK)
      return std::unexpected(fmt::format("not a package: {}", archive_text(a->get())));
    if (++entries > limits.max_entries)
      return std::unexpected(fmt::format("more than {} entries", limits.max_entries));
    const char* name = archive_entry_pathname(entry);
    auto path = relative_path(name);
    if (!path) return std::unexpected(path.error());
    auto type = entry_type(entry, name);
    if (!type) return std::unexpected(type.error());
    // An entry such as "./" names the target folder itself, which exists already and stays out of
    // the plan.
    if (path->empty()) {
      if (*type == Type::File)
        return std::unexpected(fmt::format("{}: a file without a name", name));
      continue;
    }
    if (auto added = add_to_plan(plan, *path, *type); !added) return std::unexpected(added.error());
    // The size the header states refuses a large entry before a byte of it is read; the
    // bytes counted hold where the header states none (or a sparse one fills its holes).
    const auto too_big = [&] {
      return std::unexpected(fmt::format("{}: more than {} bytes", name, limits.max_entry_bytes));
    };
    // The test for a positive size comes before the cast, which would turn a negative one into a
    // huge number.
    if (archive_entry_size_is_set(entry) != 0 && archive_entry_size(entry) > 0 &&
        static_cast<std::uint64_t>(archive_entry_size(entry)) > limits.max_entry_bytes)
      return too_big();
    std::uint64_t size = 0;
    for (;;) {
      // Reading the data to its end also finds damaged contents before anything is written.
      const la_ssize_t n = archive_read_data(a->get(), buffer.data(), buffer.size());
      if (n < 0) return std::unexpected(fmt::format("{}: {}", name, archive_text(a->get())));
      if (n == 0) break;
      size += static_cast<std::uint64_t>(n);
      total += static_cast<std::uint64_t>(n);
      if (size > limits.max_entry_bytes) return too_big();
      if (total > limits.max_bytes)
        return std::unexpected(fmt::format("more than {} bytes unpacked", limits.max_bytes));
    }
  }
  return plan;
}

std::expected<void, std::string> write_entry(archive* a, archive_entry* entry, int root,
                                             const std::string& path) {
  // One execute bit of the three is enough: 0700 becomes 0755, 0600 becomes 0644. Special bits
  // such as set-user-ID are dropped.
  const unsigned mode = (archive_entry_perm(entry) & 0111) != 0 ? 0755 : 0644;
  // The folder was empty and holds no link, and O_EXCL and O_NOFOLLOW refuse anything there.
  UniqueFd fd(
      ::openat(root, path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return std::unexpected(fmt::format("{}: {}", path, errno_text(errno)));
  std::array<char, 65536> buffer{};
  for (;;) {
    const la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(fmt::format("{}: {}", path, archive_text(a)));
    if (n == 0) break;
    if (auto written =
            write_all(fd.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        !written)
      return std::unexpected(fmt::format("{}: {}", path, written.error()));
  }
  // The umask must not narrow what the package says.
  if (::fchmod(fd.get(), mode) != 0 || ::fsync(fd.get()) != 0)
    return std::unexpected(fmt::format("{}: {}", path, errno_text(errno)));
  return {};
}

std::expected<void, std::string> write_plan(std::string_view bytes, const Plan& plan, int root) {
  // The umask can narrow the mode given to mkdirat, so fchmodat sets it again.
  for (const auto& [path, type] : plan)  // a parent sorts before what is below it
    if (type == Type::Folder &&
        (::mkdirat(root, path.c_str(), 0755) != 0 || ::fchmodat(root, path.c_str(), 0755, 0) != 0))
      return std::unexpected(fmt::format("{}: {}", path, errno_text(errno)));
  // A reader only moves forward and the planning one is gone, so the contents need a new one.
  auto a = open_archive(bytes);
  if (!a) return std::unexpected(a.error());
  archive_entry* entry = nullptr;
  for (int rc; (rc = archive_read_next_header(a->get(), &entry)) != ARCHIVE_EOF;) {
    if (rc != ARCHIVE_OK) return std::unexpected(archive_text(a->get()));
    auto path = relative_path(archive_entry_pathname(entry));
    if (!path) return std::unexpected(path.error());
    // Folders were made above, and the target folder itself is not in the plan. The next header
    // call skips any data left unread.
    if (auto found = plan.find(*path); found == plan.end() || found->second != Type::File) continue;
    if (auto written = write_entry(a->get(), entry, root, *path); !written) return written;
  }
  // Syncing a file does not make its name in the folder durable; syncing the folder does, so this
  // comes after all files are written.
  for (const auto& [path, type] : plan)
    if (type == Type::Folder)
      if (auto synced = sync_folder_at(root, path, Links::Refuse); !synced) return synced;
  return sync_folder_at(root, "", Links::Refuse);
}

}  // namespace

std::expected<void, std::string> unpack(std::string_view archive,
                                        const std::filesystem::path& folder, Limits limits) {
  auto plan = read_plan(archive, limits);
  if (!plan) return std::unexpected(plan.error());
  // Opened only after the whole archive passed. Writes go through this descriptor, so they reach
  // the same folder even if its path is renamed meanwhile.
  UniqueFd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return std::unexpected(fmt::format("{}: {}", folder.string(), errno_text(errno)));
  return write_plan(archive, *plan, root.get());
}

}  // namespace ostrin::package
