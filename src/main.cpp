#include "main.hpp"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>


#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "app_state.hpp"
#include "config.hpp"
#include "db.hpp"
#include "helper.hpp"
#include "logging.hpp"
#include "path_text.hpp"
#include "renewal.hpp"
#include "service_win.hpp"
#include "web.hpp"

namespace quillon {

namespace {

constexpr const char* kUsage =
    "usage: quillon [--config <path>] [--web [addr]] [--install-service | --uninstall-service | --service]\n"
    "  default:             foreground daemon, Ctrl-C to stop\n"
    "  --web [addr]:        force-enable dashboard at addr (default 127.0.0.1:8765)\n"
    "  --install-service:   register as Windows service (use --config to fix path)\n"
    "  --uninstall-service: remove Windows service\n"
    "  --service:           run as Windows service (called by SCM, not the operator)\n";

std::vector<std::string>& args_storage() {
  static std::vector<std::string> args;
  return args;
}

// The full path of the running executable, when the platform tells it.
std::optional<std::filesystem::path> current_exe() {
#ifdef _WIN32
  std::wstring buf(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0 || n >= buf.size()) return std::nullopt;
  buf.resize(n);
  return std::filesystem::path(buf);
#else
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
#endif
}

}  // namespace

void set_process_args(std::vector<std::string> args) { args_storage() = std::move(args); }
const std::vector<std::string>& process_args() { return args_storage(); }

std::string default_config_path() {
  if (auto exe = current_exe(); exe && exe->has_parent_path()) {
    auto candidate = exe->parent_path() / kConfigFileName;
    std::error_code ec;
    if (std::filesystem::symlink_status(candidate, ec).type() != std::filesystem::file_type::not_found && !ec)
      return path_to_utf8(candidate);
  }
  return kConfigFileName;
}

std::variant<CliArgs, int> parse_args_from(const std::vector<std::string>& args, std::string& err) {
  CliArgs out{default_config_path(), RunMode{}};
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-c" || a == "--config") {
      if (i + 1 < args.size()) out.config_path = args[++i];
    } else if (a == "--web") {
      RunMode mode{RunMode::Kind::ForegroundWeb, *parse_socket_addr(kDefaultWebAddr)};
      if (i + 1 < args.size() && !args[i + 1].starts_with("--")) {
        const std::string& text = args[++i];
        auto addr = parse_socket_addr(text);
        if (!addr) {
          err += fmt::format("invalid --web addr {}: {}\n", quote(text), kInvalidSocketAddr);
          return 2;
        }
        mode.web_addr = *addr;
      }
      out.mode = mode;
    } else if (a == "--service") {
      out.mode = RunMode{RunMode::Kind::Service, {}};
    } else if (a == "--install-service") {
      out.mode = RunMode{RunMode::Kind::InstallService, {}};
    } else if (a == "--uninstall-service") {
      out.mode = RunMode{RunMode::Kind::UninstallService, {}};
    } else if (a == "-h" || a == "--help") {
      err += kUsage;
      return 0;
    } else {
      err += fmt::format("warning: ignoring unknown arg {}\n", quote(a));
    }
  }
  return out;
}

CliArgs parse_args() {
  std::string err;
  auto result = parse_args_from(process_args(), err);
  // Written as it stands: warnings precede whatever the run logs or reports.
  std::fputs(err.c_str(), stderr);
  std::fflush(stderr);
  if (auto* code = std::get_if<int>(&result)) std::exit(*code);
  return std::get<CliArgs>(std::move(result));
}

namespace {

void set_config_path_env(const std::string& path) {
#ifdef _WIN32
  // The narrow setter would read the UTF-8 bytes in the ANSI code page, and a path outside it
  // would come back to the configuration API as another path.
  if (_wputenv_s(L"QUILLON_CONFIG_PATH", path_from_utf8(path).wstring().c_str()) != 0)
    throw Error("set QUILLON_CONFIG_PATH", errno_text(errno));
#else
  if (::setenv("QUILLON_CONFIG_PATH", path.c_str(), 1) != 0)
    throw Error("set QUILLON_CONFIG_PATH", errno_text(errno));
#endif
}

// The dashboard address: the command line's, else web.addr when the dashboard is enabled.
std::optional<SocketAddr> dashboard_addr(const CliArgs& args, const WebConfig& web) {
  if (args.mode.kind == RunMode::Kind::ForegroundWeb) return args.mode.web_addr;
  if (!web.enabled) return std::nullopt;
  if (auto addr = parse_socket_addr(web.addr)) return addr;
  LOG_WARN("quillon", "invalid web addr \xE2\x80\x94 dashboard disabled", logging::plain("addr", web.addr),
           logging::plain("error", kInvalidSocketAddr));
  return std::nullopt;
}

}  // namespace

Task<void> run(StopReceiver* stop, CliArgs args) {
  Config config = load_config(path_from_utf8(args.config_path));

  // An empty log.dir names the working directory, which exists; the library call would
  // refuse the empty path.
  std::error_code ec;
  if (!config.log.dir.empty()) std::filesystem::create_directories(path_from_utf8(config.log.dir), ec);
  if (ec) throw Error(fmt::format("create log dir {}", config.log.dir), os_error_text(ec));

  auto log_guard = logging::init_logging(config.log.dir, config.log.file, config.log.level,
                                         std::chrono::system_clock::now());

  LOG_INFO("quillon", "quillon starting", logging::plain("config", args.config_path),
           logging::plain("db", config.db.path), logging::plain("cgp_host", config.cgp.host),
           logging::plain("cgp_port", config.cgp.port));

  db::Connection conn;
  try {
    conn = open_store(config.db.path);
  } catch (...) {
    auto error = current_error();
    log_guard.release();
    throw error;
  }

  AppState state;
  state.smtp = std::make_shared<const SmtpConfig>(config.smtp);
  state.config = std::make_shared<const Config>(std::move(config));
  state.db = std::make_shared<Store>(std::move(conn));
  state.auto_local_ips = std::make_shared<Guarded<std::vector<IpAddr>>>();
  state.probes = std::make_shared<ProbeResults>();

  set_config_path_env(args.config_path);

  auto& ctx = static_cast<asio::io_context&>((co_await asio::this_coro::executor).context());
  TaskHandle scheduler = spawn(ctx, run_scheduler(state));
  if (auto addr = dashboard_addr(args, state.config->web)) spawn(ctx, serve_dashboard(state, *addr)).release();
  TaskHandle helper = spawn(ctx, run_helper_loop(state));

  if (stop) {
    // However the wait ends, the shutdown begins; only a wait that never started is an
    // error of its own.
    auto started = std::make_shared<std::atomic<bool>>(false);
    auto wait = [stop, started] {
      *started = true;
      wait_stop_signal(*stop);
    };
    try {
      co_await run_blocking(wait);
    } catch (...) {
      if (!*started) rethrow_with_context("start the service stop wait");
    }
  } else {
    try {
      co_await wait_console_stop();
    } catch (...) {
      LOG_WARN("quillon", "ctrl_c await failed \xE2\x80\x94 exiting anyway",
               logging::plain("error", current_error().render()));
    }
  }

  LOG_INFO("quillon", "shutdown signal received");
  LOG_INFO("quillon", "quillon exiting cleanly");
  helper.release();
  scheduler.release();
  state = AppState{};
  log_guard.release();
}

int program_main() {
#ifndef _WIN32
  // Process-wide on purpose: nothing here wants the signal. A reader that closed our
  // standard output makes the helper's next write fail with EPIPE, which ends the helper
  // loop with a warning, instead of killing the daemon.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  // The TLS library and libcurl are set up on the first request, not here: set up at start
  // they would make an idle daemon resident in several megabytes it may never use.
  CliArgs args = parse_args();
  try {
    switch (args.mode.kind) {
      case RunMode::Kind::Foreground:
      case RunMode::Kind::ForegroundWeb: {
        std::optional<Runtime> runtime;
        try {
          runtime.emplace();
        } catch (...) {
          rethrow_with_context("build runtime");
        }
        runtime->block_on(run(nullptr, args));
        break;
      }
      case RunMode::Kind::Service:
        run_service_dispatcher();
        break;
      case RunMode::Kind::InstallService:
        install_service(args.config_path);
        break;
      case RunMode::Kind::UninstallService:
        uninstall_service();
        break;
    }
  } catch (...) {
    std::string report = exit_report(current_error());
    std::fputs(report.c_str(), stderr);
    std::fflush(stderr);
    return 1;
  }
  return 0;
}

}  // namespace quillon
