// The file facility on Windows: real files in a fresh folder under the user's temporary folder,
// and a child that replaces a file over and over until it is killed.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include "facility/file.h"
#include "windows/child.h"

namespace ostrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The two whole contents the writer alternates: long enough that a kill often lands while the
// temporary is being written, and told apart by length and by every byte.
std::string content(int which) {
  return which == 0 ? std::string(300000, 'a') + "end of a" : std::string(200000, 'b') + "end b";
}

// Replaces `target` with the two contents in turn, saying how many it has replaced after each.
// A failed replace is said and then waited on until the test ends the writer.
int run_writer(const fs::path& target) {
  for (int count = 1;; ++count) {
    const auto replaced = replace_file(target, fs::path(target) += L".tmp", content(count % 2));
    if (!replaced) {
      test::say("failed: " + replaced.error());
      ::Sleep(INFINITE);
    }
    test::say(std::to_string(count));
  }
}

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              (L"ostrin-file-test-" + std::to_wstring(::GetCurrentProcessId()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override {
    // Read-only files first become writable: remove_all cannot remove them otherwise.
    for (const auto& entry : fs::recursive_directory_iterator(folder_))
      ::SetFileAttributesW(entry.path().c_str(), FILE_ATTRIBUTE_NORMAL);
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  fs::path at(const wchar_t* name) const { return folder_ / name; }
  static void plant(const fs::path& path, std::string_view bytes) {
    ASSERT_TRUE(write_whole_file(path, bytes).has_value()) << path;
  }
  static std::string read(const fs::path& path) {
    auto bytes = read_whole_file(path);
    return bytes ? *bytes : "(" + bytes.error().text + ")";
  }
  // A symbolic link at `link` to `target`; false where the system makes none: a Windows
  // account without the privilege or developer mode, or Wine 8, whose CreateSymbolicLinkW
  // reports success and makes nothing (nor does it set reparse points at all).
  static bool symlink(const fs::path& link, const fs::path& target, bool folder) {
    const DWORD flags =
        SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE | (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0);
    if (!::CreateSymbolicLinkW(link.c_str(), target.c_str(), flags)) return false;
    const DWORD attributes = ::GetFileAttributesW(link.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
  }
  static constexpr const char* kNoLinks =
      "no symbolic link can be made here (Wine 8 makes none and says it did)";
  fs::path folder_;
};

TEST_F(FileTest, AppendsAndCountsWhatWasThereAtOpen) {
  const auto log = at(L"shell.log");
  {
    auto file = AppendFile::open(log);
    ASSERT_TRUE(file.has_value()) << file.error();
    EXPECT_EQ(file->size_at_open(), 0u);
    ASSERT_TRUE(file->write("one\n").has_value());
    ASSERT_TRUE(file->write("two\n").has_value());
  }
  auto again = AppendFile::open(log);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->size_at_open(), 8u);
  ASSERT_TRUE(again->write("three\n").has_value());
  EXPECT_EQ(read(log), "one\ntwo\nthree\n");
}

TEST_F(FileTest, AppendFileCanBeReadAndRotatedWhileOpen) {
  const auto log = at(L"shell.log");
  auto file = AppendFile::open(log);
  ASSERT_TRUE(file.has_value()) << file.error();
  ASSERT_TRUE(file->write("before\n").has_value());
  EXPECT_EQ(read(log), "before\n");
  const auto rotated = at(L"shell.log.1");
  ASSERT_TRUE(rename_file(log, rotated).has_value());
  ASSERT_TRUE(file->write("after\n").has_value());
  EXPECT_EQ(read(rotated), "before\nafter\n");
  EXPECT_FALSE(path_exists(log));
}

TEST_F(FileTest, ReadsWholeFilesAndTellsMissingFromOtherErrors) {
  plant(at(L"present"), std::string("line\0with nul\n", 14));
  fs::create_directory(at(L"folder"));
  struct Case {
    const wchar_t* name;
    bool ok;
    bool missing;
  };
  const Case cases[] = {
      {L"present", true, false},
      {L"absent", false, true},
      {L"no-such-folder\\absent", false, true},
      {L"folder", false, false},
  };
  for (const auto& c : cases) {
    for (const Links links : {Links::Follow, Links::Refuse}) {
      SCOPED_TRACE(fs::path(c.name).string());
      const auto bytes = read_whole_file(at(c.name), links);
      ASSERT_EQ(bytes.has_value(), c.ok);
      if (bytes) {
        EXPECT_EQ(*bytes, std::string("line\0with nul\n", 14));
      } else {
        EXPECT_EQ(bytes.error().missing, c.missing);
        EXPECT_FALSE(bytes.error().text.empty());
      }
    }
  }
}

TEST_F(FileTest, RefusesALinkAsTheLastPartWhenAsked) {
  plant(at(L"real"), "real content");
  if (!symlink(at(L"link"), at(L"real"), false)) GTEST_SKIP() << kNoLinks;
  const auto followed = read_whole_file(at(L"link"), Links::Follow);
  ASSERT_TRUE(followed.has_value()) << followed.error().text;
  EXPECT_EQ(*followed, "real content");
  const auto refused = read_whole_file(at(L"link"), Links::Refuse);
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(refused.error().missing);
  EXPECT_FALSE(refused.error().text.empty());
}

TEST_F(FileTest, TellsFilesFromFoldersAndNothing) {
  plant(at(L"file"), "x");
  fs::create_directory(at(L"folder"));
  struct Case {
    const wchar_t* name;
    bool file;
    bool exists;
  };
  const Case cases[] = {
      {L"file", true, true},
      {L"folder", false, true},
      {L"absent", false, false},
      {L"absent\\below", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fs::path(c.name).string());
    EXPECT_EQ(is_file(at(c.name)), c.file);
    EXPECT_EQ(path_exists(at(c.name)), c.exists);
    EXPECT_EQ(path_exists(at(c.name), Links::Refuse), c.exists);
  }
}

TEST_F(FileTest, ReplacesOverAnExistingAndAMissingTarget) {
  for (const bool existing : {true, false}) {
    SCOPED_TRACE(existing ? "existing" : "missing");
    const auto target = at(existing ? L"existing.json" : L"missing.json");
    const auto temporary = fs::path(target) += L".tmp";
    if (existing) plant(target, "old and longer than the new");
    const auto replaced = replace_file(target, temporary, "new");
    ASSERT_TRUE(replaced.has_value()) << replaced.error();
    EXPECT_EQ(read(target), "new");
    EXPECT_FALSE(path_exists(temporary));
  }
}

TEST_F(FileTest, ReplaceIntoAMissingFolderFailsAndLeavesNoTarget) {
  const auto target = at(L"absent\\state.json");
  EXPECT_FALSE(replace_file(target, at(L"absent\\state.json.tmp"), "new").has_value());
  EXPECT_FALSE(path_exists(target));
}

TEST_F(FileTest, WritesANewFileOverWhatWasPlanted) {
  struct Case {
    const wchar_t* name;
    const char* planted;  // none: nothing there
    bool planted_read_only;
    unsigned mode;
    bool read_only;
  };
  const Case cases[] = {
      {L"fresh", nullptr, false, 0600, false},
      {L"over-file", "planted, and longer than what is written", false, 0600, false},
      {L"over-read-only", "planted", true, 0644, false},
      {L"read-only", nullptr, false, 0400, true},
      {L"read-only-again", "planted", true, 0400, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fs::path(c.name).string());
    const auto path = at(c.name);
    if (c.planted) plant(path, c.planted);
    if (c.planted_read_only) ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY);
    const auto written = write_new_file(path, "script", c.mode);
    ASSERT_TRUE(written.has_value()) << written.error();
    EXPECT_EQ(read(path), "script");
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    EXPECT_EQ((attributes & FILE_ATTRIBUTE_READONLY) != 0, c.read_only);
  }
}

TEST_F(FileTest, WriteNewFileRemovesAPlantedLinkNotItsTarget) {
  plant(at(L"elsewhere"), "not to be touched");
  if (!symlink(at(L"script"), at(L"elsewhere"), false)) GTEST_SKIP() << kNoLinks;
  ASSERT_TRUE(write_new_file(at(L"script"), "script", 0600).has_value());
  EXPECT_EQ(read(at(L"script")), "script");
  EXPECT_EQ(read(at(L"elsewhere")), "not to be touched");
}

TEST_F(FileTest, RenamesOverAnExistingFileAndFailsOnAMissingOne) {
  plant(at(L"from"), "from");
  plant(at(L"to"), "to");
  ASSERT_TRUE(rename_file(at(L"from"), at(L"to")).has_value());
  EXPECT_EQ(read(at(L"to")), "from");
  EXPECT_FALSE(path_exists(at(L"from")));
  const auto missing = rename_file(at(L"from"), at(L"to"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(missing.error().empty());
  EXPECT_EQ(read(at(L"to")), "from");
}

TEST_F(FileTest, RemovesFilesReadOnlyOrNotAndIsFineWithMissingOnes) {
  plant(at(L"file"), "x");
  plant(at(L"read-only"), "x");
  ::SetFileAttributesW(at(L"read-only").c_str(), FILE_ATTRIBUTE_READONLY);
  for (const wchar_t* name : {L"file", L"read-only", L"file", L"absent\\below"}) {
    SCOPED_TRACE(fs::path(name).string());
    const auto removed = remove_file(at(name));
    EXPECT_TRUE(removed.has_value()) << removed.error();
    EXPECT_FALSE(path_exists(at(name)));
  }
}

TEST_F(FileTest, NeitherRemovesNorWritesOverAFolder) {
  fs::create_directory(at(L"folder"));
  const auto removed = remove_file(at(L"folder"));
  ASSERT_FALSE(removed.has_value());
  EXPECT_FALSE(removed.error().empty());
  const auto written = write_new_file(at(L"folder"), "script", 0600);
  ASSERT_FALSE(written.has_value());
  EXPECT_FALSE(written.error().empty());
  EXPECT_TRUE(fs::is_directory(at(L"folder")));
}

TEST_F(FileTest, MakesFoldersWithTheirParents) {
  ASSERT_TRUE(make_folders(at(L"a\\b\\c")).has_value());
  EXPECT_TRUE(fs::is_directory(at(L"a\\b\\c")));
  EXPECT_TRUE(make_folders(at(L"a\\b\\c")).has_value());
  plant(at(L"file"), "x");
  const auto blocked = make_folders(at(L"file\\below"));
  ASSERT_FALSE(blocked.has_value());
  EXPECT_FALSE(blocked.error().empty());
}

TEST_F(FileTest, MakesAPrivateFolderFreshOrExistingAndRefusesAFileInItsPlace) {
  plant(at(L"file"), "x");
  struct Case {
    const wchar_t* name;
    bool ok;
  };
  const Case cases[] = {
      {L"parent\\fresh", true},
      {L"parent\\fresh", true},  // existing now
      {L"file", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fs::path(c.name).string());
    const auto made = make_private_folder(at(c.name));
    ASSERT_EQ(made.has_value(), c.ok) << (made ? "" : made.error().text);
    if (made) {
      EXPECT_TRUE(fs::is_directory(at(c.name)));
    } else {
      EXPECT_EQ(made.error().kind, FolderRefusal::Kind::System);
      EXPECT_FALSE(made.error().text.empty());
    }
  }
}

TEST_F(FileTest, RefusesALinkInThePlaceOfAPrivateFolder) {
  fs::create_directory(at(L"real"));
  if (!symlink(at(L"link"), at(L"real"), true)) GTEST_SKIP() << kNoLinks;
  const auto made = make_private_folder(at(L"link"));
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().kind, FolderRefusal::Kind::Link);
}

// Whether `path` is owned by `sid`.
bool owned_by(const fs::path& path, PSID sid) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  std::wstring name = path.wstring();
  if (::GetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                              nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
    return false;
  const bool equal = ::EqualSid(owner, sid);
  ::LocalFree(descriptor);
  return equal;
}

TEST_F(FileTest, RefusesAPrivateFolderSomeoneElseOwns) {
  ASSERT_TRUE(make_private_folder(at(L"taken")).has_value());
  // SYSTEM as the owner: Windows lets only an administrator set it (restore privilege).
  PSID system = nullptr;
  ASSERT_TRUE(::ConvertStringSidToSidW(L"S-1-5-18", &system));
  std::wstring path = at(L"taken").wstring();
  const DWORD set = ::SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                            system, nullptr, nullptr, nullptr);
  if (set != ERROR_SUCCESS || !owned_by(at(L"taken"), system)) {
    ::LocalFree(system);
    // Wine 8 takes the owner from the Unix owner and keeps none that is set.
    GTEST_SKIP() << "cannot give the folder away: " << win::error_text(set);
  }
  ::LocalFree(system);
  const auto made = make_private_folder(at(L"taken"));
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().kind, FolderRefusal::Kind::Owner);
  EXPECT_EQ(made.error().owner, 18u);
}

// The writer is killed after a varied number of replacements; the target is then always
// exactly one of the two whole contents.
TEST_F(FileTest, ReplaceSurvivesAKillBetweenWriteAndRename) {
  const auto target = at(L"state.json");
  const auto temporary = fs::path(target) += L".tmp";
  int kills_with_temporary_left = 0;
  int round = 0;
  for (const int after : {1, 2, 3, 5, 8, 13, 21, 34}) {
    for (int repeat = 0; repeat < 4; ++repeat, ++round) {
      SCOPED_TRACE("killed after " + std::to_string(after) + " replacements, round " +
                   std::to_string(round));
      auto writer = test::Child::start({L"writer", target.wstring()});
      ASSERT_TRUE(writer.has_value());
      // Varied further: every other round waits for one more line.
      const int wanted = after + round % 2;
      for (int count = 0; count < wanted;) {
        const auto line = writer->read_line(30s);
        ASSERT_TRUE(line.has_value()) << "the writer said no more after " << count;
        ASSERT_EQ(line->rfind("failed", 0), std::string::npos) << *line;
        count = std::stoi(*line);
      }
      writer->kill();
      const auto bytes = read_whole_file(target);
      ASSERT_TRUE(bytes.has_value()) << bytes.error().text;
      EXPECT_TRUE(*bytes == content(0) || *bytes == content(1))
          << "the target is neither whole content: " << bytes->size() << " bytes";
      if (path_exists(temporary)) ++kills_with_temporary_left;
    }
  }
  // Where the kills land is up to the scheduler; the next test puts one in the window for sure.
  std::cout << kills_with_temporary_left << " of " << round << " kills left the temporary behind\n";
}

// The test holds the target open without delete sharing, so the writer's next rename cannot
// happen: it has written and flushed its temporary when it is killed. The target is still the
// last whole content, and the next replace goes through over the temporary left behind.
TEST_F(FileTest, ReplaceKilledBeforeItsRenameKeepsTheOldTargetAndTheNextOneGoesThrough) {
  const auto target = at(L"state.json");
  const auto temporary = fs::path(target) += L".tmp";
  for (const int after : {1, 2, 5}) {
    SCOPED_TRACE("held after " + std::to_string(after) + " replacements");
    auto writer = test::Child::start({L"writer", target.wstring()});
    ASSERT_TRUE(writer.has_value());
    int count = 0;
    while (count < after) {
      const auto line = writer->read_line(30s);
      ASSERT_TRUE(line.has_value()) << "the writer said no more after " << count;
      count = std::stoi(*line);
    }
    // A rename of the writer's in flight refuses the open with a sharing violation: the hold
    // is taken between two of them, within a second.
    win::UniqueHandle held;
    for (int attempt = 0; !held && attempt < 1000; ++attempt) {
      held.reset(::CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
      if (!held && ::GetLastError() != ERROR_SHARING_VIOLATION) break;
      if (!held) ::Sleep(1);
    }
    ASSERT_TRUE(held) << win::last_error_text();
    // The replacements that had begun before the hold finish; the first after it fails.
    std::optional<std::string> line;
    while ((line = writer->read_line(30s)) && line->rfind("failed", 0) != 0)
      count = std::stoi(*line);
    ASSERT_TRUE(line.has_value()) << "the writer renamed over a held target";
    writer->kill();
    held.reset();

    EXPECT_EQ(read(target), content(count % 2)) << "after " << count << " replacements";
    EXPECT_EQ(read(temporary), content((count + 1) % 2)) << "the temporary is not whole";
    ASSERT_TRUE(replace_file(target, temporary, content(0)).has_value());
    EXPECT_EQ(read(target), content(0));
    EXPECT_FALSE(path_exists(temporary));
  }
}

}  // namespace
}  // namespace ostrin

int main(int argc, char** argv) {
  const auto arguments = ostrin::test::own_arguments();
  if (arguments.size() == 2 && arguments[0] == L"writer") return ostrin::run_writer(arguments[1]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
