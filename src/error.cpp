#include "error.hpp"

#include "utf8.hpp"

namespace quillon {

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
    throw;
  } catch (const Error& e) {
    return e;
  } catch (const std::exception& e) {
    return Error(e.what());
  } catch (...) {
    return Error("unknown failure");
  }
}

void rethrow_with_context(std::string text) { throw Error(std::move(text), current_error()); }

std::string exit_report(const Error& error) {
  const auto& chain = error.chain();
  std::string out = "Error: " + chain.front() + "\n";
  if (chain.size() == 1) return out;
  out += "\nCaused by:\n";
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
  if (c == static_cast<char32_t>(quote)) {
    out += '\\';
    out += quote;
    return;
  }
  if (c < 0x20 || c == 0x7f) {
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
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      append_escaped(out, b, '"');
      ++i;
      continue;
    }
    // Multi-byte UTF-8 passes through unchanged; a byte that starts no valid sequence
    // is shown as U+FFFD, as a lossy conversion would.
    size_t len = b >= 0xF0 && b < 0xF5 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
    bool valid = len != 0 && i + len <= text.size();
    for (size_t k = 1; valid && k < len; ++k)
      valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    if (valid) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  out += '"';
  return out;
}

std::string quote_char(char32_t c) {
  std::string out = "'";
  append_escaped(out, c, '\'');
  out += '\'';
  return out;
}

std::string quote_opt(const std::optional<std::string>& text) {
  return text ? "Some(" + quote(*text) + ")" : std::string("None");
}

}  // namespace quillon
