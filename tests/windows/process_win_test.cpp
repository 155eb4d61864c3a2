// The process facility and the supervisor on Windows against real children (test_child.cpp
// beside this file). Run as "process_win_test --parent PID-FILE", the program is instead a shell
// whose supervisor starts a family job and waits, for the test that kills it from outside.
#include <windows.h>

#include <shellapi.h>
#include <tlhelp32.h>

#include <array>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "facility/process.h"
#include "facility/runtime.h"
#include "facility/win/system.h"
#include "supervise.h"

namespace ostrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using win::UniqueHandle;

// Runs the test child as a job and checks exit codes, streams, arguments, environment, folder and
// inherited handles. Tests that only need the result use run(), which starts the job, closes its
// input, drains its output and awaits its end. Tests about ending a process tree start the job
// themselves, read the ids of child and grandchild from a file, and open handles to both before
// ending anything. An open handle keeps a process id from being reused, so later waits concern
// these very processes. main can also turn the program into the shell that one test kills.
fs::path child_program() {
  return *own_folder() / "test_child.exe";
}

// The two empty braces ask for no environment changes and no folder, so the child gets this
// process's own of both.
ProcessSpec child(std::vector<std::string> arguments) {
  return ProcessSpec{child_program(), std::move(arguments), {}, {}};
}

struct Outcome {
  std::string out, err;
  // Empty when the job was ended from outside and so has no exit code of its own.
  std::optional<int> code;
};

Task<std::string> read_all(OutputPipe& pipe) {
  std::string all;
  std::array<char, 4096> buffer;
  for (;;) {
    auto n = co_await pipe.read_some(buffer);
    // A failed read counts as the end of the stream: the caller gets the text so far and no error.
    if (!n || *n == 0) co_return all;
    all.append(buffer.data(), *n);
  }
}

// Text read from `pipe` until `line` came or the stream ended.
Task<std::string> read_until(OutputPipe& pipe, std::string line) {
  std::string all;
  // One byte at a time, so nothing after the line is taken from the pipe and a later read_all gets
  // the rest. Waiting for "ready" stops right after the newline of "ready\n".
  std::array<char, 1> byte;
  while (all.find(line + "\n") == std::string::npos) {
    auto n = co_await pipe.read_some(byte);
    if (!n || *n == 0) break;
    all += byte[0];
  }
  co_return all;
}

// Starts the job, closes its input, reads both streams at once to their end, awaits its end.
Task<std::expected<Outcome, std::string>> run(ProcessSpec request) {
  auto job = co_await start_job(std::move(request), default_job_helper());
  if (!job) co_return std::unexpected(job.error());
  // A child that reads its input to the end would otherwise never finish, and the reads below
  // would wait for it forever.
  job->input.close();
  auto [out, err] = co_await (read_all(job->output) && read_all(job->errors));
  auto ended = co_await job->job.ended();
  if (!ended) co_return std::unexpected(ended.error());
  co_return Outcome{std::move(out), std::move(err), *ended};
}

class TempDir {
 public:
  TempDir() {
    // One counter for the whole process: with process id 4120 the folders end in 4120-1, 4120-2
    // and so on, so neither two objects nor two running programs share one.
    static std::atomic<int> made{0};
    path_ =
        fs::temp_directory_path() / ("ostrin-process-" + std::to_string(::GetCurrentProcessId()) +
                                     "-" + std::to_string(++made));
    fs::create_directories(path_);
  }
  ~TempDir() {
    // The error is dropped because a destructor must not throw; a folder that cannot be removed is
    // left behind.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A timeout of 0ms asks whether the process has already ended, without waiting. A wait that fails
// also gives false, so a false result alone does not prove that the process runs.
bool ends_within(HANDLE process, std::chrono::milliseconds timeout) {
  return ::WaitForSingleObject(process, static_cast<DWORD>(timeout.count())) == WAIT_OBJECT_0;
}

// The contents of `path` once it was written (the child renames it into place whole), polled
// up to `timeout`.
std::optional<std::string> wait_for_file(const fs::path& path, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::error_code ec;
    if (fs::exists(path, ec)) {
      std::string text(fs::file_size(path), '\0');
      UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, 0, nullptr));
      // The text counts only if as many bytes were read as the file held when measured. If the
      // open or the read fails, the loop simply tries again.
      DWORD got = 0;
      if (file &&
          ::ReadFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &got, nullptr) &&
          got == text.size())
        return text;
    }
    // Checked after the attempt, so the file is looked for at least once however short the
    // timeout.
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

// The child and grandchild of a "family" job, by the ids it wrote to its pid file.
struct Tree {
  UniqueHandle child, grandchild;
};

// A running process of the test child's, or none (ended, or its id taken by another program).
UniqueHandle open_test_child(DWORD pid) {
  // SYNCHRONIZE is needed for the waits, the query right for the image name below.
  UniqueHandle process(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  // A process that has ended can still be opened while someone holds a handle to it. Only a wait
  // that times out shows that it is still running.
  if (!process || ::WaitForSingleObject(process.get(), 0) != WAIT_TIMEOUT) return {};
  std::wstring image(32768, L'\0');
  // Goes in as the buffer's capacity and comes back as the length without the terminator, to which
  // the string is then cut.
  DWORD size = static_cast<DWORD>(image.size());
  if (!::QueryFullProcessImageNameW(process.get(), 0, image.data(), &size)) return {};
  image.resize(size);
  if (::lstrcmpiW(fs::path(image).filename().c_str(), L"test_child.exe") != 0) return {};
  return process;
}

// Needs both processes alive, so it has to be called before anything ends the job. Waits up to ten
// seconds for the file.
std::expected<Tree, std::string> open_tree(const fs::path& pid_file) {
  const auto text = wait_for_file(pid_file, 10s);
  if (!text) return std::unexpected("no pid file written at " + win::utf8(pid_file));
  const auto space = text->find(' ');
  if (space == std::string::npos) return std::unexpected("pid file holds '" + *text + "'");
  // The file holds two decimal ids. In "4120 4388" the space is at 4, so the first four characters
  // give the child and the text from position 5 the grandchild.
  Tree tree{open_test_child(std::stoul(text->substr(0, space))),
            open_test_child(std::stoul(text->substr(space + 1)))};
  if (!tree.child || !tree.grandchild) return std::unexpected("not both running: " + *text);
  return tree;
}

// Ids of the processes this one started that are still there.
std::set<DWORD> children_of_this_process() {
  std::set<DWORD> children;
  UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the structure's size is filled in first.
  entry.dwSize = sizeof entry;
  for (bool more = snapshot && ::Process32FirstW(snapshot.get(), &entry); more;
       more = ::Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ParentProcessID == ::GetCurrentProcessId()) children.insert(entry.th32ProcessID);
  }
  return children;
}

// Sets `name` in this process's environment for the life of the object.
class ScopedVariable {
 public:
  ScopedVariable(const wchar_t* name, const wchar_t* value) : name_(name) {
    ::SetEnvironmentVariableW(name, value);
  }
  // Removes the variable and does not bring back an earlier value, so it suits only names that
  // nothing else sets. The name is kept as a pointer and must outlive the object; the tests pass
  // literals.
  ~ScopedVariable() { ::SetEnvironmentVariableW(name_, nullptr); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const wchar_t* name_;
};

// The working folder of this process changed for the life of the object.
class ScopedFolder {
 public:
  // The old folder is saved before the change. The working folder belongs to the whole process, so
  // other threads see the change as well.
  explicit ScopedFolder(const fs::path& folder) : old_(fs::current_path()) {
    fs::current_path(folder);
  }
  ~ScopedFolder() { fs::current_path(old_); }
  ScopedFolder(const ScopedFolder&) = delete;
  ScopedFolder& operator=(const ScopedFolder&) = delete;

 private:
  fs::path old_;
};

class ProcessWinTest : public testing::Test {
 public:
  Runtime rt_;
};

TEST_F(ProcessWinTest, ExitCodesComeBack) {
  // Windows exit codes are 32 bits wide. Cut to one byte, 256 would come back as 0 and 70000 as
  // 112, so the last two values show that nothing is cut.
  for (const int code : {0, 1, 7, 255, 256, 70000}) {
    const auto r = rt_.block_on(run(child({"exit", std::to_string(code)})));
    ASSERT_TRUE(r) << code << ": " << r.error();
    EXPECT_EQ(r->code, code);
  }
}

TEST_F(ProcessWinTest, OutputAndErrorsAreReadToTheirEnd) {
  // 20000 lines are several times what a pipe buffers: the child blocks on one stream unless
  // both are read at once.
  for (const int count : {0, 1, 20000}) {
    const auto r = rt_.block_on(run(child({"lines", std::to_string(count)})));
    ASSERT_TRUE(r) << count << ": " << r.error();
    std::string out, err;
    for (int i = 1; i <= count; ++i) {
      out += "out " + std::to_string(i) + "\n";
      err += "err " + std::to_string(i) + "\n";
    }
    EXPECT_EQ(r->out, out) << count;
    EXPECT_EQ(r->err, err) << count;
    EXPECT_EQ(r->code, 0) << count;
  }
}

TEST_F(ProcessWinTest, ArgumentsArriveIntact) {
  const struct {
    std::vector<std::string> arguments;
    bool ascii;  // the C runtime's argv is in the ANSI code page
  } cases[] = {
      {{"plain", "two words", ""}, true},
      {{"", "", ""}, true},
      {{"a\"b", "\"", "\"\"", "\"quoted\""}, true},
      {{"\\", "\\\\", "trailing\\", "trailing space \\", "\\\"", "a\\\\\"b"}, true},
      {{"C:\\Program Files\\x\\", "\\\\server\\share"}, true},
      {{"tab\there", "\v", " lead", "trail "}, true},
      {{"gr\xc3\xbc\xc3\x9f"
        "e",
        "\xe2\x82\xac \xf0\x9f\x99\x82"},
       false},
  };
  for (const auto& c : cases) {
    std::string expected;
    // One argument to a line, so empty ones show as well: "plain", "two words" and "" give
    // "plain\ntwo words\n\n". No argument in the table may hold a newline.
    for (const auto& argument : c.arguments)
      expected += argument + "\n";
    for (const char* mode : {"args", "crt-args"}) {
      if (!c.ascii && std::string_view(mode) == "crt-args") continue;
      // The mode goes first and picks what the child does; it is not part of the expected output.
      std::vector<std::string> arguments{mode};
      arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
      const auto r = rt_.block_on(run(child(arguments)));
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->out, expected) << mode;
    }
  }
}

TEST_F(ProcessWinTest, EnvironmentChangesArrive) {
  // Set in this process, so the child would inherit all three if the request changed nothing.
  const ScopedVariable keep(L"OSTRIN_T_KEEP", L"kept");
  const ScopedVariable drop(L"OSTRIN_T_DROP", L"dropped");
  const ScopedVariable replace(L"OSTRIN_T_CASE", L"old");
  ProcessSpec request = child(
      {"env", "OSTRIN_T_KEEP", "OSTRIN_T_DROP", "OSTRIN_T_CASE", "OSTRIN_T_NEW", "OSTRIN_T_WIDE"});
  // Names in other cases than the shell's: Windows takes them for the same names.
  request.env.removals = {"ostrin_t_drop"};
  // One name is set twice, in two spellings. The later one wins with its value and its spelling,
  // so the output below has ostrin_t_new=2 and no line for the first.
  request.env.settings = {{"Ostrin_T_Case", "new"},
                          {"OSTRIN_T_NEW", "1"},
                          {"ostrin_t_new", "2"},
                          {"OSTRIN_T_WIDE",
                           "gr\xc3\xbc\xc3\x9f"
                           "e"}};
  auto r = rt_.block_on(run(request));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out,
            "OSTRIN_T_KEEP=kept\nOSTRIN_T_DROP unset\nOstrin_T_Case=new\nostrin_t_new=2\n"
            "OSTRIN_T_WIDE=gr\xc3\xbc\xc3\x9f"
            "e\n");

  // Settings in no order of their names come sorted, as Windows wants the block.
  request.env.settings = {{"OSTRIN_T_Z", "1"}, {"ostrin_t_a", "2"}, {"OSTRIN_T_M", "3"}};
  // The request is reused with its removal still in place; only settings and arguments are new.
  // Ignoring case, ostrin_t_a sorts first; by plain byte values it would come last, since lower
  // case follows upper case.
  request.arguments = {"env-sorted", "OSTRIN_T_"};
  r = rt_.block_on(run(request));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "sorted\n");
}

// The shell's own variables come as UTF-8 from the wide environment, whatever the code page.
TEST(EnvironmentVariable, ComesAsUtf8AndTellsUnsetFromEmpty) {
  // A thousand characters, two thousand bytes as UTF-8, so a value cut to a short fixed buffer
  // would show.
  const std::wstring long_value(1000, L'\u00e9');
  const ScopedVariable wide(L"OSTRIN_T_HOME", L"C:\\Users\\Jos\u00e9\\\u65e5");
  const ScopedVariable empty(L"OSTRIN_T_EMPTY", L"");
  const ScopedVariable long_one(L"OSTRIN_T_LONG", long_value.c_str());
  EXPECT_EQ(environment_variable("OSTRIN_T_HOME"), "C:\\Users\\Jos\xc3\xa9\\\xe6\x97\xa5");
  EXPECT_EQ(environment_variable("ostrin_t_home"), environment_variable("OSTRIN_T_HOME"));
  // An empty value and a missing variable must stay apart: here an empty string, below no value at
  // all.
  EXPECT_EQ(environment_variable("OSTRIN_T_EMPTY"), "");
  EXPECT_EQ(environment_variable("OSTRIN_T_LONG"), win::narrow(long_value));
  EXPECT_EQ(environment_variable("OSTRIN_T_UNSET"), std::nullopt);
}

TEST_F(ProcessWinTest, RunsInTheFolderAskedFor) {
  const TempDir folder;
  const struct {
    fs::path folder;
    fs::path expected;
  } cases[] = {
      {folder.path(), folder.path()}, {{}, fs::current_path()},  // none asked for: the shell's own
  };
  for (const auto& c : cases) {
    ProcessSpec request = child({"cwd"});
    request.folder = c.folder;
    const auto r = rt_.block_on(run(request));
    ASSERT_TRUE(r) << r.error();
    ASSERT_FALSE(r->out.empty());
    // Cuts the newline that ends the child's line. The check above is needed, since on empty
    // output size() - 1 would wrap around.
    const fs::path got(win::widen(std::string_view(r->out).substr(0, r->out.size() - 1)));
    // Asks whether both paths lead to the same folder and does not compare their text, as one
    // folder can be spelled in several ways, with short names or other letter case.
    EXPECT_TRUE(fs::equivalent(got, c.expected)) << r->out << " for " << win::utf8(c.expected);
  }
}

TEST_F(ProcessWinTest, RelativeProgramIsFoundFromTheWorkingFolder) {
  // Makes the child's own folder the working folder, so the bare file name below can be found
  // there.
  const ScopedFolder here(child_program().parent_path());
  const auto r = rt_.block_on(run(ProcessSpec{"test_child.exe", {"exit", "5"}, {}, {}}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->code, 5);
}

TEST_F(ProcessWinTest, StartFailuresCarryTheSystemsTextAndStartNothing) {
  const TempDir empty;
  // Declared after the folder it enters, so it is destroyed first: Windows does not remove a
  // folder that is still a process's working folder.
  const ScopedFolder here(empty.path());
  const struct {
    ProcessSpec request;
    DWORD error;
  } cases[] = {
      {{empty.path() / "missing.exe", {}, {}, {}}, ERROR_FILE_NOT_FOUND},
      // On PATH (in the system folder), but not in the working folder: never searched for.
      {{"cmd.exe", {"/c", "exit 0"}, {}, {}}, ERROR_FILE_NOT_FOUND},
      {{child_program(), {"exit", "0"}, {}, empty.path() / "no-such-folder"}, ERROR_DIRECTORY},
  };
  // Compared with a second listing after the failed starts. Only ids that are new count; a child
  // that went away in between does no harm.
  const std::set<DWORD> before = children_of_this_process();
  for (const auto& c : cases) {
    const auto r = rt_.block_on(run(c.request));
    ASSERT_FALSE(r) << win::utf8(c.request.program) << " started";
    EXPECT_EQ(r.error(), win::error_text(c.error)) << win::utf8(c.request.program);
  }
  const std::set<DWORD> after = children_of_this_process();
  for (const DWORD pid : after)
    EXPECT_TRUE(before.contains(pid)) << "a process was started: " << pid;
}

TEST_F(ProcessWinTest, InheritsNoHandleButItsStreams) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // Manual reset and signalled from the start: a wait does not clear it, so the first child's
  // check leaves the event as it was for the second.
  const UniqueHandle event(::CreateEventW(&inheritable, TRUE, TRUE, nullptr));
  ASSERT_TRUE(event) << win::last_error_text();
  // An inherited handle has the same value in the child, so the number can be passed on the
  // command line.
  const std::string value = std::to_string(reinterpret_cast<std::uintptr_t>(event.get()));

  // The check sees an inherited handle: a child that inherits every inheritable one.
  std::wstring line = L"\"" + child_program().wstring() + L"\" signalled " + win::widen(value);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION all{};
  // The fifth argument, TRUE, lets the child inherit every inheritable handle. CreateProcessW may
  // write to the command line, so it gets a buffer that can be changed.
  ASSERT_TRUE(::CreateProcessW(child_program().c_str(), line.data(), nullptr, nullptr, TRUE,
                               CREATE_NO_WINDOW, nullptr, nullptr, &startup, &all))
      << win::last_error_text();
  const UniqueHandle process(all.hProcess), thread(all.hThread);
  ASSERT_TRUE(ends_within(process.get(), 10s)) << "the child inheriting everything ends";
  DWORD signalled = 0;
  ASSERT_TRUE(::GetExitCodeProcess(process.get(), &signalled));
  // Without this proof that the child can notice the event, the "no" expected below would also
  // come from a check that never works.
  ASSERT_EQ(signalled, 1u) << "the check does not see an inherited handle";

  // The same number again, this time through start_job, where the handle must not arrive.
  const auto r = rt_.block_on(run(child({"signalled", value})));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "no\n");
  EXPECT_EQ(r->code, 0);
}

TEST_F(ProcessWinTest, ClosingTheInputEndsAnEchoingChild) {
  auto r = rt_.block_on([]() -> Task<std::expected<Outcome, std::string>> {
    // Made apart from the co_await: g++ 12 cannot keep an initializer list across one.
    ProcessSpec request = child({"echo"});
    auto job = co_await start_job(std::move(request), default_job_helper());
    if (!job) co_return std::unexpected(job.error());
    Outcome outcome;
    // Once the line is here, the child is known to have started, so the check that it still runs
    // is not made too early.
    outcome.out = co_await read_until(job->output, "ready");
    UniqueHandle process(::OpenProcess(SYNCHRONIZE, FALSE, job->job.pid()));
    EXPECT_TRUE(process && !ends_within(process.get(), 0ms)) << "reading its input";
    EXPECT_TRUE(job->input);
    job->input.close();
    EXPECT_FALSE(job->input);
    // Nothing was written to the child, so only the stream's end should follow and the whole
    // output stays "ready\n".
    outcome.out += co_await read_all(job->output);
    auto ended = co_await job->job.ended();
    if (!ended) co_return std::unexpected(ended.error());
    outcome.code = *ended;
    co_return outcome;
  }());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "ready\n");
  EXPECT_EQ(r->code, 0);
}

TEST_F(ProcessWinTest, ProgramEndTakesTheRestOfItsJobDown) {
  const TempDir dir;
  const fs::path pid_file = dir.path() / "pids";
  auto started = rt_.block_on(start_job(child({"family", win::utf8(pid_file), "eof"}), {}));
  ASSERT_TRUE(started) << started.error();
  // Opened while the input is still open: once it is closed the child exits, and there would be no
  // running tree to find.
  const auto tree = open_tree(pid_file);
  ASSERT_TRUE(tree) << tree.error();
  EXPECT_EQ(::GetProcessId(tree->child.get()), started->job.pid());
  started->input.close();  // the child reads end of file and exits 0
  const auto ended = rt_.block_on(started->job.ended());
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_EQ(*ended, 0);
  // No waiting time is allowed: ended() must not complete on the child's exit alone, but only when
  // the grandchild is gone too.
  EXPECT_TRUE(ends_within(tree->grandchild.get(), 0ms)) << "gone once the end is seen";
}

TEST_F(ProcessWinTest, DroppingTheJobEndsChildAndGrandchild) {
  const TempDir dir;
  const fs::path pid_file = dir.path() / "pids";
  // Declared outside the block so the process handles outlive the job, which is dropped at the
  // closing brace. Dropping gives nothing to await, so the checks after it allow five seconds.
  std::expected<Tree, std::string> tree;
  {
    auto started = rt_.block_on(start_job(child({"family", win::utf8(pid_file)}), {}));
    ASSERT_TRUE(started) << started.error();
    tree = open_tree(pid_file);
    ASSERT_TRUE(tree) << tree.error();
  }
  EXPECT_TRUE(ends_within(tree->child.get(), 5s)) << "the child ends";
  EXPECT_TRUE(ends_within(tree->grandchild.get(), 5s)) << "the grandchild ends";
}

TEST_F(ProcessWinTest, EndingAChildThatIgnoresItsInputEndsChildAndGrandchild) {
  const struct {
    const char* how;
    // A plain function pointer, which lambdas without captures convert to. kill_helper's wrapper
    // reports success so that both ways fit one signature.
    std::expected<void, std::string> (*end)(Job&);
  } cases[] = {
      {"terminate", [](Job& job) { return job.terminate(); }},
      {"kill_helper",
       [](Job& job) -> std::expected<void, std::string> {
         job.kill_helper();
         return {};
       }},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so the ids of an earlier case cannot be read for this one.
    const TempDir dir;
    const fs::path pid_file = dir.path() / "pids";
    auto started = rt_.block_on(start_job(child({"family", win::utf8(pid_file)}), {}));
    ASSERT_TRUE(started) << started.error();
    const auto tree = open_tree(pid_file);
    ASSERT_TRUE(tree) << tree.error();
    started->input.close();
    // Half a second without input shows that the child does not leave by itself, so its end
    // further down is the work of the call under test.
    EXPECT_FALSE(ends_within(tree->child.get(), 500ms)) << c.how << ": runs on without input";
    const auto done = c.end(started->job);
    ASSERT_TRUE(done) << c.how << ": " << done.error();
    const auto ended = rt_.block_on(started->job.ended());
    ASSERT_TRUE(ended) << c.how << ": " << ended.error();
    EXPECT_EQ(*ended, std::nullopt) << c.how << ": no exit code of its own";
    EXPECT_TRUE(ends_within(tree->child.get(), 0ms)) << c.how;
    EXPECT_TRUE(ends_within(tree->grandchild.get(), 0ms)) << c.how;
  }
}

TEST_F(ProcessWinTest, KillingTheShellEndsChildAndGrandchild) {
  const TempDir dir;
  const fs::path pid_file = dir.path() / "pids";
  const auto self = *own_folder() / "process_win_test.exe";
  // Both paths are quoted because they may hold spaces. main takes this form for the shell: the
  // program, --parent and one path.
  std::wstring line = L"\"" + self.wstring() + L"\" --parent \"" + pid_file.wstring() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION shell{};
  ASSERT_TRUE(::CreateProcessW(self.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                               nullptr, nullptr, &startup, &shell))
      << win::last_error_text();
  const UniqueHandle process(shell.hProcess), thread(shell.hThread);
  const auto tree = open_tree(pid_file);
  // A failed ASSERT leaves the test at once, and the shell would go on running with nobody to end
  // it.
  if (!tree) ::TerminateProcess(process.get(), 1);
  ASSERT_TRUE(tree) << tree.error();

  // TerminateProcess runs no more code in the shell, no destructors either, so the tree must go
  // without the supervisor's help.
  ASSERT_TRUE(::TerminateProcess(process.get(), 9)) << win::last_error_text();
  ASSERT_TRUE(ends_within(process.get(), 5s)) << "the shell ends";
  EXPECT_TRUE(ends_within(tree->child.get(), 5s)) << "the child ends";
  EXPECT_TRUE(ends_within(tree->grandchild.get(), 5s)) << "the grandchild ends";
}

void ignore_lines(ChildKind, Stream, const std::string&) {}

// The supervisor ends a child's whole tree, whether the child ends on its input's end ("eof")
// or ignores it, when it kills the child and when it shuts down.
TEST_F(ProcessWinTest, SupervisorEndsTheChildsWholeTree) {
  // A killed child has no exit code of its own, nor has one still running when the grace period is
  // over. One that leaves when its input closes reports 0.
  const struct {
    const char* name;
    bool ends_on_eof;
    bool shut_down;  // else killed
    std::optional<int> code;
  } cases[] = {
      {"killed", false, false, std::nullopt},
      {"shut down, ignoring its input", false, true, std::nullopt},
      {"shut down, ending on its input's end", true, true, 0},
  };
  for (const auto& c : cases) {
    const TempDir dir;
    const fs::path pid_file = dir.path() / "pids";
    // A supervisor of its own for each case, since two of the cases shut theirs down.
    auto supervisor = Supervisor::create(rt_);
    std::vector<std::string> arguments = {"family", win::utf8(pid_file)};
    if (c.ends_on_eof) arguments.push_back("eof");
    auto spawned = rt_.block_on(
        supervisor->spawn(ChildSpec{child(arguments), ChildKind::Serve}, ignore_lines));
    ASSERT_TRUE(spawned) << c.name << ": " << spawned.error();
    const auto tree = open_tree(pid_file);
    ASSERT_TRUE(tree) << c.name << ": " << tree.error();
    // Taken once the tree is up, so the time the processes need to start does not count.
    const auto start = std::chrono::steady_clock::now();
    constexpr auto kGrace = 500ms;
    if (c.shut_down) {
      rt_.block_on(supervisor->shutdown(kGrace));
    } else {
      supervisor->kill(*spawned);
    }
    // Also called after shutdown has returned: the outcome of a child that has already ended must
    // still be there to collect.
    EXPECT_EQ(rt_.block_on(supervisor->wait(*spawned)), c.code) << c.name;
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 30s) << c.name << ": ended by the shell, not by the child's own time limit";
    if (c.shut_down && !c.ends_on_eof) {
      // The bounds tell the two shutdowns apart: a child that ignores its input has to last the
      // full 500ms, while one that leaves at once must end sooner.
      EXPECT_GE(took, kGrace) << c.name << ": the grace period passes first";
    }
    if (c.ends_on_eof) {
      EXPECT_LT(took, kGrace) << c.name << ": no need to wait for the grace";
    }
    EXPECT_TRUE(ends_within(tree->child.get(), 5s)) << c.name;
    EXPECT_TRUE(ends_within(tree->grandchild.get(), 5s)) << c.name;
  }
}

// The shell the test that kills it from outside starts: its supervisor runs a family job
// writing `pid_file` as the service, and it awaits the job's end.
int run_as_parent(const fs::path& pid_file) {
  Runtime rt;
  auto supervisor = Supervisor::create(rt);
  // Supervisor and path come in as parameters, which the coroutine keeps in its own frame;
  // captures would live in the lambda object instead. The supervisor is only referred to, and
  // outlives block_on here.
  return rt.block_on([](Supervisor& supervisor, fs::path file) -> Task<int> {
    // Built before the co_await: g++ 12 cannot keep a braced list alive across it.
    ChildSpec request{child({"family", win::utf8(file)}), ChildKind::Serve};
    auto spawned = co_await supervisor.spawn(std::move(request), ignore_lines);
    if (!spawned) co_return 1;
    // Keeps the shell and its supervisor alive until the test kills this process. It returns by
    // itself only if the job ends first.
    co_await supervisor.wait(*spawned);
    co_return 0;
  }(*supervisor, pid_file));
}

}  // namespace
}  // namespace ostrin

int main(int argc, char** argv) {
  int count = 0;
  // Read from the wide command line, as argv is in the ANSI code page and could lose characters of
  // the path.
  wchar_t** arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (count == 3 && std::wstring_view(arguments[1]) == L"--parent") {
    // Copied before LocalFree, which frees the block that the argument strings lie in.
    const std::filesystem::path pid_file(arguments[2]);
    ::LocalFree(arguments);
    // Returns before GoogleTest is set up, so the shell runs no tests and its exit code is that of
    // run_as_parent.
    return ostrin::run_as_parent(pid_file);
  }
  ::LocalFree(arguments);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
