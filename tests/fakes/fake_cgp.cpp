/*
 * A fake CGP command-line server on loopback TCP for tests. One io_context thread accepts
 * connections and runs a coroutine per connection, which reads CRLF-ended lines, records each one,
 * takes any scripted CgpFault rule for its verb and argument, and then answers either as the fault
 * dictates or with handle's normal reply. That reply is built from shared in-memory accounts,
 * settings and domains. All of this state lives in State behind one mutex, which the public
 * setters and inspectors also lock, and a condition variable lets wait_idle see changes.
 * load_fixture can set up the whole state from JSON.
 */
#include "fakes/fake_cgp.hpp"

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include "cgp_parser.hpp"
#include "error.hpp"

namespace quillon::test {

namespace asio = boost::asio;
using asio::ip::tcp;

// ---- faults ----

CgpFault CgpFault::error(uint16_t code, std::string text) {
  // Replaces the normal reply with the line "code text".
  CgpFault f;
  f.kind = Kind::Error;
  f.code = code;
  f.text = std::move(text);
  return f;
}
// Sends nothing and keeps the connection open, so the client waits on an answer that never comes.
CgpFault CgpFault::silence() {
  CgpFault f;
  f.kind = Kind::Silence;
  return f;
}
// Ends the connection without any reply.
CgpFault CgpFault::close() {
  CgpFault f;
  f.kind = Kind::Close;
  return f;
}
// Sends the status line and every block line but the last, then closes.
CgpFault CgpFault::close_mid_block() {
  CgpFault f;
  f.kind = Kind::CloseMidBlock;
  return f;
}
// Sends the bytes exactly as given in place of the reply.
CgpFault CgpFault::raw(std::string bytes) {
  CgpFault f;
  f.kind = Kind::Raw;
  f.bytes = std::move(bytes);
  return f;
}
CgpFault CgpFault::stream(std::string prefix, std::string fill, std::chrono::milliseconds every) {
  // An empty fill would never grow the 64 KiB chunk in stream, so that loop would not end.
  if (fill.empty()) throw std::invalid_argument("a stream fault needs something to repeat");
  CgpFault f;
  f.kind = Kind::Stream;
  f.bytes = std::move(prefix);
  f.fill = std::move(fill);
  f.every = every;
  return f;
}
// Each line gets CRLF, e.g. {"200 a","b"} becomes "200 a\r\nb\r\n".
CgpFault CgpFault::lines(const std::vector<std::string>& lines) {
  std::string bytes;
  for (const auto& l : lines) bytes += l + "\r\n";
  return raw(std::move(bytes));
}
// The reply is the normal one, but UPDATEDOMAINSETTINGS then stores nothing.
CgpFault CgpFault::ignore() {
  CgpFault f;
  f.kind = Kind::Ignore;
  return f;
}
// Only the delay is set; every other field keeps the default, which is the fault returned when no
// rule matches, so the normal reply follows the pause.
CgpFault CgpFault::delayed(std::chrono::milliseconds d) {
  CgpFault f;
  f.delay = d;
  return f;
}
// Writes this one reply's block in the multi-line layout, whatever the server-wide setting.
CgpFault CgpFault::multi_line_block() {
  CgpFault f;
  f.multi_line = true;
  return f;
}
// The entries are laid over the settings in the GETSERVERSETTINGS and GETDOMAINEFFECTIVESETTINGS
// replies only; nothing is stored.
CgpFault CgpFault::overlay_settings(std::map<std::string, std::string> entries) {
  CgpFault f;
  f.overlay = std::move(entries);
  return f;
}
// The modifiers below copy the fault and change a single field, so they can be chained.
CgpFault CgpFault::after(std::chrono::milliseconds d) const {
  CgpFault f = *this;
  f.delay = d;
  return f;
}
CgpFault CgpFault::then_close() const {
  CgpFault f = *this;
  f.close_after = true;
  return f;
}
// For an Error fault this makes the command take its normal effect before the error line is sent.
CgpFault CgpFault::still_applied() const {
  CgpFault f = *this;
  f.apply = true;
  return f;
}

// ---- state ----

namespace {

// ASCII letters only; every other byte is left as is, so name matching is ASCII case-insensitive.
std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool iequal(std::string_view a, std::string_view b) { return upper(a) == upper(b); }

// A key made only of these characters is written unquoted in replies; any other key, including an
// empty one, is quoted.
bool bare_key(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.' || c == '@' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// First word and the rest after it (leading blanks removed).
std::pair<std::string_view, std::string_view> split_word(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  // Only spaces separate words; a tab stays inside a word.
  std::size_t sp = s.find(' ');
  if (sp == std::string_view::npos) return {s, {}};
  std::string_view rest = s.substr(sp + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  return {s.substr(0, sp), rest};
}

struct Rule {
  std::string verb;
  std::optional<std::string> arg;
  // Uses left: 0 is never matched, a positive count falls by one per use, and a negative count
  // never runs out.
  int remaining;
  CgpFault fault;
};

struct Domain {
  std::string name;
  std::map<std::string, std::string> settings;
};

// One reply: a status line and, for a data reply, the block's lines.
struct Answer {
  explicit Answer(std::string status_line, std::vector<std::string> block_lines = {}, bool close_after = false)
      : status(std::move(status_line)), block(std::move(block_lines)), close(close_after) {}
  std::string status;
  std::vector<std::string> block;
  bool close = false;
};

// Login state for one connection; a new USER clears the authentication, so PASS must follow it.
struct Connection {
  std::optional<std::string> user;
  bool authenticated = false;
};

// For example {"A":"1","b c":"2"} gives the single line {A=1;"b c"=2;}. Values are written raw,
// exactly as they were stored.
std::vector<std::string> dict_lines(const std::map<std::string, std::string>& entries, bool multi_line) {
  auto key_text = [](const std::string& k) { return bare_key(k) ? k : FakeCgpServer::quoted(k); };
  if (!multi_line) {
    std::string line = "{";
    for (const auto& [k, v] : entries) line += key_text(k) + "=" + v + ";";
    line += "}";
    return {line};
  }
  std::vector<std::string> out{"{"};
  for (const auto& [k, v] : entries) out.push_back("  " + key_text(k) + " = " + v + ";");
  out.push_back("}");
  return out;
}

// For example {"a","b c"} gives (a,"b c"). In the multi-line form every item but the last ends
// with a comma.
std::vector<std::string> array_lines(const std::vector<std::string>& items, bool multi_line) {
  auto item_text = [](const std::string& i) { return bare_key(i) ? i : FakeCgpServer::quoted(i); };
  if (!multi_line) {
    std::string line = "(";
    for (std::size_t i = 0; i < items.size(); ++i) line += (i ? "," : "") + item_text(items[i]);
    line += ")";
    return {line};
  }
  std::vector<std::string> out{"("};
  for (std::size_t i = 0; i < items.size(); ++i)
    out.push_back("  " + item_text(items[i]) + (i + 1 < items.size() ? "," : ""));
  out.push_back(")");
  return out;
}

Answer data_answer(std::vector<std::string> block) { return Answer("200 data follow", std::move(block)); }

}  // namespace

struct FakeCgpServer::State {
  State() : ctx(std::make_unique<asio::io_context>(1)), acceptor(std::make_unique<tcp::acceptor>(*ctx)) {}
  // The thread is stopped and joined first, so no handler can run during teardown. The acceptor
  // and context are then reset here instead of by member order, because destroying the coroutine
  // frames runs serve's Open guard, which locks mutex, and mutex is declared after them and would
  // otherwise be gone.
  ~State() {
    ctx->stop();
    if (thread.joinable()) thread.join();
    // Pending connections end here, while the rest of the state is still alive.
    acceptor.reset();
    ctx.reset();
  }

  std::unique_ptr<asio::io_context> ctx;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::thread thread;
  uint16_t port = 0;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // One account exists from the start; clear_accounts removes it.
  std::vector<std::pair<std::string, std::string>> accounts{{"admin", "secret"}};
  std::string banner = "200 fake CommuniGate Pro CLI ready";
  // The code and text sent in reply to every USER line.
  uint16_t user_code = 300;
  std::string user_text = "password required";
  std::map<std::string, std::string> server_settings;
  std::map<std::string, std::string> default_settings;
  std::vector<Domain> domains;
  bool multi_line = false;
  std::vector<Rule> rules;
  // Every command line from every connection, in arrival order, with its trailing CR and LF
  // removed; the banner is not included.
  std::vector<std::string> received;
  bool quit = false;
  int accepted = 0;
  // accepted only ever grows; open counts connections whose serve coroutine is still running.
  int open = 0;
  std::unique_ptr<std::ofstream> log;

  // Returns the first match. The pointer is only valid while the mutex is held and the domains
  // vector is unchanged.
  Domain* find_domain(std::string_view name) {
    for (auto& d : domains)
      if (iequal(d.name, name)) return &d;
    return nullptr;
  }

  // Records the line and takes the fault scripted for it, if any.
  CgpFault on_line(const std::string& line, std::string_view verb, std::string_view arg) {
    // The line is recorded and QUIT is flagged before any fault is taken, so both hold even when
    // the fault withholds the reply.
    std::lock_guard lock(mutex);
    received.push_back(line);
    if (log) {
      *log << line << '\n';
      log->flush();
    }
    if (upper(verb) == "QUIT") quit = true;
    changed.notify_all();
    return take_fault_locked(verb, arg);
  }

  // Used for the banner, which has no line of its own and looks up rules under the verb "BANNER".
  CgpFault take_fault(std::string_view verb, std::string_view arg) {
    std::lock_guard lock(mutex);
    return take_fault_locked(verb, arg);
  }

  CgpFault take_fault_locked(std::string_view verb, std::string_view arg) {
    // Rules for one argument come before rules for the whole verb.
    for (int pass = 0; pass < 2; ++pass) {
      for (auto it = rules.begin(); it != rules.end(); ++it) {
        if (it->remaining == 0 || !iequal(it->verb, verb)) continue;
        if (pass == 0 ? !(it->arg && iequal(*it->arg, arg)) : it->arg.has_value()) continue;
        CgpFault f = it->fault;
        // The erase invalidates it, and the function returns at once, so the iterator is never
        // used again.
        if (it->remaining > 0 && --it->remaining == 0) rules.erase(it);
        return f;
      }
    }
    return CgpFault{};
  }

  // The normal effect and answer of one command line.
  Answer handle(Connection& conn, std::string_view line, const CgpFault& f) {
    auto [verb_text, rest] = split_word(line);
    const std::string verb = upper(verb_text);
    const bool multi = f.multi_line || multi_line;
    std::lock_guard lock(mutex);
    if (verb == "QUIT") return Answer("200 CommuniGate Pro CLI session closed", {}, true);
    if (verb == "USER") {
      // The rest of the line, which may be empty, becomes the user name.
      conn.user = std::string(rest);
      conn.authenticated = false;
      return Answer{fmt::format("{} {}", user_code, user_text)};
    }
    if (verb == "PASS") {
      bool ok = false;
      // Succeeds if any account matches the pending USER name and the password, which is the whole
      // rest of the line, trailing spaces included. Without a USER line it always fails.
      for (const auto& [u, p] : accounts) ok = ok || (conn.user && *conn.user == u && p == rest);
      conn.authenticated = ok;
      return Answer(ok ? "200 login OK" : "515 password is wrong");
    }
    // NOOP, QUIT, USER and PASS work before login; every command below needs it.
    if (verb == "NOOP") return Answer("200 OK");
    if (!conn.authenticated) return Answer("500 not logged in");
    if (verb == "GETSERVERSETTINGS") {
      auto entries = server_settings;
      for (const auto& [k, v] : f.overlay) entries[k] = v;
      return data_answer(dict_lines(entries, multi));
    }
    if (verb == "LISTDOMAINS") {
      std::vector<std::string> names;
      for (const auto& d : domains) names.push_back(d.name);
      return data_answer(array_lines(names, multi));
    }
    if (verb == "GETDOMAINEFFECTIVESETTINGS") {
      // The layers apply in order of strength: defaults, then the domain's own settings, then the
      // fault's overlay, each overriding the ones before.
      Domain* d = find_domain(trim(rest));
      if (!d) return Answer("512 unknown domain name");
      auto entries = default_settings;
      for (const auto& [k, v] : d->settings) entries[k] = v;
      for (const auto& [k, v] : f.overlay) entries[k] = v;
      return data_answer(dict_lines(entries, multi));
    }
    if (verb == "UPDATEDOMAINSETTINGS") {
      // The domain name is the first word and the rest is parsed as a dictionary; a parse error
      // becomes a 500 line carrying the rendered error.
      auto [name, dict_text] = split_word(rest);
      Domain* d = find_domain(name);
      if (!d) return Answer("512 unknown domain name");
      SettingsDict update;
      try {
        update = parse_dict(dict_text, kDictKeysLimit);
      } catch (const Error& e) {
        return Answer("500 " + e.render());
      }
      if (f.kind != CgpFault::Kind::Ignore)
        for (auto& [k, v] : update) d->settings[k] = std::move(v);
      return Answer("200 OK");
    }
    return Answer("500 unknown command");
  }
};

namespace {

using State = FakeCgpServer::State;

// bytes is taken by value, so the buffer lives in the coroutine frame for the whole write. The
// result is false on any write error.
asio::awaitable<bool> send(tcp::socket& socket, std::string bytes) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

// Sends the fault's prefix, then its fill until a write fails (the client has gone).
asio::awaitable<void> stream(tcp::socket& socket, const CgpFault& f) {
  if (!co_await send(socket, f.bytes)) co_return;
  std::string chunk = f.fill;
  // Without pauses, whole runs of fills keep the writes few.
  if (f.every.count() == 0)
    while (chunk.size() < 64 * 1024) chunk += f.fill;
  asio::steady_timer timer(socket.get_executor());
  // The loop only ends when a write fails, that is, when the client has gone.
  while (co_await send(socket, chunk)) {
    if (f.every.count() == 0) continue;
    timer.expires_after(f.every);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// Writes the status line and then at most block_lines block lines, each ending in CRLF.
std::string wire(const Answer& a, std::size_t block_lines) {
  std::string out = a.status + "\r\n";
  for (std::size_t i = 0; i < block_lines && i < a.block.size(); ++i) out += a.block[i] + "\r\n";
  return out;
}

// Carries out one command under its fault. Returns false when the connection is to end.
asio::awaitable<bool> respond(State* st, tcp::socket& socket, Connection& conn, std::string_view line,
                              const CgpFault& f, const Answer* fixed) {
  // The delay comes before every kind, Silence and Close included.
  if (f.delay.count() > 0) {
    asio::steady_timer timer(socket.get_executor(), f.delay);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  using Kind = CgpFault::Kind;
  switch (f.kind) {
    case Kind::Silence: co_return true;
    case Kind::Close: co_return false;
    case Kind::Raw:
      if (!co_await send(socket, f.bytes)) co_return false;
      co_return !f.close_after;
    case Kind::Stream: co_await stream(socket, f); co_return false;
    case Kind::Error:
      // The normal effect runs with no fault and its answer is thrown away. This never happens for
      // the banner, which has a fixed answer.
      if (f.apply && !fixed) st->handle(conn, line, CgpFault{});
      if (!co_await send(socket, fmt::format("{} {}\r\n", f.code, f.text))) co_return false;
      co_return !f.close_after;
    default: break;
  }
  // The banner passes its fixed greeting here; every other line is answered by handle.
  Answer a = fixed ? *fixed : st->handle(conn, line, f);
  if (f.kind == Kind::CloseMidBlock) {
    // For a block such as {"{","a=1;","}"}, this sends the status line, "{" and "a=1;" before
    // closing. With an empty block only the status line goes out.
    co_await send(socket, wire(a, a.block.empty() ? 0 : a.block.size() - 1));
    co_return false;
  }
  if (!co_await send(socket, wire(a, a.block.size()))) co_return false;
  co_return !(a.close || f.close_after);
}

asio::awaitable<void> serve(State* st, tcp::socket socket) {
  // The guard's destructor runs however the coroutine ends, so open always drops back; accept_loop
  // does the matching increment.
  struct Open {
    State* st;
    ~Open() {
      std::lock_guard lock(st->mutex);
      --st->open;
      st->changed.notify_all();
    }
  } open{st};
  Connection conn;
  std::string banner;
  {
    std::lock_guard lock(st->mutex);
    banner = st->banner;
  }
  Answer greeting{banner};
  // A fault scripted for the banner can withhold or replace the greeting, or close the connection
  // before any command is read.
  if (!co_await respond(st, socket, conn, {}, st->take_fault("BANNER", {}), &greeting)) co_return;

  std::string buffer;
  while (true) {
    // n counts up to and including the '\n'; any bytes after it stay in buffer for the next line.
    auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), '\n',
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::string line = buffer.substr(0, n);
    buffer.erase(0, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    auto [verb, rest] = split_word(line);
    // The second word is the argument matched by fault_for rules, e.g. "GETDOMAINEFFECTIVESETTINGS
    // a.test" gives "a.test".
    auto [arg, ignored] = split_word(rest);
    CgpFault f = st->on_line(line, verb, arg);
    if (!co_await respond(st, socket, conn, line, f, nullptr)) co_return;
  }
}

asio::awaitable<void> accept_loop(State* st) {
  while (true) {
    auto [ec, socket] = co_await st->acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // Closing the acceptor or stopping the context ends the loop; any other accept error is
      // retried.
      if (ec == asio::error::operation_aborted || !st->acceptor->is_open()) co_return;
      continue;
    }
    {
      std::lock_guard lock(st->mutex);
      ++st->accepted;
      ++st->open;
    }
    // All connections run on the one context thread, so handlers never overlap each other; the
    // mutex is still needed against the test's own thread.
    asio::co_spawn(*st->ctx, serve(st, std::move(socket)), asio::detached);
  }
}

}  // namespace

// ---- server ----

FakeCgpServer::FakeCgpServer(uint16_t port) : state_(std::make_shared<State>()) {
  // Loopback only. A port of 0 lets the system pick a free port, which is read back below.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  auto& acc = *state_->acceptor;
  acc.open(ep.protocol());
  acc.set_option(tcp::acceptor::reuse_address(true));
  acc.bind(ep);
  acc.listen();
  state_->port = acc.local_endpoint().port();
  // The accept loop is queued before run starts, so run has work and does not return at once.
  asio::co_spawn(*state_->ctx, accept_loop(state_.get()), asio::detached);
  // A raw pointer is safe here because State's destructor joins this thread before any of its
  // members go.
  state_->thread = std::thread([st = state_.get()] { st->ctx->run(); });
}

// Releasing state_ runs State's destructor when this is the last owner, which stops and joins the
// server thread.
FakeCgpServer::~FakeCgpServer() = default;

uint16_t FakeCgpServer::port() const { return state_->port; }

// Uses the first account; with none, the admin fields keep their defaults.
CgpConfig FakeCgpServer::config() const {
  std::lock_guard lock(state_->mutex);
  CgpConfig c;
  c.host = "127.0.0.1";
  c.port = state_->port;
  if (!state_->accounts.empty()) {
    c.admin_user = state_->accounts.front().first;
    c.admin_pass = state_->accounts.front().second;
  }
  return c;
}

CgpConfig FakeCgpServer::config(std::string user, std::string pass) const {
  CgpConfig c = config();
  c.admin_user = std::move(user);
  c.admin_pass = std::move(pass);
  return c;
}

// The file is opened for appending before the lock is taken. The call throws if the file cannot be
// opened and otherwise replaces any earlier log.
void FakeCgpServer::log_to_file(const std::filesystem::path& path) {
  auto out = std::make_unique<std::ofstream>(path, std::ios::app | std::ios::binary);
  if (!*out) throw std::runtime_error("cannot open " + path.string());
  std::lock_guard lock(state_->mutex);
  state_->log = std::move(out);
}

// Duplicates are allowed; PASS succeeds if any pair matches.
void FakeCgpServer::add_account(std::string user, std::string pass) {
  std::lock_guard lock(state_->mutex);
  state_->accounts.emplace_back(std::move(user), std::move(pass));
}

void FakeCgpServer::clear_accounts() {
  std::lock_guard lock(state_->mutex);
  state_->accounts.clear();
}

void FakeCgpServer::set_banner(std::string line) {
  std::lock_guard lock(state_->mutex);
  state_->banner = std::move(line);
}

void FakeCgpServer::set_user_reply(uint16_t code, std::string text) {
  std::lock_guard lock(state_->mutex);
  state_->user_code = code;
  state_->user_text = std::move(text);
}

// The value goes into replies verbatim, so it must already be in CLI syntax, for example quoted if
// it needs quotes.
void FakeCgpServer::set_server_setting(std::string key, std::string raw_value) {
  std::lock_guard lock(state_->mutex);
  state_->server_settings[std::move(key)] = std::move(raw_value);
}

// Defaults lie under every domain's own settings in GETDOMAINEFFECTIVESETTINGS replies.
void FakeCgpServer::set_default_domain_setting(std::string key, std::string raw_value) {
  std::lock_guard lock(state_->mutex);
  state_->default_settings[std::move(key)] = std::move(raw_value);
}

// An existing name, matched without regard to case, has its settings replaced and keeps its first
// spelling.
void FakeCgpServer::add_domain(std::string name, std::map<std::string, std::string> settings) {
  std::lock_guard lock(state_->mutex);
  if (Domain* d = state_->find_domain(name)) {
    d->settings = std::move(settings);
    return;
  }
  state_->domains.push_back(Domain{std::move(name), std::move(settings)});
}

void FakeCgpServer::remove_domain(std::string_view name) {
  std::lock_guard lock(state_->mutex);
  std::erase_if(state_->domains, [&](const Domain& d) { return iequal(d.name, name); });
}

// Throws std::invalid_argument for an unknown domain, unlike erase_domain_setting, which ignores
// one.
void FakeCgpServer::set_domain_setting(std::string_view domain, std::string key, std::string raw_value) {
  std::lock_guard lock(state_->mutex);
  Domain* d = state_->find_domain(domain);
  if (!d) throw std::invalid_argument("fake CGP has no domain " + std::string(domain));
  d->settings[std::move(key)] = std::move(raw_value);
}

void FakeCgpServer::erase_domain_setting(std::string_view domain, std::string_view key) {
  std::lock_guard lock(state_->mutex);
  if (Domain* d = state_->find_domain(domain)) d->settings.erase(std::string(key));
}

// Empty parts are skipped, but CertificateType is set either way. Each setting takes the lock on
// its own, and an unknown domain throws at the first setting written.
void FakeCgpServer::set_certificate(std::string_view domain, std::string_view cert_pem, std::string_view key_pem,
                                    std::string_view chain_pem) {
  if (!cert_pem.empty()) set_domain_setting(domain, "SecureCertificate", quoted(pem_body(cert_pem)));
  if (!key_pem.empty()) set_domain_setting(domain, "PrivateSecureKey", quoted(pem_body(key_pem)));
  if (!chain_pem.empty()) set_domain_setting(domain, "CAChain", quoted(pem_body(chain_pem)));
  set_domain_setting(domain, "CertificateType", "Enabled");
}

std::vector<std::string> FakeCgpServer::domains() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> out;
  for (const auto& d : state_->domains) out.push_back(d.name);
  return out;
}

// Only the domain's own settings, without the defaults or any overlay.
std::optional<std::map<std::string, std::string>> FakeCgpServer::domain_settings(std::string_view domain) const {
  std::lock_guard lock(state_->mutex);
  if (Domain* d = state_->find_domain(domain)) return d->settings;
  return std::nullopt;
}

std::optional<std::string> FakeCgpServer::domain_setting(std::string_view domain, std::string_view key) const {
  std::lock_guard lock(state_->mutex);
  Domain* d = state_->find_domain(domain);
  if (!d) return std::nullopt;
  auto it = d->settings.find(std::string(key));
  if (it == d->settings.end()) return std::nullopt;
  return it->second;
}

void FakeCgpServer::set_multi_line_blocks(bool on) {
  std::lock_guard lock(state_->mutex);
  state_->multi_line = on;
}

// Rules are appended, so an earlier rule for the same verb is used until it runs out.
void FakeCgpServer::fault(std::string verb, CgpFault f, int times) {
  std::lock_guard lock(state_->mutex);
  state_->rules.push_back(Rule{std::move(verb), std::nullopt, times, std::move(f)});
}

void FakeCgpServer::fault_for(std::string verb, std::string arg, CgpFault f, int times) {
  std::lock_guard lock(state_->mutex);
  state_->rules.push_back(Rule{std::move(verb), std::move(arg), times, std::move(f)});
}

void FakeCgpServer::clear_faults() {
  std::lock_guard lock(state_->mutex);
  state_->rules.clear();
}

std::vector<std::string> FakeCgpServer::received() const {
  std::lock_guard lock(state_->mutex);
  return state_->received;
}

// Keeps the lines whose first word matches the verb without regard to case.
std::vector<std::string> FakeCgpServer::received(std::string_view verb) const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> out;
  for (const auto& l : state_->received)
    if (iequal(split_word(l).first, verb)) out.push_back(l);
  return out;
}

// Set once any connection sends QUIT, and never cleared.
bool FakeCgpServer::quit_received() const {
  std::lock_guard lock(state_->mutex);
  return state_->quit;
}

int FakeCgpServer::connections_accepted() const {
  std::lock_guard lock(state_->mutex);
  return state_->accepted;
}

int FakeCgpServer::connections_open() const {
  std::lock_guard lock(state_->mutex);
  return state_->open;
}

// Waits until no connection is open or until the limit passes, whichever comes first, and returns
// whether the server went idle. It wakes on the notifications from on_line and from serve's guard.
bool FakeCgpServer::wait_idle(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->open == 0; });
}

// Only '"' and '\' are escaped, e.g. a"b becomes "a\"b".
std::string FakeCgpServer::quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Drops each line that contains "-----" and joins the others trimmed with no separator, e.g.
// "-----BEGIN X-----\nAB\nCD\n-----END X-----\n" gives "ABCD".
std::string FakeCgpServer::pem_body(std::string_view pem) {
  std::string out;
  while (!pem.empty()) {
    std::size_t nl = pem.find('\n');
    std::string_view line = pem.substr(0, nl);
    pem = nl == std::string_view::npos ? std::string_view{} : pem.substr(nl + 1);
    if (line.find("-----") != std::string_view::npos) continue;
    out += trim(line);
  }
  return out;
}

// ---- fixture ----

namespace {

namespace json = boost::json;

// Boost.JSON throws if the value is not an object or if any value in it is not a string.
std::map<std::string, std::string> string_map(const json::value& v) {
  std::map<std::string, std::string> out;
  for (const auto& [k, val] : v.as_object()) out[std::string(k)] = std::string(val.as_string());
  return out;
}

// Each pair of hex digits gives one byte, e.g. "0d0a" gives "\r\n"; an odd length throws.
std::string from_hex(std::string_view hex) {
  if (hex.size() % 2) throw std::invalid_argument("odd hex length");
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// A missing kind means normal handling. The modifier keys at the end apply to every kind, and an
// unknown kind throws.
CgpFault fault_from_json(const json::object& o) {
  std::string kind = o.contains("kind") ? std::string(o.at("kind").as_string()) : "normal";
  CgpFault f;
  if (kind == "error") {
    f = CgpFault::error(static_cast<uint16_t>(o.at("code").to_number<int>()),
                        o.contains("text") ? std::string(o.at("text").as_string()) : "");
  } else if (kind == "silence") {
    f = CgpFault::silence();
  } else if (kind == "close") {
    f = CgpFault::close();
  } else if (kind == "close_mid_block") {
    f = CgpFault::close_mid_block();
  } else if (kind == "ignore") {
    f = CgpFault::ignore();
  } else if (kind == "raw") {
    // hex is used first, then lines, then bytes.
    if (o.contains("hex")) {
      f = CgpFault::raw(from_hex(o.at("hex").as_string()));
    } else if (o.contains("lines")) {
      std::vector<std::string> lines;
      for (const auto& l : o.at("lines").as_array()) lines.emplace_back(l.as_string());
      f = CgpFault::lines(lines);
    } else {
      f = CgpFault::raw(std::string(o.at("bytes").as_string()));
    }
  } else if (kind == "stream") {
    f = CgpFault::stream(
        o.contains("bytes") ? std::string(o.at("bytes").as_string()) : "",
        std::string(o.at("fill").as_string()),
        std::chrono::milliseconds(o.contains("every_ms") ? o.at("every_ms").to_number<int64_t>() : 0));
  } else if (kind != "normal") {
    throw std::invalid_argument("unknown fault kind " + kind);
  }
  if (o.contains("delay_ms")) f.delay = std::chrono::milliseconds(o.at("delay_ms").to_number<int64_t>());
  if (o.contains("apply")) f.apply = o.at("apply").as_bool();
  if (o.contains("multi_line")) f.multi_line = o.at("multi_line").as_bool();
  if (o.contains("close_after")) f.close_after = o.at("close_after").as_bool();
  if (o.contains("overlay")) f.overlay = string_map(o.at("overlay"));
  return f;
}

}  // namespace

// Keys are applied in this fixed order, whatever their order in the JSON; certificates come after
// domains, so a domain added here can take its certificate. Each step takes effect as it runs, so
// an error partway leaves the earlier steps applied.
void FakeCgpServer::load_fixture(std::string_view json_text) {
  json::value doc = json::parse(json_text);
  const auto& o = doc.as_object();
  if (o.contains("accounts")) {
    // A fixture's accounts replace all existing ones, including the default account.
    clear_accounts();
    for (const auto& [u, p] : o.at("accounts").as_object()) add_account(std::string(u), std::string(p.as_string()));
  }
  if (o.contains("banner")) set_banner(std::string(o.at("banner").as_string()));
  if (o.contains("user_reply")) {
    const auto& r = o.at("user_reply").as_object();
    set_user_reply(static_cast<uint16_t>(r.at("code").to_number<int>()), std::string(r.at("text").as_string()));
  }
  if (o.contains("multi_line_blocks")) set_multi_line_blocks(o.at("multi_line_blocks").as_bool());
  if (o.contains("server_settings"))
    for (auto& [k, v] : string_map(o.at("server_settings"))) set_server_setting(k, v);
  if (o.contains("default_domain_settings"))
    for (auto& [k, v] : string_map(o.at("default_domain_settings"))) set_default_domain_setting(k, v);
  if (o.contains("domains"))
    for (const auto& [name, settings] : o.at("domains").as_object())
      add_domain(std::string(name), string_map(settings));
  if (o.contains("certificates")) {
    for (const auto& [name, c] : o.at("certificates").as_object()) {
      const auto& co = c.as_object();
      auto text = [&](const char* key) {
        return co.contains(key) ? std::string(co.at(key).as_string()) : std::string();
      };
      set_certificate(std::string_view(name), text("cert_pem"), text("key_pem"), text("chain_pem"));
    }
  }
  if (o.contains("faults")) {
    for (const auto& fv : o.at("faults").as_array()) {
      const auto& fo = fv.as_object();
      std::string verb(fo.at("verb").as_string());
      // A fault applies once unless times is given; a negative times never runs out.
      int times = fo.contains("times") ? fo.at("times").to_number<int>() : 1;
      CgpFault f = fault_from_json(fo);
      if (fo.contains("arg"))
        fault_for(verb, std::string(fo.at("arg").as_string()), std::move(f), times);
      else
        fault(verb, std::move(f), times);
    }
  }
}

}  // namespace quillon::test
