/*
 * Turns the environment and the user's folders into a configuration, then builds the shell object
 * from it. resolve_config settles paths and addresses in order and returns the first error that
 * prevents a start; build_shell then makes the two HTTP clients and the supervisor and hands them
 * to the constructor. Afterwards the shell holds the current service record behind a mutex, each
 * stored record having its own key, so that a caller can remove just the record it stored.
 */
#include "shell.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "build_config.h"
#include "facility/app.h"
#include "facility/conventions.h"
#include "facility/file.h"
#include "facility/process.h"
#include "facility/text.h"
#include "facility/url.h"
#include "log.h"

namespace ostrin {
namespace {

constexpr std::string_view kShellTarget = "ostrin::shell";

// For constants built into the program: a failure here cannot come from user input, so it ends the
// process instead of returning an error.
[[noreturn]] void hard_coded(const char* what) {
  std::fputs(what, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

// The "/" added to the origin gives the base a root path, against which "index.html" resolves to
// "/index.html".
boost::urls::url splash_url() {
  const std::string origin_text = fmt::format("{}/", kAssetOrigin);
  auto origin = boost::urls::parse_absolute_uri(origin_text);
  if (!origin) hard_coded("写死的地址");
  auto page = boost::urls::parse_relative_ref("index.html");
  if (!page) hard_coded("写死的路径");
  boost::urls::url url;
  if (!boost::urls::resolve(*origin, *page, url)) hard_coded("写死的路径");
  return url;
}

// Set and not empty.
std::optional<std::string> non_empty(const Environment& environment, std::string_view name) {
  auto value = environment(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

bool is_web_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https";
}

}  // namespace

std::expected<boost::urls::url, std::string> parse_web_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::unexpected(parsed.error().message());
  boost::urls::url url(*parsed);
  // As a browser reads it: scheme and host in lower case, an http(s) address names a host,
  // and its port fits in 16 bits.
  url.normalize_scheme();
  // Other schemes are returned with just the scheme normalized; the host and port rules below
  // apply to http and https.
  if (!is_web_scheme(url.scheme())) return url;
  if (url.encoded_host().empty()) return std::unexpected(std::string("empty host"));
  url.set_encoded_host(ascii_lower(url.encoded_host()));
  if (!parse_port(url.port()))
    return std::unexpected(fmt::format("port {} out of range", url.port()));
  return url;
}

std::optional<std::string> process_environment(std::string_view name) {
  return environment_variable(name);
}

std::expected<std::filesystem::path, std::string> log_folder(const UserFolders& folders) {
  if (!folders.state) return std::unexpected("找不到日志文件夹");
  return *folders.state / build::kIdentifier / "logs";
}

std::expected<boost::urls::url, std::string> resolve_dist(std::optional<std::string> value) {
  // An empty value counts as unset here, which is why the caller can pass the variable unfiltered.
  std::string text = value && !value->empty() ? utf8_lossy(*value)
                                              : fmt::format("{}/fernwork/dist", build::kDistOrigin);
  // Leaves exactly one slash at the end: "x//" becomes "x", then "x/". Without it, resolving a
  // relative file name would replace the last folder instead of adding to it. A value made of
  // slashes alone ends as "/", which has no scheme and is refused as no address.
  while (!text.empty() && text.back() == '/')
    text.pop_back();
  const std::string base = text + "/";
  auto parsed = parse_web_url(base);
  if (!parsed)
    return std::unexpected(
        fmt::format("{} 不是地址：{}（{}）", "CIRRIX_DIST", text, parsed.error()));
  if (parsed->scheme() != "https")
    return std::unexpected(
        fmt::format("{} 只认 https，这里是 {}：{}", "CIRRIX_DIST", parsed->scheme(), text));
  return parsed;
}

// Prefers the runtime folder. The temporary folder may be shared between users, so there the user
// id becomes part of the name, for example "-1000" at the end. Any refusal by make_private_folder
// is returned as text; no other folder is tried.
std::expected<std::filesystem::path, std::string> scratch_folder(const UserFolders& folders) {
  std::filesystem::path folder;
  if (folders.runtime)
    folder = *folders.runtime / build::kIdentifier;
  else if (folders.temporary)
    folder = *folders.temporary / fmt::format("{}-{}", build::kIdentifier, folders.user_id);
  else
    return std::unexpected("找不到临时文件夹");
  auto made = make_private_folder(folder);
  if (made) return folder;
  std::string text;
  const FolderRefusal& refusal = made.error();
  switch (refusal.kind) {
    case FolderRefusal::Kind::System:
      text = fmt::format("建不了临时文件夹 {}：{}", folder.string(), refusal.text);
      break;
    case FolderRefusal::Kind::Link:
      text = fmt::format("临时文件夹 {} 是个链接，不用它", folder.string());
      break;
    case FolderRefusal::Kind::Owner:
      text = fmt::format("临时文件夹 {} 属于别的用户（uid {}），不用它", folder.string(),
                         refusal.owner);
      break;
    case FolderRefusal::Kind::Access:
      // The mode is printed in octal with at least three digits, so decimal 493 reads as 755.
      text = fmt::format("临时文件夹 {} 别的用户也能进（权限 {:03o}），不用它", folder.string(),
                         refusal.mode);
      break;
  }
  return std::unexpected(std::move(text));
}

std::expected<ShellConfig, std::string> resolve_config(const Environment& environment,
                                                       const UserFolders& folders) {
  ShellConfig config;
  config.splash_url = splash_url();
  auto logs = log_folder(folders);
  if (!logs) return std::unexpected(logs.error());
  config.log_folder = *logs;
  config.log_file = *logs / "shell.log";

  if (!folders.home) return std::unexpected("找不到用户主目录");
  auto home = non_empty(environment, "CIRRIX_HOME");
  config.home = home ? utf8_path(*home) : *folders.home / ".cirrix";
  auto cli = non_empty(environment, "CIRRIX_DESKTOP_CLI");
  // Set by the override alone: a non-empty CIRRIX_DESKTOP_CLI makes it true, whatever the path
  // points to.
  config.from_source = cli.has_value();
  // The default lies under config.home, so home must be settled first; a changed CIRRIX_HOME moves
  // the program path along with it.
  config.cli =
      cli ? utf8_path(*cli) : config.home / "bin" / fmt::format("cirrix{}", kProgramSuffix);

  // An unusable address does not stop the start: the error is kept in config.dist for whoever
  // needs the address later, and the log line below prints it in place of the URL.
  config.dist = resolve_dist(environment("CIRRIX_DIST"));

  auto scratch = scratch_folder(folders);
  if (!scratch) return std::unexpected(scratch.error());
  config.scratch = std::move(*scratch);

  config.version = build::kVersion;
  log::info(kShellTarget, "shell.start version={} cli={} from_source={} home={} dist={}",
            config.version, config.cli.string(), config.from_source, config.home.string(),
            config.dist ? std::string(config.dist->buffer()) : config.dist.error());

  if (!folders.data) return std::unexpected("找不到数据文件夹");
  config.data_folder = *folders.data / build::kIdentifier;
  config.state_path = config.data_folder / "shell.json";
  return config;
}

// config_in is moved from at once, so the later initializers read the member `config`. That member
// must therefore stay declared before `state` and `navigation`, because members are initialized in
// declaration order.
Shell::Shell(ShellConfig config_in, Host& host_in, Runtime& runtime_in, HttpClient dist,
             HttpClient local, std::shared_ptr<Supervisor> supervisor_in, ShellSettings settings_in)
    : config(std::move(config_in)),
      settings(std::move(settings_in)),
      host(host_in),
      runtime(runtime_in),
      dist_client(std::move(dist)),
      local_client(std::move(local)),
      state(config.state_path),
      supervisor(std::move(supervisor_in)),
      splash(runtime),
      navigation(host, splash, config.splash_url),
      downloads(host, downloads_folder) {}

std::optional<ServiceRecord> Shell::service() const {
  std::lock_guard lock(service_mutex_);
  return service_;
}

std::uint64_t Shell::store_service(ServiceRecord record) {
  // Declared before the lock because locals are destroyed in reverse order: the mutex is released
  // first, then the old record goes, so its destructors never run under the lock.
  std::optional<ServiceRecord> replaced;  // dropped once the lock is released
  std::lock_guard lock(service_mutex_);
  replaced = std::exchange(service_, std::move(record));
  // The new key makes earlier ones stale: after stores that returned 4 and 5, take_service(4) is
  // refused and take_service(5) succeeds.
  return ++service_key_;
}

bool Shell::take_service(std::uint64_t key) {
  std::optional<ServiceRecord> taken;
  std::lock_guard lock(service_mutex_);
  // Guards against a late caller removing a newer service than the one it stored; a second call
  // with the same key also gets false, as the record is gone by then.
  if (!service_ || key != service_key_) return false;
  taken = std::exchange(service_, std::nullopt);
  return true;
}

std::optional<std::string> Shell::base_path() {
  std::lock_guard lock(base_path_mutex_);
  // PATH is read on the first call and kept, so a later change to the process's own PATH does not
  // show up here. The mutex lets concurrent first calls agree on one value.
  if (!base_path_) base_path_ = process_environment("PATH");
  return *base_path_;
}

std::expected<std::unique_ptr<Shell>, std::string> build_shell(ShellConfig config, Host& host,
                                                               Runtime& runtime,
                                                               ShellSettings settings) {
  // Reads config.version, so it has to come before `config` is moved into the shell below. If
  // either client cannot be made, its error is returned before a supervisor is created.
  auto dist = make_dist_client(config.version);
  if (!dist) return std::unexpected(dist.error());
  auto local = make_local_client();
  if (!local) return std::unexpected(local.error());
  return std::make_unique<Shell>(std::move(config), host, runtime, std::move(*dist),
                                 std::move(*local), Supervisor::create(runtime),
                                 std::move(settings));
}

}  // namespace ostrin
