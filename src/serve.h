// The Platform's local web service: started as a supervised child on a port of 127.0.0.1,
// ready once it prints "ok http://127.0.0.1:{port}/..." on its standard output.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>

#include "facility/process.h"
#include "facility/task.h"
#include "splash.h"
#include "supervise.h"

namespace ostrin {

struct ServeRequest {
  std::filesystem::path cli;
  EnvChanges env;  // the run environment: the Platform child environment, cli's folder first
  std::uint16_t port = 0;  // 0: the system chooses
  std::filesystem::path scratch;
  std::chrono::steady_clock::duration ready_limit = std::chrono::seconds(60);
};

/// A service that is ready.
struct ServiceRecord {
  boost::urls::url page;  // the root of the address it reported: http://127.0.0.1:{port}/
  std::uint32_t pid = 0;
  ChildHandle child;  // its end: Supervisor::wait
};

struct ServeError {
  enum class Kind { PortUnusable, ExitedEarly, NotReady, StartFailed };
  Kind kind = Kind::StartFailed;
  std::optional<int> code;               // ExitedEarly: the exit code, if any
  std::string error;                     // StartFailed: the start's own text
  std::chrono::seconds ready_limit{60};  // NotReady: the limit that passed

  /// "端口用不了", "服务一起来就退了（退出码 {code}）", "服务一起来就被停了",
  /// "服务 {seconds} 秒没起来" or "服务起不来：{error}".
  std::string text() const;
};

/// The root page address of a readiness line, or none when the line is not one: it starts
/// with the bytes "ok http://", and the address up to a tab (trimmed) has the scheme http,
/// the host 127.0.0.1 and an explicit port other than 80.
std::optional<boost::urls::url> readiness_address(std::string_view line);

/// Starts the service and waits until it is ready, has ended, or `ready_limit` passed (then
/// it is killed; a service that closed its output but runs on too). Its progress lines become
/// splash rows for as long as it runs.
Task<std::expected<ServiceRecord, ServeError>> launch_service(Supervisor& supervisor,
                                                              Splash& splash, ServeRequest request);

}  // namespace ostrin
