/*
 * Maps configuration text onto the config records and back, in TOML and JSON, and writes the
 * result to disk by replacing the file whole. Each record's `fields` overload visits its members
 * in declared order, passing the name, a reference, the presence rule and the expected-type text.
 * The TOML mapper, the JSON reader, the JSON writer and the TOML writer are all visitors over
 * those same lists. TOML mapping errors travel as `TomlMapFailure` up to `parse_config_toml`,
 * which renders them as an excerpt of the offending source line. `write_config_file` builds the
 * whole TOML text first, then writes it to a fresh temporary file beside the target and renames it
 * over the target.
 */
#include "config.hpp"

#include <algorithm>
#include <cerrno>
#include <concepts>
#include <cstdio>
#include <random>
#include <type_traits>

#include <fmt/format.h>
// toml++ 3.3 asserts (debug builds) or assumes (release builds) that a table header begins
// with a valid key character, although its parser reports that very error right after: a
// header such as "[=]" would abort the process or be undefined behaviour. Its internal checks
// become no-ops here so that the parser's own error path runs.
#pragma push_macro("NDEBUG")
#undef NDEBUG
// Defined before the include so the library sees it in place of its own assertion;
// push_macro/pop_macro give NDEBUG back its earlier state for the rest of this translation unit.
#define TOML_ASSERT(expr) static_cast<void>(0)
#include <toml++/toml.h>
#pragma pop_macro("NDEBUG")

#ifdef _WIN32
#include <windows.h>
#include <sddl.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "path_text.hpp"

namespace quillon {

namespace {

// ---------------------------------------------------------------------------------------
// The shape of the configuration, written once: each record lists its keys in declared
// order with their presence rule and the expected text its type errors name. The TOML and
// JSON readers and writers all walk these lists, so order and rules cannot drift apart.

enum class Presence {
  Required,         // a present table must hold it
  Defaulted,        // missing: keeps the record's default
  OptionalInTable,  // missing from a table: unset; required in the positional form
};

// These texts finish "invalid type: ..., expected X" messages. kPath has a second role: the
// writers compare a field's expected text against it by value and require such strings to be valid
// UTF-8.
constexpr std::string_view kText = "a string";
constexpr std::string_view kPath = "path string";
constexpr std::string_view kBool = "a boolean";
constexpr std::string_view kU16 = "u16";
constexpr std::string_view kU64 = "u64";
constexpr std::string_view kI64 = "i64";
constexpr std::string_view kSequence = "a sequence";
constexpr std::string_view kIpAddress = "IP address";
constexpr std::string_view kMode = "variant identifier";

// Specialised once per record. `count` must equal the number of `v(...)` calls in the matching
// `fields` overload, because every `seen` array is sized by it and indexed in visit order.
template <class R>
struct Record;

#define QUILLON_RECORD(T, COUNT)                        \
  template <>                                           \
  struct Record<T> {                                    \
    static constexpr std::string_view expected = "struct " #T; \
    static constexpr size_t count = COUNT;              \
  }
// Nine sections, matching the nine visits in the Config overload of `fields` below.
QUILLON_RECORD(Config, 9);
QUILLON_RECORD(CgpConfig, 4);
QUILLON_RECORD(DbConfig, 1);
QUILLON_RECORD(LogConfig, 3);
QUILLON_RECORD(PolicyConfig, 4);
QUILLON_RECORD(AcmeConfig, 3);
QUILLON_RECORD(RenewalConfig, 3);
QUILLON_RECORD(SmtpConfig, 8);
QUILLON_RECORD(EventToggles, 4);
QUILLON_RECORD(WebConfig, 2);
QUILLON_RECORD(CloudflareConfig, 2);
#undef QUILLON_RECORD

// A type is a record exactly when it has a `Record` specialisation.
// `std::optional<CloudflareConfig>` has none, so the readers and writers handle it in branches of
// its own.
template <class T>
concept IsRecord = requires { Record<std::remove_const_t<T>>::count; };

// Strips const, so one `fields` overload serves both the readers, which get mutable records, and
// the writers, which get const ones.
template <class T, class U>
concept Same = std::same_as<std::remove_const_t<T>, U>;

// Every section is Defaulted, so a missing section keeps its default and an empty document yields
// a default Config. The visit order here is also the order of the written TOML tables and of the
// positional (array) form.
template <class R, class V>
  requires Same<R, Config>
void fields(R& c, V&& v) {
  v("cgp", c.cgp, Presence::Defaulted, Record<CgpConfig>::expected);
  v("db", c.db, Presence::Defaulted, Record<DbConfig>::expected);
  v("log", c.log, Presence::Defaulted, Record<LogConfig>::expected);
  v("policy", c.policy, Presence::Defaulted, Record<PolicyConfig>::expected);
  v("acme", c.acme, Presence::Defaulted, Record<AcmeConfig>::expected);
  v("renewal", c.renewal, Presence::Defaulted, Record<RenewalConfig>::expected);
  v("smtp", c.smtp, Presence::Defaulted, Record<SmtpConfig>::expected);
  v("web", c.web, Presence::Defaulted, Record<WebConfig>::expected);
  v("cloudflare", c.cloudflare, Presence::Defaulted, Record<CloudflareConfig>::expected);
}

template <class R, class V>
  requires Same<R, CgpConfig>
void fields(R& c, V&& v) {
  v("host", c.host, Presence::Required, kText);
  v("port", c.port, Presence::Required, kU16);
  v("admin_user", c.admin_user, Presence::Required, kText);
  v("admin_pass", c.admin_pass, Presence::Required, kText);
}

template <class R, class V>
  requires Same<R, DbConfig>
void fields(R& c, V&& v) {
  v("path", c.path, Presence::Required, kPath);
}

template <class R, class V>
  requires Same<R, LogConfig>
void fields(R& c, V&& v) {
  v("dir", c.dir, Presence::Required, kPath);
  v("file", c.file, Presence::Required, kText);
  v("level", c.level, Presence::Required, kText);
}

template <class R, class V>
  requires Same<R, PolicyConfig>
void fields(R& c, V&& v) {
  // `mode` carries the kMode text so that a wrong type names a variant identifier. Its value goes
  // through `read_mode` in TOML and the string-only branch in JSON.
  v("mode", c.mode, Presence::Defaulted, kMode);
  v("list", c.list, Presence::Defaulted, kSequence);
  v("local_ips", c.local_ips, Presence::Defaulted, kSequence);
  v("auto_disable", c.auto_disable, Presence::Defaulted, kBool);
}

template <class R, class V>
  requires Same<R, AcmeConfig>
void fields(R& c, V&& v) {
  v("directory_url", c.directory_url, Presence::Required, kText);
  v("contact_email", c.contact_email, Presence::Required, kText);
  v("http01_dir", c.http01_dir, Presence::Required, kPath);
}

template <class R, class V>
  requires Same<R, RenewalConfig>
void fields(R& c, V&& v) {
  v("enabled", c.enabled, Presence::Required, kBool);
  v("interval_seconds", c.interval_seconds, Presence::Required, kU64);
  v("threshold_days", c.threshold_days, Presence::Required, kI64);
}

template <class R, class V>
  requires Same<R, SmtpConfig>
void fields(R& c, V&& v) {
  v("enabled", c.enabled, Presence::Required, kBool);
  v("host", c.host, Presence::Required, kText);
  v("port", c.port, Presence::Required, kU16);
  v("helo", c.helo, Presence::Required, kText);
  v("from", c.from, Presence::Required, kText);
  v("recipients", c.recipients, Presence::Required, kSequence);
  // The only OptionalInTable field. Leaving it out of a table resets it; in the positional form a
  // missing element here counts as too short an array.
  v("subject_prefix", c.subject_prefix, Presence::OptionalInTable, kText);
  // A nested record. In TOML it is written as its own `[smtp.events]` table after smtp's plain
  // keys.
  v("events", c.events, Presence::Defaulted, Record<EventToggles>::expected);
}

template <class R, class V>
  requires Same<R, EventToggles>
void fields(R& c, V&& v) {
  v("issuance_failed", c.issuance_failed, Presence::Defaulted, kBool);
  v("sans_shrunk", c.sans_shrunk, Presence::Defaulted, kBool);
  v("no_dns", c.no_dns, Presence::Defaulted, kBool);
  v("not_local", c.not_local, Presence::Defaulted, kBool);
}

template <class R, class V>
  requires Same<R, WebConfig>
void fields(R& c, V&& v) {
  v("enabled", c.enabled, Presence::Required, kBool);
  v("addr", c.addr, Presence::Required, kText);
}

template <class R, class V>
  requires Same<R, CloudflareConfig>
void fields(R& c, V&& v) {
  v("api_token", c.api_token, Presence::Required, kText);
  v("zone_id", c.zone_id, Presence::Required, kText);
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// A key missing from a table: OptionalInTable fields become unset.
template <class T>
void clear_optional(T& ref) {
  // For any non-optional type this does nothing, so an OptionalInTable rule only has an effect on
  // optional fields.
  if constexpr (IsOptional<T>::value) ref.reset();
}

template <class R>
std::string invalid_length(size_t given) {
  // For example, a LogConfig array of 2 elements gives "invalid length 2, expected struct
  // LogConfig with 3 elements"; with a count of 1 the plural "s" is dropped.
  const size_t n = Record<R>::count;
  return fmt::format("invalid length {}, expected {} with {} element{}", given, Record<R>::expected, n,
                     n == 1 ? "" : "s");
}

constexpr std::string_view kAllowAllExcept = "allow_all_except";
constexpr std::string_view kDenyAllExcept = "deny_all_except";

std::string_view mode_word(PolicyMode mode) {
  // Two-way choice: any value other than AllowAllExcept is written as the deny word.
  return mode == PolicyMode::AllowAllExcept ? kAllowAllExcept : kDenyAllExcept;
}

std::optional<PolicyMode> mode_from_word(std::string_view word) {
  // The match is exact and case-sensitive; any other word, including an empty one, gives nullopt,
  // and callers report it through `unknown_variant`.
  if (word == kAllowAllExcept) return PolicyMode::AllowAllExcept;
  if (word == kDenyAllExcept) return PolicyMode::DenyAllExcept;
  return std::nullopt;
}

std::string unknown_variant(std::string_view word) {
  return fmt::format("unknown variant `{}`, expected `{}` or `{}`", word, kAllowAllExcept, kDenyAllExcept);
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

bool valid_utf8(std::string_view s) {
  // Bytes below 0x80 are single-byte characters. A lead byte fixes the sequence length, and
  // `lo`/`hi` narrow the allowed range of the first continuation byte.
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      // 0xE0 needs a second byte of at least 0xA0, which rejects overlong three-byte forms. 0xED
      // capped at 0x9F rejects encoded surrogates, so "\xED\xA0\x80" fails.
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      // 0xF0 with a floor of 0x90 rejects overlong four-byte forms, and 0xF4 capped at 0x8F keeps
      // code points at or below U+10FFFF. Lead bytes 0x80–0xC1 and 0xF5–0xFF reach the final
      // `else`.
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // Runs before any continuation byte is read, so a sequence truncated at the end of the text
    // fails instead of reading past it.
    if (i + len > s.size()) return false;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b1 < lo || b1 > hi) return false;
    for (size_t k = 2; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

constexpr std::string_view kPathNotText = "path contains invalid UTF-8 characters";

// ---------------------------------------------------------------------------------------
// TOML reading.

// Where a mapping error points: a region of the source, or, for tables that no header or
// braces of their own define (dotted keys, parents implied by [a.b]), only the key path.
struct TomlAt {
  // Where toml++ located the node; used only when `known` is true.
  toml::source_region region;
  // False for tables given no place of their own. The report then names only `path`.
  bool known = false;
  // Dotted key path from the root, for example "smtp.events"; empty at the top level.
  std::string path;
};

// A plain struct and not an `Error`: it carries a source position and is caught only in
// `parse_config_toml`, which turns it into an Error with the excerpt.
struct TomlMapFailure {
  std::string message;
  TomlAt at;
};

[[noreturn]] void toml_fail(const TomlAt& at, std::string message) { throw TomlMapFailure{std::move(message), at}; }

// Byte offsets of toml++ positions (lines from 1, columns in code points from 1).
class SourceLines {
 public:
  // `starts_` holds the byte offset at which each line begins: "a\nb" gives {0, 2}. Text ending in
  // a newline gets a final empty line.
  explicit SourceLines(std::string_view text) : text_(text) {
    starts_.push_back(0);
    for (size_t i = 0; i < text.size(); ++i)
      if (text[i] == '\n') starts_.push_back(i + 1);
  }
  // The line's text without its line break.
  std::string_view line(size_t number) const {
    // Line numbers count from 1. An out-of-range number yields an empty view, and a CR before the
    // LF is dropped, so CRLF files show clean lines.
    if (number == 0 || number > starts_.size()) return {};
    size_t begin = starts_[number - 1];
    size_t end = number < starts_.size() ? starts_[number] - 1 : text_.size();
    std::string_view out = text_.substr(begin, end - begin);
    if (!out.empty() && out.back() == '\r') out.remove_suffix(1);
    return out;
  }
  size_t offset(const toml::source_position& pos) const {
    // Advances column − 1 code points from the line start, skipping continuation bytes, and never
    // crosses the line break. For the line "é=1", column 2 lands on byte 2, the '='. An unknown
    // line maps to the end of the text.
    if (pos.line == 0 || pos.line > starts_.size()) return text_.size();
    size_t i = starts_[pos.line - 1];
    for (size_t col = 1; col < pos.column && i < text_.size() && text_[i] != '\n'; ++col) {
      ++i;
      while (i < text_.size() && (static_cast<unsigned char>(text_[i]) & 0xC0) == 0x80) ++i;
    }
    return i;
  }
  // Returns NUL past the end, so the header scans in `defined_by_header` need no bounds checks of
  // their own.
  char at(size_t offset) const { return offset < text_.size() ? text_[offset] : '\0'; }

 private:
  std::string_view text_;
  std::vector<size_t> starts_;
};

bool before(const toml::source_position& a, const toml::source_position& b) {
  // Strict ordering by line, then column; equal positions are not "before".
  return a.line < b.line || (a.line == b.line && a.column < b.column);
}

// Holds a reference to the SourceLines, which must outlive the mapper.
class TomlMapper {
 public:
  explicit TomlMapper(const SourceLines& lines) : lines_(lines) {}

  // Where a child node points, given the key it hangs under.
  TomlAt child_at(const TomlAt& parent, const toml::key& key, const toml::node& node) const {
    // Paths join with dots: parent "smtp" plus key "events" gives "smtp.events". Inline tables and
    // non-table nodes always keep their region; a standard table keeps it only if a header names
    // it.
    TomlAt at{node.source(), true, parent.path.empty() ? std::string(key.str()) : parent.path + "." + std::string(key.str())};
    if (const auto* table = node.as_table(); table && !table->is_inline()) at.known = defined_by_header(key, *table);
    return at;
  }

  template <class T>
  void read(const TomlAt& at, const toml::node& node, T& out, std::string_view expected);

 private:
  // A table has a place of its own only when a [header] names it: not when dotted keys or a
  // deeper header brought it into being.
  bool defined_by_header(const toml::key& key, const toml::table& table) const {
    const auto& region = table.source();
    // The table's region must begin at a '[' in the source. A table brought in by dotted keys
    // starts elsewhere and so has no place of its own.
    if (region.begin.line == 0 || lines_.at(lines_.offset(region.begin)) != '[') return false;
    const auto& kr = key.source();
    const bool key_in_header =
        !before(kr.begin, region.begin) && (kr.begin.line == region.begin.line) && before(kr.begin, region.end);
    if (!key_in_header) return true;  // the key came earlier; this header defined the table later
    size_t after = lines_.offset(kr.end);
    while (lines_.at(after) == ' ' || lines_.at(after) == '\t') ++after;
    // In `[smtp.events]` the key "smtp" is followed by '.', so the smtp table was only implied and
    // gets false. The key "events" is followed by ']', so that header defines it.
    return lines_.at(after) == ']';
  }

  // Wording for "invalid type: X" messages. Floats use the JSON module's wording, so the TOML and
  // JSON paths describe the same value alike.
  static std::string describe(const toml::node& node) {
    switch (node.type()) {
      case toml::node_type::string: return "string " + quote(node.as_string()->get());
      case toml::node_type::integer: return fmt::format("integer `{}`", node.as_integer()->get());
      case toml::node_type::floating_point: return json::describe_float(node.as_floating_point()->get());
      case toml::node_type::boolean: return fmt::format("boolean `{}`", node.as_boolean()->get());
      case toml::node_type::array: return "sequence";
      default: return "map";  // tables, and date-times, which arrive as maps
    }
  }

  // Used only by `read_mode` when the value under the variant key is neither a table nor an array.
  static std::string_view type_name(const toml::node& node) {
    switch (node.type()) {
      case toml::node_type::string: return "string";
      case toml::node_type::integer: return "integer";
      case toml::node_type::floating_point: return "float";
      case toml::node_type::boolean: return "boolean";
      case toml::node_type::array: return "array";
      case toml::node_type::table: return "table";
      default: return "datetime";
    }
  }

  static bool is_datetime(const toml::node& node) {
    return node.is_date() || node.is_time() || node.is_date_time();
  }

  template <class R>
  void read_record(const TomlAt& at, const toml::node& node, R& out, std::string_view expected) {
    if (const auto* table = node.as_table()) {
      std::vector<std::pair<const toml::key*, const toml::node*>> entries;
      for (auto&& [k, v] : *table) entries.emplace_back(&k, &v);
      // Keys come sorted by name; errors are reported in file order.
      std::stable_sort(entries.begin(), entries.end(),
                       [](const auto& a, const auto& b) { return before(a.first->source().begin, b.first->source().begin); });
      // One flag per field, in `fields` visit order. The flags drive the duplicate check and the
      // missing-field pass in `finish_table`.
      std::array<bool, Record<R>::count> seen{};
      for (const auto& entry : entries) {
        const toml::key* key = entry.first;
        const toml::node* value = entry.second;
        size_t index = 0;
        // The visitor runs over every field for each entry, and `index` tracks the field position.
        // A key that matches no field is ignored without error.
        fields(out, [&](std::string_view name, auto& ref, Presence, std::string_view want) {
          if (name == key->str()) {
            if (seen[index]) toml_fail(at, fmt::format("duplicate field `{}`", name));
            seen[index] = true;
            read(child_at(at, *key, *value), *value, ref, want);
          }
          ++index;
        });
      }
      // Runs only after every entry is read, so a duplicate or bad value anywhere is reported
      // before any missing field.
      finish_table(at, out, seen);
      return;
    }
    if (const auto* array = node.as_array()) {
      // Elements map to fields in declared order. Elements beyond `count` are never visited and so
      // are ignored. Missing trailing elements are allowed only for Defaulted fields: an
      // AcmeConfig array of 2 fails on `http01_dir`.
      const size_t given = array->size();
      size_t index = 0;
      fields(out, [&](std::string_view, auto& ref, Presence presence, std::string_view want) {
        if (index < given) {
          const toml::node& element = *array->get(index);
          // An element error points at the element's own region but keeps the record's path, since
          // positional fields have no key.
          read(TomlAt{element.source(), true, at.path}, element, ref, want);
        } else if (presence != Presence::Defaulted) {
          toml_fail(at, invalid_length<R>(given));
        }
        ++index;
      });
      return;
    }
    if (is_datetime(node)) {
      // A date-time reads as a map that holds none of the record's keys.
      std::array<bool, Record<R>::count> seen{};
      // With every flag false, the first Required field fails as missing; a record whose fields
      // are all Defaulted keeps its defaults.
      finish_table(at, out, seen);
      return;
    }
    toml_fail(at, invalid_type(describe(node), expected));
  }

  template <class R>
  static void finish_table(const TomlAt& at, R& out, const std::array<bool, Record<R>::count>& seen) {
    size_t index = 0;
    fields(out, [&](std::string_view name, auto& ref, Presence presence, std::string_view) {
      if (!seen[index]) {
        // Required and missing is an error. OptionalInTable and missing is reset. Defaulted and
        // missing is left as it already was.
        if (presence == Presence::Required) toml_fail(at, fmt::format("missing field `{}`", name));
        if (presence == Presence::OptionalInTable) clear_optional(ref);
      }
      ++index;
    });
  }

  // Two forms are accepted: a plain string such as "deny_all_except", or a table with exactly one
  // key naming the variant whose value is an empty table or empty array, such as `{
  // deny_all_except = {} }`.
  void read_mode(const TomlAt& at, const toml::node& node, PolicyMode& out) {
    if (const auto* s = node.as_string()) {
      auto mode = mode_from_word(s->get());
      if (!mode) toml_fail(at, unknown_variant(s->get()));
      out = *mode;
      return;
    }
    const auto* table = node.as_table();
    if (!table) toml_fail(at, "wanted string or table");
    if (table->empty()) {
      // The wording depends on whether the empty table was written inline or as a header table.
      toml_fail(at, table->is_inline() ? "wanted exactly 1 element, found 0 elements"
                                       : "expected table with exactly 1 entry, found empty table");
    }
    if (table->size() > 1) toml_fail(at, "wanted exactly 1 element, more than 1 element");
    // toml++ iterators hand out a proxy that lives inside the iterator: keep the iterator.
    const auto first = table->begin();
    const toml::key& key = first->first;
    const toml::node& value = first->second;
    auto mode = mode_from_word(key.str());
    // An unknown variant is reported at the key itself, not at the table that holds it.
    if (!mode) toml_fail(TomlAt{key.source(), true, at.path}, unknown_variant(key.str()));
    const TomlAt value_at = child_at(at, key, value);
    if (const auto* t = value.as_table()) {
      if (!t->empty()) toml_fail(value_at, "expected empty table");
    } else if (const auto* a = value.as_array()) {
      if (!a->empty()) toml_fail(value_at, "expected empty array");
    } else {
      toml_fail(value_at, fmt::format("expected table, found {}", type_name(value)));
    }
    out = *mode;
  }

  // Borrowed; see the class comment.
  const SourceLines& lines_;
};

template <class T>
void TomlMapper::read(const TomlAt& at, const toml::node& node, T& out, std::string_view expected) {
  // Dispatch is at compile time, so a field type with no branch stops the build at the
  // `static_assert` below, not at run time.
  if constexpr (IsRecord<T>) {
    read_record(at, node, out, expected);
  } else if constexpr (std::same_as<T, std::optional<CloudflareConfig>>) {
    // A present section always becomes set and is filled from a fresh default before its keys are
    // read; only a missing section leaves it as it was.
    out.emplace();
    read_record(at, node, *out, expected);
  } else if constexpr (std::same_as<T, std::string> || std::same_as<T, std::optional<std::string>>) {
    // Plain and optional strings share this branch; assigning to the optional sets it.
    const auto* s = node.as_string();
    if (!s) toml_fail(at, invalid_type(describe(node), expected));
    out = s->get();
  } else if constexpr (std::same_as<T, bool>) {
    const auto* b = node.as_boolean();
    if (!b) toml_fail(at, invalid_type(describe(node), expected));
    out = b->get();
  } else if constexpr (std::same_as<T, uint16_t> || std::same_as<T, uint64_t> || std::same_as<T, int64_t>) {
    const auto* i = node.as_integer();
    if (!i) toml_fail(at, invalid_type(describe(node), expected));
    // toml++ integers are signed 64-bit, so i64 fields take any value. u16 must lie in 0..65535,
    // so port = 70000 gives "invalid value: integer `70000`, expected u16"; u64 only rejects
    // negatives.
    const int64_t v = i->get();
    if constexpr (std::same_as<T, uint16_t>) {
      if (v < 0 || v > 65535) toml_fail(at, invalid_value(describe(node), expected));
    } else if constexpr (std::same_as<T, uint64_t>) {
      if (v < 0) toml_fail(at, invalid_value(describe(node), expected));
    }
    out = static_cast<T>(v);
  } else if constexpr (std::same_as<T, std::vector<std::string>> || std::same_as<T, std::vector<IpAddr>>) {
    const auto* array = node.as_array();
    if (!array) toml_fail(at, invalid_type(describe(node), expected));
    // Cleared first, so the file's list replaces the default list instead of adding to it.
    out.clear();
    for (const auto& element : *array) {
      const TomlAt element_at{element.source(), true, at.path};
      const auto* s = element.as_string();
      if constexpr (std::same_as<T, std::vector<std::string>>) {
        if (!s) toml_fail(element_at, invalid_type(describe(element), kText));
        out.push_back(s->get());
      } else {
        if (!s) toml_fail(element_at, invalid_type(describe(element), kIpAddress));
        auto ip = parse_ip(s->get());
        // `parse_ip` yielding nothing fails at the element, with the shared message constant.
        if (!ip) toml_fail(element_at, std::string(kInvalidIpAddr));
        out.push_back(*ip);
      }
    }
  } else if constexpr (std::same_as<T, PolicyMode>) {
    read_mode(at, node, out);
  } else {
    static_assert(sizeof(T) == 0, "no TOML reader for this type");
  }
}

std::string toml_report(const SourceLines& lines, const std::string& message, const TomlAt& at) {
  // With no usable position, the message stands alone or is followed by "in `path`", as for a
  // table that only a deeper header implied.
  if (!at.known || at.region.begin.line == 0) {
    if (at.path.empty()) return message;
    return fmt::format("{}\nin `{}`", message, at.path);
  }
  const size_t line = at.region.begin.line;
  const size_t column = at.region.begin.column;
  const std::string_view content = lines.line(line);
  const std::string number = std::to_string(line);
  size_t width = 1;
  // Caret width covers the region on its line. A region ending at column 13 and starting at column
  // 8 gets 5 carets; any other shape gets at least one.
  if (at.region.end.line == line && at.region.end.column > column) {
    width = at.region.end.column - column;
  } else if (at.region.end.line > line) {
    // A region over several lines is marked to the end of its first line.
    size_t chars = 0;
    // Counts code points in the first line, skipping continuation bytes, so carets run from the
    // column to the line's end.
    for (unsigned char c : content)
      if ((c & 0xC0) != 0x80) ++chars;
    width = chars >= column ? chars - column + 1 : 1;
  }
  const std::string gutter(number.size() + 1, ' ');
  return fmt::format("TOML parse error at line {}, column {}\n{}|\n{} | {}\n{}|{}{}\n{}", line, column, gutter,
                     number, content, gutter, std::string(column, ' '), std::string(std::max<size_t>(width, 1), '^'),
                     message);
}

// ---------------------------------------------------------------------------------------
// JSON reading.

std::string describe_number(const json::Number& n) {
  // Integers are quoted with backticks like TOML integers; floats share the TOML path's wording.
  switch (n.type) {
    case json::Number::Type::Unsigned: return fmt::format("integer `{}`", n.u);
    case json::Number::Type::Signed: return fmt::format("integer `{}`", n.i);
    case json::Number::Type::Float: break;
  }
  return json::describe_float(n.f);
}

// Declared ahead because records and their fields read each other recursively.
template <class T>
void json_read(json::Reader& r, T& out, std::string_view expected);

template <class R>
void json_finish_object(json::Reader& r, R& out, const std::array<bool, Record<R>::count>& seen) {
  size_t index = 0;
  fields(out, [&](std::string_view name, auto& ref, Presence presence, std::string_view) {
    if (!seen[index]) {
      if (presence == Presence::Required) r.fail_data(fmt::format("missing field `{}`", name));
      if (presence == Presence::OptionalInTable) clear_optional(ref);
    }
    ++index;
  });
}

template <class R>
void json_read_record(json::Reader& r, R& out, std::string_view expected) {
  // Object members match by name; an array maps to fields by position; anything else is an invalid
  // type for the record.
  switch (r.peek()) {
    case json::Kind::Object: {
      r.begin_object();
      std::array<bool, Record<R>::count> seen{};
      while (auto key = r.next_member()) {
        bool matched = false;
        size_t index = 0;
        fields(out, [&](std::string_view name, auto& ref, Presence, std::string_view want) {
          // `matched` stops a second field from taking the same member. `index` still advances, so
          // `seen` stays aligned with the visit order.
          if (!matched && name == *key) {
            matched = true;
            if (seen[index]) r.fail_data(fmt::format("duplicate field `{}`", name));
            seen[index] = true;
            json::Reader::PathSegment segment(r, name);
            json_read(r, ref, want);
          }
          ++index;
        });
        // Unknown members are consumed and dropped, so their values must still be well-formed
        // JSON.
        if (!matched) r.skip_value();
      }
      json_finish_object(r, out, seen);
      return;
    }
    case json::Kind::Array: {
      r.begin_array();
      size_t given = 0;
      bool ended = false;
      fields(out, [&](std::string_view, auto& ref, Presence, std::string_view want) {
        // One element per field until the array runs out. After the first false from
        // `next_element` it is never asked again.
        if (!ended && r.next_element()) {
          json::Reader::PathSegment segment(r, given);
          json_read(r, ref, want);
          ++given;
        } else {
          ended = true;
        }
      });
      // Unlike the TOML path, an array with more elements than the record has fields is an error
      // here.
      if (!ended && r.next_element()) r.fail_syntax_ahead("trailing characters");
      size_t index = 0;
      fields(out, [&](std::string_view, auto&, Presence presence, std::string_view) {
        // A second pass, so the length error comes only after the given elements have been read.
        // WebConfig `[true]` gives "invalid length 1, expected struct WebConfig with 2 elements".
        if (index >= given && presence != Presence::Defaulted) r.fail_data(invalid_length<R>(given));
        ++index;
      });
      return;
    }
    default: r.fail_data(invalid_type(r.describe_unexpected(), expected));
  }
}

template <class T>
void json_read(json::Reader& r, T& out, std::string_view expected) {
  if constexpr (IsRecord<T>) {
    json_read_record(r, out, expected);
  } else if constexpr (std::same_as<T, std::optional<CloudflareConfig>>) {
    // Only JSON can express null. Null clears the section, and any other value fills a freshly
    // emplaced one.
    if (r.peek() == json::Kind::Null) {
      r.read_null();
      out.reset();
      return;
    }
    out.emplace();
    json_read_record(r, *out, expected);
  } else if constexpr (std::same_as<T, std::optional<std::string>>) {
    if (r.peek() == json::Kind::Null) {
      r.read_null();
      out.reset();
      return;
    }
    out.emplace();
    json_read(r, *out, expected);
  } else if constexpr (std::same_as<T, std::string>) {
    if (r.peek() != json::Kind::String) r.fail_data(invalid_type(r.describe_unexpected(), expected));
    out = r.read_string();
  } else if constexpr (std::same_as<T, bool>) {
    if (r.peek() != json::Kind::Bool) r.fail_data(invalid_type(r.describe_unexpected(), expected));
    out = r.read_bool();
  } else if constexpr (std::same_as<T, uint16_t> || std::same_as<T, uint64_t> || std::same_as<T, int64_t>) {
    if (r.peek() != json::Kind::Number) r.fail_data(invalid_type(r.describe_unexpected(), expected));
    const json::Number n = r.read_number();
    // A fractional or exponent form fails as a wrong type, not a wrong value.
    if (n.type == json::Number::Type::Float) r.fail_data(invalid_type(describe_number(n), expected));
    bool fits;
    // A Signed reading fails for u16 and u64; i64 accepts a Signed reading or an Unsigned one up
    // to INT64_MAX, so 9223372036854775808 fails.
    if constexpr (std::same_as<T, uint16_t>) {
      fits = n.type == json::Number::Type::Unsigned && n.u <= 65535;
    } else if constexpr (std::same_as<T, uint64_t>) {
      fits = n.type == json::Number::Type::Unsigned;
    } else {
      fits = n.type == json::Number::Type::Signed || n.u <= static_cast<uint64_t>(INT64_MAX);
    }
    if (!fits) r.fail_data(invalid_value(describe_number(n), expected));
    // Takes whichever member the reading filled; the checks above keep the cast in range.
    out = n.type == json::Number::Type::Signed ? static_cast<T>(n.i) : static_cast<T>(n.u);
  } else if constexpr (std::same_as<T, std::vector<std::string>> || std::same_as<T, std::vector<IpAddr>>) {
    if (r.peek() != json::Kind::Array) r.fail_data(invalid_type(r.describe_unexpected(), expected));
    r.begin_array();
    // Cleared first, so the JSON list replaces any default. The path index is `out.size()`, which
    // is the element's position because each pass pushes exactly one element.
    out.clear();
    while (r.next_element()) {
      json::Reader::PathSegment segment(r, out.size());
      if constexpr (std::same_as<T, std::vector<std::string>>) {
        if (r.peek() != json::Kind::String) r.fail_data(invalid_type(r.describe_unexpected(), kText));
        out.push_back(r.read_string());
      } else {
        if (r.peek() != json::Kind::String) r.fail_data(invalid_type(r.describe_unexpected(), kIpAddress));
        auto ip = parse_ip(r.read_string());
        if (!ip) r.fail_data(std::string(kInvalidIpAddr));
        out.push_back(*ip);
      }
    }
  } else if constexpr (std::same_as<T, PolicyMode>) {
    // JSON accepts only the string form of the mode; the table form exists only on the TOML path.
    if (r.peek() != json::Kind::String) r.fail_data(invalid_type(r.describe_unexpected(), expected));
    const std::string word = r.read_string();
    auto mode = mode_from_word(word);
    if (!mode) r.fail_data(unknown_variant(word));
    out = *mode;
  } else {
    static_assert(sizeof(T) == 0, "no JSON reader for this type");
  }
}

// ---------------------------------------------------------------------------------------
// JSON writing.

template <class T>
void json_write(std::string& out, const T& value, std::string_view expected) {
  // Records become objects keyed in `fields` order, absent optionals become null, and IP addresses
  // are written through `to_string`. The bool branch comes before the integral one because bool
  // counts as integral.
  if constexpr (IsRecord<T>) {
    out += '{';
    bool first = true;
    fields(value, [&](std::string_view name, const auto& ref, Presence, std::string_view want) {
      if (!first) out += ',';
      first = false;
      json::append_string(out, name);
      out += ':';
      json_write(out, ref, want);
    });
    out += '}';
  } else if constexpr (IsOptional<T>::value) {
    if (value) {
      json_write(out, *value, expected);
    } else {
      out += "null";
    }
  } else if constexpr (std::same_as<T, std::string>) {
    // A path field that is not valid UTF-8 cannot be written as JSON text, so it fails as a plain
    // Error.
    if (expected == kPath && !valid_utf8(value)) throw Error(std::string(kPathNotText));
    json::append_string(out, value);
  } else if constexpr (std::same_as<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::integral<T>) {
    out += fmt::format("{}", value);
  } else if constexpr (std::same_as<T, std::vector<std::string>> || std::same_as<T, std::vector<IpAddr>>) {
    out += '[';
    for (size_t i = 0; i < value.size(); ++i) {
      if (i > 0) out += ',';
      if constexpr (std::same_as<T, std::vector<IpAddr>>) {
        json::append_string(out, value[i].to_string());
      } else {
        json::append_string(out, value[i]);
      }
    }
    out += ']';
  } else if constexpr (std::same_as<T, PolicyMode>) {
    json::append_string(out, mode_word(value));
  } else {
    static_assert(sizeof(T) == 0, "no JSON writer for this type");
  }
}

// ---------------------------------------------------------------------------------------
// TOML writing.

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

std::string toml_string(std::string_view text) {
  bool quote_or_backslash = false, single_quote = false, other_control = false, tab = false;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') quote_or_backslash = true;
    if (c == '\'') single_quote = true;
    if (c == '\t') tab = true;
    if (is_control(c) && c != '\t') other_control = true;
  }
  // Three forms. Without quotes, backslashes or controls other than tab: a raw basic string. With
  // quotes or backslashes but no apostrophe, control or tab: a literal string, so C:\dir becomes
  // 'C:\dir'. Otherwise: an escaped basic string.
  if (!quote_or_backslash && !other_control) return fmt::format("\"{}\"", text);
  if (!single_quote && !other_control && !tab) return fmt::format("'{}'", text);
  std::string out = "\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (is_control(c)) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

template <class Items>
std::string toml_array(const Items& items) {
  // The items must already be TOML-formatted. Zero or one item stays on one line; more items go
  // one per line, indented four spaces, each with a trailing comma.
  if (items.empty()) return "[]";
  if (items.size() == 1) return "[" + items.front() + "]";
  std::string out = "[\n";
  for (const auto& item : items) out += "    " + item + ",\n";
  out += "]";
  return out;
}

void write_toml_line(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  out += " = ";
  out += value;
  out += '\n';
}

void write_toml_port(std::string& out, std::string_view key, uint16_t port) {
  write_toml_line(out, key, std::to_string(port));
}

void write_toml_subject_prefix(std::string& out, const std::optional<std::string>& prefix) {
  // An unset prefix writes no line; reading the table back then leaves it unset, so the round trip
  // keeps it.
  if (prefix) write_toml_line(out, "subject_prefix", toml_string(*prefix));
}

template <class R>
void write_toml_table(std::string& out, const std::string& header, const R& record);

void write_toml_events(std::string& out, const std::string& header, const EventToggles& events) {
  // Takes the nested table through the generic writer, which it calls before that template is
  // defined.
  write_toml_table(out, header, events);
}

template <class R>
void write_toml_table(std::string& out, const std::string& header, const R& record) {
  // A blank line separates each table from the previous one; the first table starts the text.
  if (!out.empty()) out += '\n';
  out += "[" + header + "]\n";
  const EventToggles* events = nullptr;
  fields(record, [&](std::string_view name, const auto& ref, Presence, std::string_view want) {
    using T = std::remove_cvref_t<decltype(ref)>;
    if constexpr (std::same_as<T, EventToggles>) {
      // Held back: any key written after a `[x.events]` header would belong to that subtable, so
      // the nested table must follow all of this table's keys.
      events = &ref;  // a table of its own, after this one's keys
    } else if constexpr (std::same_as<T, std::optional<std::string>>) {
      write_toml_subject_prefix(out, ref);
    } else if constexpr (std::same_as<T, std::string>) {
      // Serialisation errors are ConfigWriteError::Kind::Serialise and are thrown before any file
      // is touched.
      if (want == kPath && !valid_utf8(ref)) throw ConfigWriteError(ConfigWriteError::Kind::Serialise, std::string(kPathNotText));
      write_toml_line(out, name, toml_string(ref));
    } else if constexpr (std::same_as<T, bool>) {
      write_toml_line(out, name, ref ? "true" : "false");
    } else if constexpr (std::same_as<T, uint16_t>) {
      write_toml_port(out, name, ref);
    } else if constexpr (std::same_as<T, uint64_t>) {
      // TOML integers are signed 64-bit.
      if (ref > static_cast<uint64_t>(INT64_MAX)) {
        throw ConfigWriteError(ConfigWriteError::Kind::Serialise, "out-of-range value for u64 type");
      }
      write_toml_line(out, name, std::to_string(ref));
    } else if constexpr (std::same_as<T, int64_t>) {
      write_toml_line(out, name, std::to_string(ref));
    } else if constexpr (std::same_as<T, std::vector<std::string>>) {
      std::vector<std::string> items;
      for (const auto& s : ref) items.push_back(toml_string(s));
      // Each string is quoted first, then laid out by `toml_array`.
      write_toml_line(out, name, toml_array(items));
    } else if constexpr (std::same_as<T, std::vector<IpAddr>>) {
      std::vector<std::string> items;
      for (const auto& ip : ref) items.push_back(toml_string(ip.to_string()));
      write_toml_line(out, name, toml_array(items));
    } else if constexpr (std::same_as<T, PolicyMode>) {
      write_toml_line(out, name, toml_string(mode_word(ref)));
    } else {
      static_assert(sizeof(T) == 0, "no TOML writer for this type");
    }
  });
  if (events) write_toml_events(out, header + ".events", *events);
}

// ---------------------------------------------------------------------------------------
// Files.

// Reads the whole file; "read config {}" around the system's error.
std::string read_config_text(const std::filesystem::path& path) {
  // Every failure, from open to the UTF-8 check, is wrapped with this "read config <path>"
  // context.
  const std::string context = fmt::format("read config {}", path_to_utf8(path));
#ifdef _WIN32
  std::FILE* file = _wfopen(path.c_str(), L"rb");
#else
  std::FILE* file = std::fopen(path.c_str(), "rb");
#endif
  if (!file) throw Error(context, os_error_text(errno));
  std::string text;
  char buf[65536];
  while (true) {
    // Cleared before each read, so a leftover errno is not reported as this read's cause.
    errno = 0;
    size_t n = std::fread(buf, 1, sizeof buf, file);
    text.append(buf, n);
    // A short read means end of file or an error; `ferror` tells the two apart, with EIO standing
    // in when the read sets no errno.
    if (n < sizeof buf) {
      if (std::ferror(file)) {
        int code = errno != 0 ? errno : EIO;
        std::fclose(file);
        throw Error(context, os_error_text(code));
      }
      break;
    }
  }
  std::fclose(file);
  // The whole text is checked once, after it has been fully read.
  if (!valid_utf8(text)) throw Error(context, "stream did not contain valid UTF-8");
  return text;
}

[[noreturn]] void throw_write_error(int code) {
  // Every I/O failure while writing is ConfigWriteError::Kind::Write with the system's text.
  throw ConfigWriteError(ConfigWriteError::Kind::Write, os_error_text(code));
}

// A symlinked configuration path stays a symlink: the file it points to is replaced.
std::filesystem::path follow_symlinks(const std::filesystem::path& path) {
  std::filesystem::path p = path;
  // At most 40 links are followed before a loop error. A relative target resolves against the
  // link's own directory: a link in /etc/q pointing to ../c.toml gives /etc/q/../c.toml.
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    auto status = std::filesystem::symlink_status(p, ec);
    // A status error such as a missing path ends the walk, so a new file is created at the last
    // name reached.
    if (ec || !std::filesystem::is_symlink(status)) return p;
    auto target = std::filesystem::read_symlink(p, ec);
    if (ec) throw ConfigWriteError(ConfigWriteError::Kind::Write, os_error_text(ec));
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
#ifdef _WIN32
  throw_write_error(ERROR_CANT_RESOLVE_FILENAME);
#else
  throw_write_error(ELOOP);
#endif
}

std::filesystem::path temp_path_for(const std::filesystem::path& target) {
  // The temporary file goes in the target's own directory, so the final rename stays on one
  // filesystem. For "config.toml" the name is ".config.toml.tmp-" plus at least eight hex digits.
  static std::random_device rd;
  const std::string name = fmt::format(".{}.tmp-{:08x}", path_to_utf8(target.filename()), rd());
  return target.parent_path() / path_from_utf8(name);
}

#ifdef _WIN32

// Protected: no inherited entries. Full access for LocalSystem, the Administrators group and
// the file's owner (the account that writes it).
constexpr wchar_t kOwnerOnlySddl[] = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;OW)";

void write_file_replacing(const std::filesystem::path& target, const std::string& text) {
  // Windows path: create the temporary file owner-only, write and flush it, then swap it in,
  // deleting it on any failure.
  std::filesystem::path tmp;
  HANDLE file = INVALID_HANDLE_VALUE;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kOwnerOnlySddl, SDDL_REVISION_1, &descriptor, nullptr)) {
    throw_write_error(static_cast<int>(GetLastError()));
  }
  SECURITY_ATTRIBUTES attributes{};
  attributes.nLength = sizeof attributes;
  attributes.lpSecurityDescriptor = descriptor;
  attributes.bInheritHandle = FALSE;
  DWORD error = 0;
  // Up to 16 random names; only a name that already exists earns another try, and any other error
  // stops at once.
  for (int attempt = 0; attempt < 16; ++attempt) {
    tmp = temp_path_for(target);
    file = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    error = GetLastError();
    if (file != INVALID_HANDLE_VALUE || error != ERROR_FILE_EXISTS) break;
  }
  // Freed before the error check, so the descriptor is released on both paths.
  LocalFree(descriptor);
  if (file == INVALID_HANDLE_VALUE) throw_write_error(static_cast<int>(error));

  auto fail = [&](DWORD code) {
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    DeleteFileW(tmp.c_str());
    throw_write_error(static_cast<int>(code));
  };
  size_t done = 0;
  while (done < text.size()) {
    // WriteFile takes a DWORD length, so large texts go out in chunks of at most 1 GiB.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size() - done, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file, text.data() + done, chunk, &written, nullptr)) fail(GetLastError());
    done += written;
  }
  // Flushed before the swap, so the target never names a file whose content is not yet on disk.
  if (!FlushFileBuffers(file)) fail(GetLastError());
  CloseHandle(file);
  file = INVALID_HANDLE_VALUE;

  // ReplaceFileW keeps the old file's owner, DACL and attributes; a new file keeps the
  // owner-only DACL it was created with.
  const DWORD target_attributes = GetFileAttributesW(target.c_str());
  // Attributes serve only as an existence test: an existing target is replaced in place, otherwise
  // the temporary file is moved to the name.
  if (target_attributes != INVALID_FILE_ATTRIBUTES) {
    if (!ReplaceFileW(target.c_str(), tmp.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)) {
      fail(GetLastError());
    }
  } else if (!MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    fail(GetLastError());
  }
}

#else

// POSIX path: `stat` reads the old owner and mode from the target, which `write_file_replacing`
// receives with its symlinks already followed.
void write_file_replacing(const std::filesystem::path& target, const std::string& text) {
  struct stat old {};
  const bool replacing = ::stat(target.c_str(), &old) == 0;

  std::filesystem::path tmp;
  int fd = -1;
  // O_EXCL and O_NOFOLLOW refuse an existing name or a symlink planted at the temporary path; only
  // EEXIST retries, up to 16 names.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = temp_path_for(target);
    // Owner-only from the first moment; the mode is given to open(), never through the umask.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) throw_write_error(errno);

  auto fail = [&](int code) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw_write_error(code);
  };
  if (replacing) {
    // The new file takes the place of the old one with its owner and permissions. Owner
    // first: changing it may clear set-id bits that the mode then restores.
    if (old.st_uid != ::geteuid()) {
      // Changing the owner needs privilege; if the running user cannot give the new file the old
      // owner, the write fails and the old file stays.
      if (::fchown(fd, old.st_uid, old.st_gid) != 0) fail(errno);
    } else if (old.st_gid != ::getegid()) {
      if (::fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) fail(errno);
    }
    // Mask 07777 keeps the permission, set-id and sticky bits.
    if (::fchmod(fd, old.st_mode & 07777) != 0) fail(errno);
  } else if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
    fail(errno);
  }
  size_t done = 0;
  // Partial writes continue from where they stopped, and EINTR retries the same write.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    done += static_cast<size_t>(n);
  }
  // Synced before the rename, so the name never points at content not yet on disk.
  if (::fsync(fd) != 0) fail(errno);
  // Handled apart from `fail`, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    int code = errno;
    ::unlink(tmp.c_str());
    throw_write_error(code);
  }
  // rename replaces the target in one step; on failure the old file stays untouched and the
  // temporary one is removed.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int code = errno;
    ::unlink(tmp.c_str());
    throw_write_error(code);
  }
  // Make the rename itself durable; a failure here no longer endangers the old content.
  const std::filesystem::path dir = target.parent_path().empty() ? "." : target.parent_path();
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    // A failed directory sync is ignored: the rename has already taken place.
    ignore_failure([&] { ::fsync(dir_fd); });
    ::close(dir_fd);
  }
}

#endif

}  // namespace

Config parse_config_toml(std::string_view toml_text) {
  // Built over the same text that toml++ parses, so its line and column positions map back to
  // bytes for the excerpts.
  const SourceLines lines(toml_text);
  toml::parse_result parsed = toml::parse(toml_text);
  if (!parsed) {
    const auto& err = parsed.error();
    // Syntax errors from toml++ get the same excerpt format as mapping errors.
    throw Error(toml_report(lines, std::string(err.description()), TomlAt{err.source(), true, {}}));
  }
  Config config;
  TomlMapper mapper(lines);
  try {
    // The root table is read as a Config record; since every section is Defaulted, an empty
    // document gives defaults.
    mapper.read(TomlAt{parsed.table().source(), true, {}}, parsed.table(), config, Record<Config>::expected);
  } catch (const TomlMapFailure& failure) {
    throw Error(toml_report(lines, failure.message, failure.at));
  }
  return config;
}

Config load_config(const std::filesystem::path& path) {
  // Only a path whose metadata cannot be looked up (in practice: no such file) means defaults.
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  // A status error or a missing file gives defaults; every other failure is wrapped first with
  // "load config <path>", then with "parse TOML config".
  if (ec || !std::filesystem::exists(status)) return Config{};
  return with_context(fmt::format("load config {}", path_to_utf8(path)), [&] {
    std::string text = read_config_text(path);
    return with_context("parse TOML config", [&] { return parse_config_toml(text); });
  });
}

std::string config_to_json(const Config& config) {
  std::string out;
  // Writes a complete object for every record, with absent optionals as null.
  json_write(out, config, Record<Config>::expected);
  return out;
}

// Reads one Config value and leaves the reader just after it, for a caller that reads more.
Config parse_config_json(json::Reader& reader) {
  Config config;
  json_read(reader, config, Record<Config>::expected);
  return config;
}

Config parse_config_json(std::string_view json_text) {
  json::Reader reader(json_text);
  Config config = parse_config_json(reader);
  // Called once the config value is read, before the result is returned.
  reader.finish();
  return config;
}

std::string config_to_toml(const Config& config) {
  std::string out;
  // Each section becomes a table named after its key, in declared order. An unset optional section
  // is left out entirely.
  fields(config, [&](std::string_view name, const auto& section, Presence, std::string_view) {
    using T = std::remove_cvref_t<decltype(section)>;
    if constexpr (IsOptional<T>::value) {
      if (section) write_toml_table(out, std::string(name), *section);
    } else {
      write_toml_table(out, std::string(name), section);
    }
  });
  return out;
}

void write_config_file(const Config& config, const std::filesystem::path& path) {
  // The whole text is built first, so a serialisation error leaves the file on disk untouched;
  // symlinks are followed so the file they point to is replaced and the links stay.
  const std::string text = config_to_toml(config);
  write_file_replacing(follow_symlinks(path), text);
}

}  // namespace quillon
