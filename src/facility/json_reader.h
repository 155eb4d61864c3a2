// The base of our strict JSON readers: a SAX handler that keeps the first error as text.
// nlohmann's DOM silently keeps the last of two equal keys, so the readers work on events.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace ostrin {

/// A number with a fraction or an exponent, as written.
struct JsonFloat {
  std::string_view text;
};
struct JsonBinary {};
/// A value that is not a string, an object or an array, as the parser gave it.
using JsonScalar = std::variant<std::nullptr_t, bool, nlohmann::json::number_integer_t,
                                nlohmann::json::number_unsigned_t, JsonFloat, JsonBinary>;

/// How an error text names a scalar's type: "null", "a boolean", "a number" or "binary data".
inline std::string_view described(const JsonScalar& value) {
  constexpr std::string_view names[] = {"null",     "a boolean", "a number",
                                        "a number", "a number",  "binary data"};
  return names[value.index()];
}

class JsonReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  // The readers take every scalar but strings in one place, scalar().
  bool null() final { return scalar(nullptr); }
  bool boolean(bool value) final { return scalar(value); }
  bool number_integer(number_integer_t value) final { return scalar(value); }
  bool number_unsigned(number_unsigned_t value) final { return scalar(value); }
  bool number_float(number_float_t, const string_t& text) final { return scalar(JsonFloat{text}); }
  bool binary(binary_t&) final { return scalar(JsonBinary{}); }

  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    std::string_view what = ex.what();
    if (auto close = what.find("] "); what.starts_with("[json.") && close != what.npos)
      what.remove_prefix(close + 2);
    return fail(std::string(what));
  }

  bool end_object() override { return leave(); }
  bool end_array() override { return leave(); }

  /// Runs this reader over `json`; text after the value is an error. Error: the first one.
  std::expected<void, std::string> read(std::string_view json) {
    // nlohmann skips a UTF-8 byte-order mark; JSON text does not begin with one.
    if (json.starts_with("\xEF\xBB\xBF"))
      return std::unexpected("unexpected byte-order mark at line 1 column 1");
    if (nlohmann::json::sax_parse(json, this, nlohmann::json::input_format_t::json,
                                  /*strict=*/true))
      return {};
    return std::unexpected(error_.empty() ? "invalid JSON" : error_);
  }

 protected:
  /// A scalar other than a string, wherever it stands.
  virtual bool scalar(const JsonScalar& value) = 0;
  /// How deep the reader is: 0 outside the value, 1 inside the top-level object.
  int depth() const { return depth_; }
  /// Called by the readers' start_object and start_array once they accept the value.
  bool enter() {
    ++depth_;
    return true;
  }
  /// Records `text` unless an earlier error stands; stops the reading.
  bool fail(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
  }

 private:
  bool leave() {
    --depth_;
    return true;
  }

  int depth_ = 0;
  std::string error_;
};

}  // namespace ostrin
