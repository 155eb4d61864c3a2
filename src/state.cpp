/*
 * Turns the shell's state record into JSON text and back, and keeps the copy on disk behind a
 * mutex. Reading is event-driven: the reader notes which top-level key it is on, and the next
 * value either fills that field or fails the whole parse. Loading and updating share one locked
 * read, and an update applies the caller's change and saves before it lets go of the lock.
 * Problems leave the locked part as text and are logged afterwards.
 */
#include "state.h"

#include <limits>
#include <set>

#include <fmt/format.h>

#include "facility/file.h"
#include "facility/json_reader.h"
#include "log.h"

namespace ostrin {
namespace {

constexpr std::string_view kStateTarget = "ostrin::state";

enum class StateField { Port, SetupOk, LoginPath, CheckedAt, NewestManifest, Other };

StateField field_of(std::string_view key) {
  if (key == "port") return StateField::Port;
  if (key == "setup_ok") return StateField::SetupOk;
  if (key == "login_path") return StateField::LoginPath;
  if (key == "checked_at") return StateField::CheckedAt;
  if (key == "newest_manifest") return StateField::NewestManifest;
  return StateField::Other;
}

// `key` sets `current_`, and the value events that follow act on it only at depth 1. A nested
// value is entered only under an unknown key, so `current_` stays Other until the next top-level
// key.
class StateReader final : public JsonReader {
 public:
  ShellState state;

  bool string(string_t& v) override {
    return field([&](StateField f) {
      switch (f) {
        case StateField::SetupOk:
          state.setup_ok = v;
          return true;
        case StateField::LoginPath:
          state.login_path = v;
          return true;
        case StateField::NewestManifest:
          state.newest_manifest = v;
          return true;
        default:
          return wrong_type(f, "a string");
      }
    });
  }
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool key(string_t& k) override {
    if (depth() != 1) return true;
    // Checked before the key is classified, so an unknown key given twice fails as well, though
    // its values are ignored.
    if (!seen_.insert(k).second) return fail(fmt::format("duplicate field `{}`", k));
    current_ = field_of(k);
    return true;
  }

 private:
  static std::string_view name(StateField f) {
    // Indexed by the enum's value: a new StateField needs its name here at the same position.
    constexpr std::string_view names[] = {"port",       "setup_ok",        "login_path",
                                          "checked_at", "newest_manifest", "?"};
    return names[static_cast<int>(f)];
  }
  static std::string_view expected(StateField f) {
    switch (f) {
      case StateField::Port:
        return "an integer from 0 to 65535";
      case StateField::CheckedAt:
        return "a non-negative integer";
      default:
        return "a string";
    }
  }
  bool wrong_type(StateField f, std::string_view got) {
    return fail(fmt::format("invalid type: {}, expected {} for `{}`", got, expected(f), name(f)));
  }
  bool scalar(const JsonScalar& value) override {
    // Stands outside `field`, so a binary value fails even under an unknown key.
    if (std::holds_alternative<JsonBinary>(value)) return fail("unexpected binary value");
    return field([&](StateField f) {
      // An explicit null leaves the optional empty, the same as an absent key; `serialize_state`
      // relies on this.
      if (std::holds_alternative<std::nullptr_t>(value)) return true;
      if (std::holds_alternative<bool>(value)) return wrong_type(f, "a boolean");
      if (const auto* v = std::get_if<number_integer_t>(&value)) return negative(f, *v);
      if (const auto* v = std::get_if<number_unsigned_t>(&value)) return unsigned_value(f, *v);
      return float_value(f, std::get<JsonFloat>(value).text);
    });
  }
  // Applies `apply` to the top-level field being read; ignores what is inside other values.
  template <class F>
  bool field(F&& apply) {
    // Catches a document that is a bare scalar, null included, since the depth is tested before
    // `apply` sees the value.
    if (depth() == 0) return fail("expected an object");
    if (depth() != 1 || current_ == StateField::Other) return true;
    return apply(current_);
  }
  bool negative(StateField f, number_integer_t v) {
    // A signed value may still be zero or more; it then takes the same range checks as an unsigned
    // one.
    if (v >= 0) return unsigned_value(f, static_cast<number_unsigned_t>(v));
    if (f == StateField::Port || f == StateField::CheckedAt)
      return fail(fmt::format("invalid value: {}, expected {} for `{}`", v, expected(f), name(f)));
    return wrong_type(f, "a number");
  }
  bool unsigned_value(StateField f, number_unsigned_t v) {
    if (f == StateField::Port) {
      // Tested before the narrowing cast: 65535 is stored, while 65536 fails instead of wrapping
      // to 0.
      if (v > std::numeric_limits<std::uint16_t>::max())
        return fail(fmt::format("invalid value: {}, expected {} for `port`", v, expected(f)));
      state.port = static_cast<std::uint16_t>(v);
      return true;
    }
    if (f == StateField::CheckedAt) {
      state.checked_at = v;
      return true;
    }
    return wrong_type(f, "a number");
  }
  // No float is converted, not even a whole one: 80.0 for `port` is an error, not 80.
  bool float_value(StateField f, std::string_view text) {
    if (f == StateField::Port || f == StateField::CheckedAt)
      return fail(
          fmt::format("invalid value: {}, expected {} for `{}`", text, expected(f), name(f)));
    return wrong_type(f, "a number");
  }
  bool open(bool object) {
    if (depth() == 0 && !object) return fail("expected an object");
    // A known field never holds an object or array, so only unknown keys get past this to `enter`.
    if (depth() == 1 && current_ != StateField::Other)
      return wrong_type(current_, object ? "a map" : "a sequence");
    return enter();
  }

  StateField current_ = StateField::Other;
  std::set<std::string, std::less<>> seen_;
};

void append_value(std::string& out, const auto& value) {
  if (!value) {
    out += "null";
  } else if constexpr (std::is_same_v<std::decay_t<decltype(*value)>, std::string>) {
    // Strings go through the JSON library for quoting and escaping; with `replace`, invalid UTF-8
    // becomes U+FFFD where the default handler would throw.
    out += nlohmann::json(*value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } else {
    out += fmt::format("{}", *value);
  }
}

}  // namespace

std::expected<ShellState, std::string> parse_state(std::string_view json) {
  StateReader reader;
  // On an error the fields filled so far are dropped with the reader, so callers never get half a
  // state.
  if (auto read = reader.read(json); !read) return std::unexpected(read.error());
  return reader.state;
}

std::string serialize_state(const ShellState& s) {
  std::string out = "{\n  \"port\": ";
  append_value(out, s.port);
  out += ",\n  \"setup_ok\": ";
  append_value(out, s.setup_ok);
  out += ",\n  \"login_path\": ";
  append_value(out, s.login_path);
  out += ",\n  \"checked_at\": ";
  append_value(out, s.checked_at);
  out += ",\n  \"newest_manifest\": ";
  append_value(out, s.newest_manifest);
  out += "\n}";
  return out;
}

StateFile::StateFile(std::filesystem::path path) : path_(std::move(path)) {
  temporary_ = path_;
  // Swaps the last extension only: shell.json becomes shell.json.tmp in the same folder, which
  // lets a rename put it in place.
  temporary_.replace_extension("json.tmp");
}

ShellState StateFile::load() {
  Read read;
  {
    std::lock_guard lock(mutex_);
    read = read_locked();
  }
  report_unreadable(read);
  return std::move(read.state);
}

void StateFile::update(const std::function<void(ShellState&)>& change) {
  Read read;
  std::expected<void, std::string> saved;
  {
    std::lock_guard lock(mutex_);
    read = read_locked();
    // After an unreadable file `change` starts from an empty state, and the save then replaces
    // that file: fields it does not set are written as null.
    change(read.state);
    saved = save_locked(read.state);
  }
  report_unreadable(read);
  if (!saved)
    log::warn(kStateTarget, "state.unwritable path={} error={}", path_.string(), saved.error());
}

StateFile::Read StateFile::read_locked() {
  auto bytes = read_whole_file(path_);
  if (!bytes) {
    // A missing file leaves `problem` empty, which is what keeps `report_unreadable` quiet about
    // it.
    if (bytes.error().missing) return {};
    return {{}, std::move(bytes.error().text)};
  }
  auto parsed = parse_state(*bytes);
  if (!parsed) return {{}, std::move(parsed.error())};
  return {std::move(*parsed), {}};
}

void StateFile::report_unreadable(const Read& read) const {
  if (!read.problem.empty())
    log::warn(kStateTarget, "state.unreadable path={} error={}", path_.string(), read.problem);
}

std::expected<void, std::string> StateFile::save_locked(const ShellState& state) {
  // The folder has to exist before the temporary file can be written into it; a failure here ends
  // the save with the state file untouched.
  if (auto made = make_folders(path_.parent_path()); !made) return made;
  return replace_file(path_, temporary_, serialize_state(state));
}

}  // namespace ostrin
