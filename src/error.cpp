#include "error.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include <boost/system/system_error.hpp>

#include "utf8.hpp"

namespace quillon {

// The new context goes first and the cause's whole chain follows it, so the outermost text leads;
// one reserve covers the copy.
Error::Error(std::string context, const Error& cause) {
  chain_.reserve(cause.chain_.size() + 1);
  chain_.push_back(std::move(context));
  chain_.insert(chain_.end(), cause.chain_.begin(), cause.chain_.end());
}

std::string Error::render() const {
  std::string out;
  for (const auto& text : chain_) {
    if (!out.empty()) out += ": ";
    out += text;
  }
  return out;
}

Error current_error() {
  try {
    // Rethrowing the active exception lets the clauses below sort it by type; Error and
    // system_error both derive from std::exception, so they must be caught before it. Called with
    // no exception being handled, the bare throw calls std::terminate.
    throw;
  } catch (const Error& e) {
    return e;
  } catch (const boost::system::system_error& e) {
    // Its what() carries the category, the code and the throwing source location; people
    // read the system's message with the code, as os_error_text writes it.
    const auto& ec = e.code();
    std::string text = ec.category() == boost::system::system_category() ||
                               ec.category() == boost::system::generic_category()
                           ? os_error_text(ec.value())
                           : ec.message();
    // A context given at the throw stands before the code's own text, joined by ": ".
    std::string_view prefix = e.what();
    // what() holds the throw's context, then ": ", then the code's own text; cutting both off
    // leaves the context alone. Example: "bind: " followed by own gives a two-entry chain {"bind",
    // text}; a what() that is only own gives a single entry.
    const std::string own = ec.what();
    if (prefix.ends_with(own)) prefix.remove_suffix(own.size());
    if (prefix.ends_with(": ")) prefix.remove_suffix(2);
    return prefix.empty() ? Error(std::move(text)) : Error(std::string(prefix), std::move(text));
  } catch (const std::exception& e) {
    return Error(e.what());
  } catch (...) {
    return Error("unknown failure");
  }
}

void rethrow_with_context(std::string text) { throw Error(std::move(text), current_error()); }

std::string exit_report(const Error& error) {
  const auto& chain = error.chain();
  // front() exists because every constructor puts at least one text in the chain.
  std::string out = "Error: " + chain.front() + "\n";
  if (chain.size() == 1) return out;
  out += "\nCaused by:\n";
  // With two or more causes each gets a right-aligned index counted from 0, as "    0: "; a single
  // cause is indented by four spaces. Later lines of a multi-line cause are indented to the width
  // of that prefix.
  const bool numbered = chain.size() > 2;
  for (size_t i = 1; i < chain.size(); ++i) {
    std::string prefix = numbered ? fmt::format("{:>5}: ", i - 1) : std::string(4, ' ');
    const std::string indent(prefix.size(), ' ');
    std::string_view text = chain[i];
    bool first = true;
    while (true) {
      size_t nl = text.find('\n');
      out += first ? prefix : indent;
      out += text.substr(0, nl);
      out += '\n';
      first = false;
      if (nl == std::string_view::npos) break;
      text.remove_prefix(nl + 1);
    }
  }
  return out;
}

std::string os_error_text(int code) {
  return fmt::format("{} (os error {})", std::system_category().message(code), code);
}

std::string errno_text(int code) {
#ifdef _WIN32
  // errno values are not Win32 codes, so the generic category supplies their text.
  return fmt::format("{} (os error {})", std::generic_category().message(code), code);
#else
  return os_error_text(code);
#endif
}

std::string os_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return os_error_text(ec.value());
  return ec.message();
}

namespace {

struct CodeRange {
  char32_t first, last;
};
constexpr CodeRange kEscapedRanges[] = {
#include "error_escapes.inc"
};

// Characters that are not printable (controls, format characters, separators other than
// the space, private use, unassigned) and combining marks, which would otherwise join
// the character before them, are written as \u{..}.
bool needs_unicode_escape(char32_t c) {
  // The ranges must be sorted and disjoint: upper_bound finds the first range starting above c,
  // and only the one before it can contain c.
  auto it = std::upper_bound(std::begin(kEscapedRanges), std::end(kEscapedRanges), c,
                             [](char32_t v, const CodeRange& r) { return v < r.first; });
  return it != std::begin(kEscapedRanges) && c <= std::prev(it)->last;
}

void append_escaped(std::string& out, char32_t c, char quote) {
  switch (c) {
    case '\t':
      out += "\\t";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\0':
      out += "\\0";
      return;
    default:
      break;
  }
  // Only the quote in use is escaped: quote_char escapes ' but leaves ", and quote does the
  // reverse.
  if (c == static_cast<char32_t>(quote)) {
    out += '\\';
    out += quote;
    return;
  }
  if (needs_unicode_escape(c)) {
    out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
    return;
  }
  append_utf8(out, c);
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (size_t i = 0; i < text.size();) {
    // A byte that starts no valid sequence is shown as U+FFFD, as a lossy conversion would.
    char32_t c;
    size_t len = decode_utf8(text, i, c);
    // One U+FFFD stands for each invalid run; invalid_utf8_run decides how many bytes that run
    // covers.
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      i += invalid_utf8_run(text, i);
      continue;
    }
    append_escaped(out, c, '"');
    i += len;
  }
  out += '"';
  return out;
}

void append_controls_escaped(std::string& out, std::string_view text) {
  size_t kept = 0;  // start of the stretch not yet appended
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    char32_t c;
    size_t len = 1;
    // C0 controls other than the tab, and DEL, are one byte; a C1 control is the pair C2 80..C2
    // 9F, whose second byte equals the code point. Example: C2 9B yields U+009B.
    if ((b < 0x20 && b != '\t') || b == 0x7F) {
      c = b;
    } else if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      c = static_cast<unsigned char>(text[i + 1]);
      len = 2;
    } else {
      continue;
    }
    // The untouched stretch before the control goes out in one append; then i skips the second
    // byte of a C1 pair and kept moves past the control.
    out.append(text.substr(kept, i - kept));
    append_escaped(out, c, '"');
    i += len - 1;
    kept = i + 1;
  }
  out.append(text.substr(kept));
}

std::string quote_char(char32_t c) {
  std::string out = "'";
  append_escaped(out, c, '\'');
  out += '\'';
  return out;
}

std::string quote_opt(const std::optional<std::string>& text) {
  // Example: a value of abc gives Some("abc"); no value gives None.
  return text ? "Some(" + quote(*text) + ")" : std::string("None");
}

}  // namespace quillon
