#include "http_client.hpp"

#include <cstdlib>
#include <memory>
#include <mutex>

#include <curl/curl.h>

namespace quillon::http {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

struct Transfer {
  Response response;
  std::size_t max_body = 0;
  bool body_too_long = false;
  bool follow_redirects = false;
  // The status of the response whose headers are being read, and whether it has a
  // Location (a redirect that libcurl follows is not the final response).
  int current_status = 0;
  bool current_has_location = false;
  // The final response's header block has ended: what fails from here on fails the body.
  bool headers_done = false;
  const std::function<void()>* on_headers = nullptr;
  bool on_headers_called = false;
};

int status_of_line(std::string_view line) {
  // "HTTP/1.1 200 OK", "HTTP/2 404"
  auto sp = line.find(' ');
  if (sp == std::string_view::npos || line.size() < sp + 4) return 0;
  int code = 0;
  for (std::size_t i = sp + 1; i < sp + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    code = code * 10 + (line[i] - '0');
  }
  return code;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (size * count > t->max_body - t->response.body.size()) {
    t->body_too_long = true;
    return 0;  // a short count ends the transfer
  }
  t->response.body.append(data, size * count);
  return size * count;
}

// A CR, LF or NUL would end the header line early and let the rest pass as headers of
// its own (or be cut off silently).
bool valid_header_value(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (static_cast<unsigned char>(c) <= ' ' || c == ':' || c == 0x7f) return false;
  return true;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line (an interim 100 or a followed redirect): only the last
    // response's headers count.
    t->response.headers.clear();
    t->current_status = status_of_line(line);
    t->current_has_location = false;
    t->headers_done = false;
  } else if (line.empty()) {
    bool interim = t->current_status >= 100 && t->current_status < 200;
    bool followed = t->follow_redirects && t->current_status >= 300 && t->current_status < 400 &&
                    t->current_has_location;
    if (t->current_status != 0 && !interim && !followed) {
      t->headers_done = true;
      if (t->on_headers && *t->on_headers && !t->on_headers_called) {
        t->on_headers_called = true;
        (*t->on_headers)();
      }
    }
  } else if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    // An obsolete folded line continues the previous header's value; libcurl hands it over
    // as a line of its own.
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (!t->response.headers.empty() && !line.empty()) {
      std::string& value = t->response.headers.back().value;
      if (!value.empty()) value += ' ';
      value += line;
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (iequals(line.substr(0, colon), "location")) t->current_has_location = true;
    t->response.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  }
  return size * count;
}

void check_url(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) throw HttpError("out of memory", false);
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) throw HttpError(curl_url_strerror(rc), true);
}

bool is_plain_http(std::string_view url) {
  return url.size() >= 7 && iequals(url.substr(0, 7), "http://");
}

template <class T>
void setopt(CURL* h, CURLoption opt, T value) {
  CURLcode rc = curl_easy_setopt(h, opt, value);
  if (rc != CURLE_OK) throw HttpError(curl_easy_strerror(rc), false);
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  std::optional<std::string> found;
  for (const auto& h : headers)
    if (iequals(h.name, name)) found = h.value;
  return found;
}

void http_global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw Error("libcurl global initialisation failed");
  });
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

Response perform(const Request& request) {
  http_global_init();
  check_url(request.url);

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) throw HttpError("failed to set up a libcurl handle", false);
  CURL* h = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  Transfer transfer;
  transfer.max_body = request.max_body;
  transfer.follow_redirects = request.follow_redirects;
  transfer.on_headers = &request.on_headers;

  setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  setopt(h, CURLOPT_URL, request.url.c_str());
  setopt(h, CURLOPT_NOSIGNAL, 1L);
  setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  if (request.follow_redirects) {
    setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    setopt(h, CURLOPT_MAXREDIRS, 10L);
  }
  setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  setopt(h, CURLOPT_WRITEDATA, &transfer);
  setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  setopt(h, CURLOPT_HEADERDATA, &transfer);
  // A proxy's answer to CONNECT is no response of the server's.
  setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  // Peer and host verification are libcurl's defaults; they are set again here so that no
  // build of libcurl with other defaults can turn them off.
  setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // libcurl reads neither variable by itself; the OpenSSL tools do, and so do people.
  if (auto file = env("SSL_CERT_FILE")) setopt(h, CURLOPT_CAINFO, file->c_str());
  if (auto dir = env("SSL_CERT_DIR")) setopt(h, CURLOPT_CAPATH, dir->c_str());
#ifdef _WIN32
  setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif

  // libcurl takes a plain-HTTP proxy only from lower-case http_proxy (the upper-case name
  // can be set by a CGI request header); this program is no CGI script, so HTTP_PROXY is
  // honoured too. NO_PROXY still applies: libcurl checks it also for a proxy set here.
  if (is_plain_http(request.url) && !env("http_proxy")) {
    if (auto proxy = env("HTTP_PROXY")) setopt(h, CURLOPT_PROXY, proxy->c_str());
  }

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) throw HttpError("out of memory", false);
    (void)headers.release();
    headers.reset(next);
  };
  for (const auto& hd : request.headers) {
    if (!valid_header_name(hd.name))
      throw HttpError(fmt::format("invalid header name {}", quote(hd.name)), false);
    if (!valid_header_value(hd.value))
      throw HttpError(fmt::format("invalid value for header {}", quote(hd.name)), false);
    add_header(hd.name + ": " + hd.value);
  }
  if (request.bearer) {
    // The token itself stays out of the message.
    if (!valid_header_value(*request.bearer)) throw HttpError("invalid character in the Bearer token", false);
    add_header("Authorization: Bearer " + *request.bearer);
  }
  // No 100-continue round trip before a request body.
  add_header("Expect:");
  setopt(h, CURLOPT_HTTPHEADER, headers.get());

  switch (request.method) {
    case Method::Get:
      setopt(h, CURLOPT_HTTPGET, 1L);
      break;
    case Method::Post:
      setopt(h, CURLOPT_POST, 1L);
      setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      break;
    case Method::Delete:
      setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
      if (!request.body.empty()) {
        setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      }
      break;
  }

  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    std::string message = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (transfer.body_too_long) message = fmt::format("response body longer than {} bytes", request.max_body);
    throw HttpError(std::move(message), rc == CURLE_URL_MALFORMAT, transfer.headers_done,
                    transfer.headers_done ? transfer.current_status : 0);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  transfer.response.status = static_cast<int>(status);
  transfer.response.reason = std::string(reason_phrase(transfer.response.status));
  return std::move(transfer.response);
}

Task<Response> send(Request request) {
  // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
  auto job = [request = std::move(request)]() { return perform(request); };
  co_return co_await run_blocking(std::move(job));
}

}  // namespace quillon::http
