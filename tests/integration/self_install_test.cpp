/*
 * Unpacks packages and replaces an installed version in temporary folders on the real file system.
 * Packages are made in memory by libarchive, or by GNU tar where huge files must stay small, and
 * go to package::unpack directly or through InstallRoot::install. An install puts the new version
 * behind the link `trial` and leaves `current` alone; confirm, called on the InstallRoot found
 * from the new executable, then moves `current`, while settle and give_up end a trial that did not
 * work. The installed programs are scripts that echo their version, so running what `current`
 * names tells which version a launch gets. The last cases install in a forked child that hits a
 * file size limit or is killed.
 */
#include "facility/self_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "facility/package.h"
#include "support/dist.h"
#include "support/support.h"

namespace ostrin {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One member of an archive; the defaults make a plain file with mode 0644. The cases fill the
// fields by position, as in {"link", AE_IFLNK, "", 0777, "/etc"}, so a new field belongs at the
// end.
struct Entry {
  std::string path{};
  unsigned type = AE_IFREG;
  std::string content{};
  unsigned mode = 0644;
  std::string link{};  // a symbolic link's target, or a hard link's path
  bool hard = false;
};

enum class Filter { None, Gzip, Xz };

// A tar archive of `entries`, made by libarchive's writer.
std::string make_archive(const std::vector<Entry>& entries, Filter filter = Filter::Gzip) {
  // A failure of the writer is thrown, since it means that the test's own input is broken and not
  // the code under test.
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  if (filter == Filter::Gzip) archive_write_add_filter_gzip(a);
  if (filter == Filter::Xz) archive_write_add_filter_xz(a);
  std::size_t room = 1 << 20;  // headers, padding and the end of the archive
  for (const auto& e : entries)
    room += e.content.size() + 4096;
  // The memory writer cannot grow its buffer and fails once it is full, so room for the
  // uncompressed size is reserved up front: 1 MiB, plus content and 4096 bytes for each entry.
  std::string out(room, '\0');
  std::size_t used = 0;
  if (archive_write_open_memory(a, out.data(), out.size(), &used) != ARCHIVE_OK)
    throw std::runtime_error(archive_error_string(a));
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.mode);
    archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    if (e.type == AE_IFCHR) archive_entry_set_rdev(entry, makedev(1, 3));
    // A hard link keeps the type AE_IFREG and differs from a plain file by its link target alone,
    // so `hard` decides which of the two setters gets `link`.
    if (!e.link.empty() && e.hard) archive_entry_set_hardlink(entry, e.link.c_str());
    if (!e.link.empty() && !e.hard) archive_entry_set_symlink(entry, e.link.c_str());
    if (archive_write_header(a, entry) != ARCHIVE_OK)
      throw std::runtime_error(archive_error_string(a));
    if (!e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing flushes the compressor and writes the end of the archive. `used` is final only after
  // that, so the cut to size has to follow it.
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

// The echo ends its line, which is why the outputs are compared with "1.9.1\n" and not "1.9.1".
std::string script(const std::string& version) {
  return fmt::format("#!/bin/sh\necho {}\n", version);
}

// The files of one version: an executable and a job helper that both say their version,
// and an optional ballast file that makes the install take a while.
std::string version_package(const std::string& version, std::size_t ballast = 0) {
  std::vector<Entry> entries = {{"./", AE_IFDIR, "", 0755},
                                {"ostrin", AE_IFREG, script(version), 0755},
                                {"ostrin-job", AE_IFREG, script(version), 0755}};
  // A single repeated byte compresses to almost nothing, so the package stays small while
  // unpacking still has to write the full size.
  if (ballast > 0) entries.push_back({"share/ballast", AE_IFREG, std::string(ballast, 'b'), 0644});
  return make_archive(entries);
}

// Uses lstat, so links are not followed; a missing path gives 0, which no expected mode equals.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Folders are listed as well as files, by paths relative to `folder`. The iterator does not
// descend into links to folders, so `current` counts as one name without the files behind it.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    names.insert(entry.path().lexically_relative(folder).string());
  return names;
}

TEST(Package, WritesFoldersAndFilesWithTheirModes) {
  // `lib/deep` has no entry of its own, so unpacking has to make the parents of a file. The entry
  // "./" stands for the target folder and adds no name.
  const std::vector<Entry> entries = {
      {"./", AE_IFDIR, "", 0755},
      {"./ostrin", AE_IFREG, "binary", 0700},
      {"lib/deep/file.txt", AE_IFREG, "text", 0600},
      {"share/", AE_IFDIR, "", 0700},
      {"share/empty", AE_IFREG, "", 0664},
  };
  for (Filter filter : {Filter::None, Filter::Gzip, Filter::Xz}) {
    SCOPED_TRACE(static_cast<int>(filter));
    test::TempDir dir;
    ASSERT_TRUE(package::unpack(make_archive(entries, filter), dir.path()));
    EXPECT_EQ(names_in(dir.path()),
              (std::set<std::string>{"ostrin", "lib", "lib/deep", "lib/deep/file.txt", "share",
                                     "share/empty"}));
    EXPECT_EQ(test::read_file(dir.path() / "ostrin"), "binary");
    EXPECT_EQ(test::read_file(dir.path() / "lib/deep/file.txt"), "text");
    // Modes are normalised, not copied: the executable's 0700 becomes 0755, 0600 and 0664 both
    // become 0644, and the folder `share` goes from 0700 to 0755.
    EXPECT_EQ(mode_of(dir.path() / "ostrin"), 0755u);
    EXPECT_EQ(mode_of(dir.path() / "lib/deep/file.txt"), 0644u);
    EXPECT_EQ(mode_of(dir.path() / "share/empty"), 0644u);
    EXPECT_EQ(mode_of(dir.path() / "share"), 0755u);
  }
}

TEST(Package, RefusesAWholeArchiveForOneBadEntryAndWritesNothing) {
  // Comes first in each case, so an unpacker that wrote while it read would leave `ostrin` behind
  // and fail the check for an empty folder.
  const Entry good = {"ostrin", AE_IFREG, "binary", 0755};
  // Without `limits` a case runs under the defaults. The last three exceed one limit each: 3
  // entries against 2, 6 + 5000 bytes against 4096 in all, and 5000 bytes against 4096 for one
  // entry while the total of 1 MiB is far away.
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::string error;
    package::Limits limits{};
  } cases[] = {
      {"parent", {good, {"../evil", AE_IFREG, "x"}}, "../evil: leaves the folder"},
      {"inner parent", {good, {"a/../../evil", AE_IFREG, "x"}}, "a/../../evil: leaves the folder"},
      {"absolute", {good, {"/tmp/evil", AE_IFREG, "x"}}, "/tmp/evil: an absolute path"},
      {"symbolic link", {good, {"link", AE_IFLNK, "", 0777, "/etc"}}, "link: a link"},
      {"hard link", {good, {"hard", AE_IFREG, "", 0644, "ostrin", true}}, "hard: a link"},
      {"device", {good, {"null", AE_IFCHR, "", 0666}}, "null: a device"},
      {"fifo", {good, {"fifo", AE_IFIFO, "", 0644}}, "fifo: neither a file nor a folder"},
      {"twice", {good, {"./ostrin", AE_IFREG, "again", 0755}}, "ostrin: given twice"},
      {"below a file", {good, {"ostrin/x", AE_IFREG, "x"}}, "ostrin/x: below a file"},
      {"file as folder", {good, {"ostrin/", AE_IFDIR, "", 0755}}, "ostrin: given twice"},
      {"entries",
       {good, {"a", AE_IFREG, "a"}, {"b", AE_IFREG, "b"}},
       "more than 2 entries",
       {.max_entries = 2, .max_bytes = 1 << 20}},
      {"bytes",
       {good, {"big", AE_IFREG, std::string(5000, 'x')}},
       "more than 4096 bytes unpacked",
       {.max_entries = 10, .max_bytes = 4096}},
      {"bytes of one entry",
       {good, {"big", AE_IFREG, std::string(5000, 'x')}},
       "big: more than 4096 bytes",
       {.max_entries = 10, .max_bytes = 1 << 20, .max_entry_bytes = 4096}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    auto unpacked = package::unpack(make_archive(c.entries), dir.path(), c.limits);
    ASSERT_FALSE(unpacked);
    // The whole text is compared, path included: a repeated `./ostrin` or `ostrin/` is reported as
    // `ostrin`, while a path that leaves the folder is reported as it was given.
    EXPECT_EQ(unpacked.error(), c.error);
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
}

// A tar.gz made by GNU tar of files that are holes but for their first bytes: each is
// `sizes[i]` bytes unpacked and the archive stays small.
std::string sparse_package(const std::vector<std::pair<std::string, std::uintmax_t>>& files) {
  test::TempDir dir;
  // The names of the files are appended after the options, and -C makes tar look them up inside
  // `files`, so the archive holds bare names such as `ostrin`.
  std::vector<std::string> argv = {"tar",      "-C",   (dir / "files").string(),
                                   "--sparse", "-czf", (dir / "package.tar.gz").string()};
  fs::create_directory(dir / "files");
  for (const auto& [name, size] : files) {
    test::write_file(dir / "files" / name, script("1.9.1"));
    // Growing the file leaves a hole after the script's few bytes, and with --sparse tar records
    // the hole and not its zeros.
    fs::resize_file(dir / "files" / name, size);
    fs::permissions(dir / "files" / name, fs::perms(0755));
    argv.push_back(name);
  }
  test::run_tool(argv);
  // The archive is read into memory before the return, because the folder goes away with `dir`.
  return test::read_file(dir / "package.tar.gz");
}

TEST(Package, ARunawayPackageIsRefusedByTheLimitsAndWritesNothing) {
  constexpr std::uintmax_t kMiB = 1 << 20;
  // The default limits are 96 MiB (100663296 bytes) for one file and 160 MiB (167772160 bytes) for
  // all. 96 MiB + 1 is the smallest size refused for a single file; three files of 60 MiB pass
  // that limit one by one but come to 180 MiB together.
  const struct {
    const char* what;
    std::string package;
    std::string error;
  } cases[] = {
      {"one file of 10^9 bytes",
       sparse_package({{"ostrin", 4096}, {"ostrin-web.so", 1'000'000'000}}),
       "ostrin-web.so: more than 100663296 bytes"},
      {"one file just over its limit", sparse_package({{"ostrin", 96 * kMiB + 1}}),
       "ostrin: more than 100663296 bytes"},
      {"files over the limit together",
       sparse_package(
           {{"ostrin", 60 * kMiB}, {"ostrin-job", 60 * kMiB}, {"ostrin-web.so", 60 * kMiB}}),
       "more than 167772160 bytes unpacked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Well within what a download may bring.
    EXPECT_LT(c.package.size(), std::size_t{1} << 20);
    test::TempDir dir;
    auto unpacked = package::unpack(c.package, dir.path());
    ASSERT_FALSE(unpacked);
    EXPECT_EQ(unpacked.error(), c.error);
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
  // What a release holds unpacks.
  test::TempDir dir;
  // 20 + 1 + 8 = 29 MiB, well below both limits.
  const auto unpacked = package::unpack(
      sparse_package(
          {{"ostrin", 20 * kMiB}, {"ostrin-job", 1 * kMiB}, {"ostrin-web.so", 8 * kMiB}}),
      dir.path());
  ASSERT_TRUE(unpacked) << unpacked.error();
  // The hole counts in the file's length, so the unpacked file has its full 20 MiB and not just
  // the bytes stored.
  EXPECT_EQ(fs::file_size(dir / "ostrin"), 20 * kMiB);
}

TEST(Package, RefusesWhatIsNoArchive) {
  // Cut in half, this archive begins as a valid one and ends too early, so the fault appears only
  // in the course of reading.
  const std::string whole = make_archive({{"ostrin", AE_IFREG, std::string(200000, 'o'), 0755}});
  for (const std::string& bytes : {std::string("plain text, not a package\n"), std::string(),
                                   whole.substr(0, whole.size() / 2)}) {
    test::TempDir dir;
    auto unpacked = package::unpack(bytes, dir.path());
    ASSERT_FALSE(unpacked) << bytes.size();
    // Only the presence of a text is required here, not its wording.
    EXPECT_FALSE(unpacked.error().empty());
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
}

// An installed shell: {root}/current -> versions/1.9.0 with both files.
class SelfInstall : public testing::Test {
 protected:
  SelfInstall() {
    fs::create_directories(versions() / "1.9.0");
    for (const char* name : {"ostrin", "ostrin-job"}) {
      test::write_file(versions() / "1.9.0" / name, script("1.9.0"));
      fs::permissions(versions() / "1.9.0" / name, fs::perms(0755));
    }
    // The link is relative to the root, and `link` below returns such targets unchanged, as in
    // "versions/1.9.0".
    fs::create_directory_symlink("versions/1.9.0", root() / "current");
  }

  const fs::path& root() const { return dir_.path(); }
  fs::path versions() const { return root() / "versions"; }
  // The layout as the running shell finds it: around the executable `current` names.
  InstallRoot install_root() const {
    // The link is read anew at each call, so the result stands for whichever version is current at
    // that moment: the old one during a trial, the new one after its confirm. value() throws if
    // the layout is not recognised.
    const fs::path running = versions() / fs::read_symlink(root() / "current").filename();
    return InstallRoot::find(running / "ostrin").value();
  }
  std::expected<fs::path, std::string> install(const std::string& version,
                                               const std::string& package) const {
    return install_root().install(version, package, required_);
  }
  // An install, then what the new version does once its window was seen.
  std::expected<bool, std::string> install_and_confirm(const std::string& version,
                                                       const std::string& package) const {
    // Gives the error of the install or of the lookup, or else what confirm says: true when the
    // trial became current, false when there was none to confirm. Callers therefore compare with
    // true and not just with success.
    auto executable = install(version, package);
    if (!executable) return std::unexpected(executable.error());
    auto trial = InstallRoot::find(*executable);
    if (!trial) return std::unexpected(trial.error().text);
    return trial->confirm();
  }
  // What the installed shell says when started, and what its job helper says.
  std::string started() const {
    // Both programs are run through `current`, one after the other. A difference is reported as a
    // failure, but the shell's answer is still returned so that the caller's own check runs too.
    const std::string shell = test::run_tool({(root() / "current/ostrin").string()});
    const std::string helper = test::run_tool({(root() / "current/ostrin-job").string()});
    EXPECT_EQ(shell, helper) << "a mix of two versions";
    return shell;
  }
  std::string link(const char* name) const { return fs::read_symlink(root() / name).string(); }

  test::TempDir dir_;
  // Passed to each install: a package where one of these is missing, not executable or a folder is
  // refused.
  const std::vector<std::string> required_ = {"ostrin", "ostrin-job"};
};

TEST_F(SelfInstall, FindsOnlyAVersionFolderBehindTheCurrentLink) {
  EXPECT_EQ(install_root().root(), root());
  fs::create_directories(root() / "plain");
  fs::create_directories(versions() / "1.8.0");
  // Three ways to miss the layout: a folder outside `versions`, a version folder that no link
  // names, and the root itself.
  for (const fs::path& executable :
       {root() / "plain/ostrin", versions() / "1.8.0/ostrin", root() / "ostrin"}) {
    auto found = InstallRoot::find(executable);
    ASSERT_FALSE(found) << executable;
    EXPECT_EQ(found.error().kind, NoInstallRoot::Kind::OtherLayout) << executable;
    EXPECT_TRUE(found.error().text.ends_with("its files are not ours to replace"))
        << found.error().text;
  }
}

TEST_F(SelfInstall, PutsTheNewVersionOnTrialUntilItsWindowWasSeen) {
  auto executable = install("1.9.1", version_package("1.9.1"));
  ASSERT_TRUE(executable) << executable.error();
  EXPECT_EQ(*executable, versions() / "1.9.1/ostrin");
  EXPECT_EQ(test::run_tool({executable->string()}), "1.9.1\n");
  // Until it has worked, a launch still starts the version that did.
  EXPECT_EQ(started(), "1.9.0\n");
  // `previous` is set by the install already and names the version still running, so it equals
  // `current` during the trial.
  EXPECT_EQ(link("trial"), "versions/1.9.1");
  EXPECT_EQ(link("previous"), "versions/1.9.0");
  // Confirming works only from the version on trial. The running version asks here and gets false,
  // and `current` stays where it is.
  EXPECT_EQ(install_root().confirm(), false) << "the old version is on no trial";
  EXPECT_EQ(install_root().given_up(), std::nullopt);

  // `current` does not lead to this folder, yet it is recognised because `trial` names it; a
  // version folder without a link is refused in the case above.
  auto trial = InstallRoot::find(*executable);
  ASSERT_TRUE(trial) << trial.error().text;
  EXPECT_EQ(trial->settle(), std::nullopt) << "a trial never gives itself up";
  EXPECT_EQ(trial->confirm(), true);
  EXPECT_EQ(started(), "1.9.1\n");
  EXPECT_EQ(link("current"), "versions/1.9.1");
  EXPECT_EQ(link("previous"), "versions/1.9.0");
  // is_symlink looks at the link itself, so a `trial` left dangling would be noticed too, where
  // exists would say false.
  EXPECT_FALSE(fs::is_symlink(root() / "trial"));
  EXPECT_EQ(trial->confirm(), false) << "confirmed once";

  // An install starts by removing the versions no link names: 1.9.0 goes with 1.9.3.
  ASSERT_EQ(install_and_confirm("1.9.2", version_package("1.9.2")), true);
  EXPECT_EQ(started(), "1.9.2\n");
  EXPECT_EQ(link("previous"), "versions/1.9.1");
  ASSERT_EQ(install_and_confirm("1.9.3", version_package("1.9.3")), true);
  EXPECT_EQ(started(), "1.9.3\n");
  EXPECT_EQ(link("previous"), "versions/1.9.2");
  // 1.9.1 is still here although no link names it any more: when the install of 1.9.3 began,
  // `previous` still led to it. The next install would remove it.
  EXPECT_EQ(
      names_in(root()),
      (std::set<std::string>{"current", "previous", "versions", "versions/1.9.1",
                             "versions/1.9.1/ostrin", "versions/1.9.1/ostrin-job", "versions/1.9.2",
                             "versions/1.9.2/ostrin", "versions/1.9.2/ostrin-job", "versions/1.9.3",
                             "versions/1.9.3/ostrin", "versions/1.9.3/ostrin-job"}));
}

TEST_F(SelfInstall, ATrialThatNeverShowedItsWindowIsGivenUpAtTheNextStart) {
  // Both files are there and executable, so the install accepts the package; that the shell fails
  // shows only when it is run.
  const std::string broken = make_archive({{"ostrin", AE_IFREG, "#!/bin/sh\nexit 1\n", 0755},
                                           {"ostrin-job", AE_IFREG, script("1.9.1"), 0755}});
  auto executable = install("1.9.1", broken);
  ASSERT_TRUE(executable) << executable.error();
  EXPECT_NE(std::system(executable->c_str()), 0);

  // The next launch starts 1.9.0, which gives the trial up and remembers it.
  EXPECT_EQ(started(), "1.9.0\n");
  // The failed run alone records nothing. It is settle, called by the version that `current`
  // starts, that turns the leftover trial into a given-up one.
  EXPECT_EQ(install_root().given_up(), std::nullopt);
  // Returns the version given up, once, and takes the `trial` link and the version's folder away;
  // the record that given_up reads stays.
  EXPECT_EQ(install_root().settle(), "1.9.1");
  EXPECT_EQ(install_root().given_up(), "1.9.1");
  EXPECT_EQ(install_root().settle(), std::nullopt) << "given up once";
  EXPECT_FALSE(fs::is_symlink(root() / "trial"));
  EXPECT_EQ(names_in(versions()),
            (std::set<std::string>{"1.9.0", "1.9.0/ostrin", "1.9.0/ostrin-job"}));
  EXPECT_EQ(started(), "1.9.0\n");

  // A later release that works: the record of the given-up one goes.
  ASSERT_EQ(install_and_confirm("1.9.2", version_package("1.9.2")), true);
  EXPECT_EQ(started(), "1.9.2\n");
  // Without this a working release would go on carrying the mark of the failed one before it.
  EXPECT_EQ(install_root().given_up(), std::nullopt);
}

TEST_F(SelfInstall, ATrialWhoseWindowCannotShowAPageGivesItselfUp) {
  auto executable = install("1.9.1", version_package("1.9.1"));
  ASSERT_TRUE(executable) << executable.error();
  auto trial = InstallRoot::find(*executable);
  ASSERT_TRUE(trial) << trial.error().text;
  EXPECT_TRUE(trial->on_trial());
  // Being on trial belongs to the version folder the InstallRoot was found from, not to the root
  // as a whole: `trial` exists here, but the old version is not what it names.
  EXPECT_FALSE(install_root().on_trial());
  EXPECT_EQ(install_root().give_up(), std::nullopt) << "the old version is on no trial";

  // The result is the program to start instead, the one behind `current`. The record is written at
  // once, so the trial itself can already read it back.
  EXPECT_EQ(trial->give_up(), root() / "current/ostrin");
  EXPECT_EQ(trial->given_up(), "1.9.1");
  // A page that comes after all does not make it current.
  EXPECT_EQ(trial->confirm(), false);
  EXPECT_EQ(link("current"), "versions/1.9.0");
  EXPECT_EQ(started(), "1.9.0\n");

  // The start of `current` settles it as for any trial that never worked.
  EXPECT_EQ(install_root().settle(), "1.9.1");
  EXPECT_EQ(install_root().given_up(), "1.9.1");
  EXPECT_FALSE(fs::is_symlink(root() / "trial"));
  EXPECT_EQ(names_in(versions()),
            (std::set<std::string>{"1.9.0", "1.9.0/ostrin", "1.9.0/ostrin-job"}));
}

TEST_F(SelfInstall, AFailedInstallLeavesTheRunningVersionAndNoFolderBehind) {
  // The cases run one after another on the same installation, so anything a refused install left
  // behind would also show up in the cases after it.
  struct Case {
    const char* what;
    std::string version;
    std::string package;
    std::string error;
  } cases[] = {
      {"no helper", "1.9.1", make_archive({{"ostrin", AE_IFREG, script("1.9.1"), 0755}}),
       "the package has no executable file ostrin-job"},
      {"not executable", "1.9.1",
       make_archive({{"ostrin", AE_IFREG, script("1.9.1"), 0644},
                     {"ostrin-job", AE_IFREG, script("1.9.1"), 0755}}),
       "the package has no executable file ostrin"},
      {"helper is a folder", "1.9.1",
       make_archive({{"ostrin", AE_IFREG, script("1.9.1"), 0755}, {"ostrin-job/", AE_IFDIR}}),
       "the package has no executable file ostrin-job"},
      {"outside", "1.9.1",
       make_archive({{"ostrin", AE_IFREG, script("1.9.1"), 0755}, {"../../ostrin", AE_IFREG, "x"}}),
       "../../ostrin: leaves the folder"},
      {"not a name", "../1.9.1", version_package("1.9.1"), "version ../1.9.1 cannot name a folder"},
      {"hidden name", ".1.9.1", version_package("1.9.1"), "version .1.9.1 cannot name a folder"},
      {"running", "1.9.0", version_package("1.9.0"), "version 1.9.0 is the one installed"},
      {"runaway", "1.9.1", sparse_package({{"ostrin", 4096}, {"ostrin-job", 1'000'000'000}}),
       "ostrin-job: more than 100663296 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto installed = install(c.version, c.package);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), c.error);
    EXPECT_EQ(started(), "1.9.0\n");
    EXPECT_EQ(names_in(versions()),
              (std::set<std::string>{"1.9.0", "1.9.0/ostrin", "1.9.0/ostrin-job"}));
    // This is where `../../ostrin` would land when followed from a version's folder below
    // `versions`.
    EXPECT_FALSE(fs::exists(root() / "ostrin"));
  }
}

// Runs `body` in a child process and gives its exit status (128 + signal when killed), or
// kills it with SIGKILL after `kill_after`.
int in_child(const std::function<int()>& body,
             std::optional<std::chrono::microseconds> kill_after = std::nullopt) {
  // The child leaves by _exit and so runs no destructors and no exit handlers: the fixture it has
  // a copy of must not clean up the folder the parent still uses, and buffered test output must
  // not be written twice.
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    try {
      ::_exit(body());
    } catch (...) {
      ::_exit(99);  // never back into the test runner in the child
    }
  }
  // A child that has already ended stays a zombie until the waitpid below, so a late kill reaches
  // no other process and the real exit status still comes back.
  if (kill_after) {
    // The instant of the kill is what is tested here, not a wait for an event.
    std::this_thread::sleep_for(*kill_after);
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  // A signal may interrupt the wait, which is then simply repeated; without that `status` would be
  // read while still 0 and look like success.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by SIGKILL gives 128 + 9 = 137, which none of the bodies here returns.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(SelfInstall, AWriteThatFailsLeavesTheRunningVersion) {
  // Files beyond 64 KiB cannot be written: a disk that is full, for a root user too.
  const std::string package = version_package("1.9.1", 1 << 20);
  // The limit is set in a child because it holds for the whole process and would hit the test
  // runner's own files as well. Ignoring SIGXFSZ makes the write fail with an error, where the
  // signal would otherwise end the process. The result travels as an exit status, since a failed
  // expectation in the child would not reach the parent.
  const int status = in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // 64 << 10 is 65536 bytes: the two small scripts fit, and the ballast of 1 MiB is the first
    // file that does not.
    const rlimit limit{64 << 10, 64 << 10};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto installed = install("1.9.1", package);
    return !installed && installed.error() == "share/ballast: File too large" ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(started(), "1.9.0\n");
  // The scripts that did fit are gone again as well, not only the file that failed.
  EXPECT_EQ(names_in(versions()),
            (std::set<std::string>{"1.9.0", "1.9.0/ostrin", "1.9.0/ostrin-job"}));
}

TEST_F(SelfInstall, AKillAtAnyInstantLeavesAShellThatStarts) {
  // Index 0 holds 1.9.0 and index 1 holds 1.9.1, which `install_other` relies on. 8 MiB of ballast
  // stretch the install so that kills can fall inside it.
  const std::string packages[] = {version_package("1.9.0", 8 << 20),
                                  version_package("1.9.1", 8 << 20)};
  // The version not started now, installed and confirmed in a child that may be killed.
  const auto install_other = [&](std::optional<std::chrono::microseconds> kill_after) {
    // Decided in the parent before the fork, from what really starts now: a killed install may or
    // may not have switched versions, so simply alternating would go wrong.
    const bool on_old = started() == "1.9.0\n";
    return in_child(
        [&] {
          auto confirmed =
              install_and_confirm(on_old ? "1.9.1" : "1.9.0", packages[on_old ? 1 : 0]);
          return confirmed && *confirmed ? 0 : 1;
        },
        kill_after);
  };
  // The whole update, measured once, sets where the kills fall: before, all through and after.
  const auto start = Clock::now();
  // Goes from 1.9.0 to 1.9.1 without a kill, so the loop below starts with 1.9.1 current.
  ASSERT_EQ(install_other(std::nullopt), 0);
  const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
  std::set<std::string> seen;
  constexpr int kInstants = 60;
  for (int i = 0; i < kInstants; ++i) {
    // The divisor is 50 for 60 rounds: round 0 kills at once, round 25 at half the measured time,
    // round 50 at the full time and round 59 at 118 percent. The status is ignored, since both a
    // killed and a finished child are fine here.
    install_other(whole * i / (kInstants - 10));
    const std::string version = started();
    // `started` also compares the shell with its helper, so a launch that mixes two versions fails
    // in the same round.
    EXPECT_TRUE(version == "1.9.0\n" || version == "1.9.1\n") << i << ": " << version;
    seen.insert(version);
  }
  // The loop begins on 1.9.1, so 1.9.0 can get into the set only when at least one of its installs
  // came as far as moving `current`.
  EXPECT_EQ(seen.size(), 2u) << "every kill fell on the same side of the swap";
  // What the killed installs left does not trouble a whole one.
  ASSERT_EQ(install_other(std::nullopt), 0);
  const std::string now = started();
  const std::string other = now == "1.9.0\n" ? "1.9.1" : "1.9.0";
  EXPECT_EQ(link("previous"), "versions/" + other);
  // Neither staging folders nor hidden names may remain anywhere below the root once a whole
  // install has run.
  for (const auto& name : names_in(root()))
    EXPECT_FALSE(name.find(".staging-") != std::string::npos || name.starts_with(".")) << name;
  EXPECT_FALSE(fs::is_symlink(root() / "trial"));
  // Each version counts five names: its folder, both files, `share` and `share/ballast`. The
  // fixture's own 1.9.0 had no ballast, so with it the count would be 8; ten means that its folder
  // was replaced as well.
  EXPECT_EQ(names_in(versions()).size(), 10u);  // two folders: both files, share/ballast
}

}  // namespace
}  // namespace ostrin
