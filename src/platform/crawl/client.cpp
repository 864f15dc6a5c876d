#include "platform/crawl/client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <mutex>

#include "platform/crawl/address_guard.hpp"
#include "platform/crawl/curl.hpp"
#include "platform/crawl/decoding.hpp"
#include "platform/text/status_text.hpp"
#include "platform/text/text.hpp"

namespace platform::crawl {
namespace {

// A URL taken apart by curl's parser. Schemes curl does not serve still
// parse, so that they fail in the transport, with the error hooks.
class Url {
 public:
  static Error Parse(std::string_view text, Url& url) {
    if (text.empty()) return Error("parse URL: empty URL");
    url.handle_.reset(curl_url());
    if (!url.handle_) return Error("parse URL: out of memory");
    std::string copy(text);
    CURLUcode rc = curl_url_set(url.handle_.get(), CURLUPART_URL, copy.c_str(),
                                CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) {
      return Error("parse URL", Error(curl_url_strerror(rc)));
    }
    return {};
  }

  // Resolves `location` against this URL.
  Error Resolve(std::string_view location, Url& target) const {
    target.handle_.reset(curl_url_dup(handle_.get()));
    if (!target.handle_) return Error("out of memory");
    std::string copy(location);
    CURLUcode rc = curl_url_set(target.handle_.get(), CURLUPART_URL,
                                copy.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) return Error(curl_url_strerror(rc));
    return {};
  }

  std::string Part(CURLUPart part, unsigned int flags = 0) const {
    char* text = nullptr;
    if (curl_url_get(handle_.get(), part, &text, flags) != CURLUE_OK) {
      return "";
    }
    CurlText owner(text);
    return text;
  }

  std::string Text() const { return Part(CURLUPART_URL); }
  // "host:port" in lower case, the port filled in from the scheme.
  std::string Authority() const {
    return text::Lower(Part(CURLUPART_HOST)) + ":" +
           Part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  }
  CookieOrigin Origin() const {
    CookieOrigin origin;
    origin.secure = text::Lower(Part(CURLUPART_SCHEME)) == "https";
    origin.host = text::Lower(Part(CURLUPART_HOST));
    origin.path = Part(CURLUPART_PATH);
    if (origin.path.empty()) origin.path = "/";
    return origin;
  }

 private:
  UrlHandle handle_;
};

bool IsValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return c > 32 && c < 127 && c != ':';
  });
}

bool IsValidHeaderValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) ==
         std::string_view::npos;
}

// A header line's name or value: curl hands each line over with its CRLF.
std::string_view TrimSpace(std::string_view s) {
  return text::TrimRight(text::TrimLeft(s, " \t"), " \t\r\n");
}

// The header lines of one hop to `origin`, into `list`: the request's own,
// with `stored`, the cookies kept for the origin, added to its cookie
// text; the request's own cookie text (the session) goes over TLS only,
// while stored cookies follow their Secure flag.
Error HopHeaders(const Headers& headers, const CookieOrigin& origin,
                 const std::string& stored, SlistHandle& list) {
  auto append = [&list](const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) return false;
    (void)list.release();  // now owned by `grown`
    list.reset(grown);
    return true;
  };
  for (const auto& [name, raw_value] : headers.entries()) {
    std::string value = raw_value;
    if (name == "Cookie" && !origin.secure) {
      if (stored.empty()) continue;
      value = stored;
    } else if (name == "Cookie" && !stored.empty()) {
      value = value.empty() ? stored : value + "; " + stored;
    }
    // Only the name goes into the message: a value may be the session.
    if (!IsValidHeaderName(name)) return Error("invalid header field name");
    if (!IsValidHeaderValue(value)) {
      return Error("invalid header field value for " + name);
    }
    // "Name;" is libcurl's way to send a header with an empty value.
    if (!append(value.empty() ? name + ";" : name + ": " + value)) {
      return Error("out of memory");
    }
  }
  if (!headers.Has("Cookie") && !stored.empty() &&
      !append("Cookie: " + stored)) {
    return Error("out of memory");
  }
  return {};
}

}  // namespace

struct Client::Curl {
  explicit Curl(const ClientOptions& options)
      : guard(options.addresses, options.proxies) {}
  CurlHandle handle;
  char error[CURL_ERROR_SIZE] = {};
  AddressGuard guard;
};

// What one hop brings back; libcurl's callbacks write into it.
struct Client::Exchange {
  int status = 0;
  Headers headers;
  std::string body;
  bool cut = false;  // the body reached kMaxBody and the rest was dropped

  static size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Exchange*>(user);
    size_t length = size * count;
    if (self->body.empty()) self->ReserveAnnounced();
    size_t room = kMaxBody - self->body.size();
    if (length <= room) {
      self->body.append(data, length);
      return length;
    }
    self->body.append(data, room);
    self->cut = true;
    // A short count ends the transfer: the rest is dropped unread rather
    // than downloaded to no use.
    return 0;
  }

  // Room for the body that Content-Length announces, up to the limit: a
  // string that grows to a large body holds it twice for a moment, while
  // room that is never written costs no memory.
  void ReserveAnnounced() {
    const std::string announced = headers.Get("Content-Length");
    size_t length = 0;
    auto [end, ec] = std::from_chars(
        announced.data(), announced.data() + announced.size(), length);
    if (ec != std::errc() || end != announced.data() + announced.size()) {
      return;
    }
    body.reserve(std::min(length, kMaxBody));
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Exchange*>(user);
    size_t length = size * count;
    std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
      // A new status line: whatever came before belonged to an interim
      // reply (100 Continue) or to a proxy's reply to CONNECT, and none of
      // it is this reply's.
      *self = Exchange();
      return length;
    }
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      return length;  // obsolete line folding: nothing we send asks for it
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return length;
    self->headers.Add(TrimSpace(line.substr(0, colon)),
                      std::string(TrimSpace(line.substr(colon + 1))));
    return length;
  }
};

template <typename Hook>
std::vector<std::shared_ptr<Hook>> Client::Hooks<Hook>::Snapshot() const {
  std::vector<std::shared_ptr<Hook>> copy;
  copy.reserve(list.size());
  for (const auto& entry : list) copy.push_back(entry.second);
  return copy;
}

Client::Client(ClientOptions options)
    : options_(std::move(options)), curl_(std::make_unique<Curl>(options_)) {
  CurlGlobalInit();
  curl_->handle.reset(curl_easy_init());
  CURL* h = curl_->handle.get();
  if (h == nullptr) return;  // every visit then fails with a transport error
  // Redirects are followed here, hop by hop, to decide which headers and
  // cookies each hop carries.
  SetBaseOptions(h, curl_->error, options_.ca_file);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Exchange::OnBody);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Exchange::OnHeader);
  curl_->guard.Attach(h);
}

Client::~Client() = default;

HookId Client::OnRequest(RequestHook hook) {
  HookId id = next_hook_++;
  request_hooks_.list.emplace_back(
      id, std::make_shared<RequestHook>(std::move(hook)));
  return id;
}

HookId Client::OnReply(ReplyHook hook) {
  HookId id = next_hook_++;
  reply_hooks_.list.emplace_back(id,
                                 std::make_shared<ReplyHook>(std::move(hook)));
  return id;
}

HookId Client::OnError(ErrorHook hook) {
  HookId id = next_hook_++;
  error_hooks_.list.emplace_back(id,
                                 std::make_shared<ErrorHook>(std::move(hook)));
  return id;
}

void Client::RemoveHook(HookId id) {
  auto is_id = [id](const auto& entry) { return entry.first == id; };
  std::erase_if(request_hooks_.list, is_id);
  std::erase_if(reply_hooks_.list, is_id);
  std::erase_if(error_hooks_.list, is_id);
}

Error Client::Visit(std::string_view url_text) {
  Url url;
  if (Error err = Url::Parse(url_text, url)) return err;

  Request request;
  request.url = std::string(url_text);
  request.headers.Set("User-Agent", std::string(kDefaultUserAgent));

  ++unfinished_;
  struct Finish {
    int& count;
    ~Finish() { --count; }
  } finish{unfinished_};

  for (const auto& hook : request_hooks_.Snapshot()) (*hook)(request);
  if (!request.headers.Has("Accept")) request.headers.Set("Accept", "*/*");

  Reply reply;
  reply.request = request;
  std::string final_url;
  Error err = Perform(request, reply, final_url);
  if (!err && reply.status >= 203) {
    // A failure even where the status has no reason phrase to say.
    err = Error(std::string(text::StatusText(reply.status)));
  }
  if (err) {
    for (const auto& hook : error_hooks_.Snapshot()) (*hook)(reply, err);
    return err;
  }

  std::string content_type = reply.headers.Get("Content-Type");
  if (NeedsConversion(content_type)) {
    std::string converted;
    std::string charset = CharsetOf(content_type);
    bool past_limit = false;
    if (Error conv = ConvertToUtf8(charset, reply.body, converted, kMaxBody,
                                   past_limit)) {
      err = Error("convert body from " + charset, std::move(conv));
      // A body that grows past the limit fails the exchange, as one that
      // inflates past it does; one that cannot be read as text is dropped
      // without any hook.
      if (past_limit) {
        reply.body.clear();
        for (const auto& hook : error_hooks_.Snapshot()) (*hook)(reply, err);
      }
      return err;
    }
    reply.body = std::move(converted);
  }
  reply.request.url = std::move(final_url);
  for (const auto& hook : reply_hooks_.Snapshot()) (*hook)(reply);
  return {};
}

Error Client::Perform(const Request& request, Reply& reply,
                      std::string& final_url) {
  if (!curl_->handle) return Error("cannot start libcurl");
  auto deadline = std::chrono::steady_clock::now() + kExchangeTimeout;
  Headers headers = request.headers;
  Url url;
  if (Error err = Url::Parse(request.url, url)) return err;
  std::string url_text = request.url;
  Exchange exchange;
  for (int hop = 1;; ++hop) {
    exchange = Exchange();
    if (Error err = PerformHop(url_text, headers, deadline, exchange)) {
      return err;
    }
    // Every hop's cookies count, also those of a redirect.
    CookieOrigin origin = url.Origin();
    for (const std::string& value : exchange.headers.Values("Set-Cookie")) {
      StoreCookie(origin, value);
    }
    std::string location = exchange.headers.Get("Location");
    if (!IsRedirect(exchange.status) || location.empty() ||
        hop == kMaxChainRequests) {
      break;
    }
    Url next;
    if (Error err = url.Resolve(location, next)) {
      return Error("follow redirect", std::move(err));
    }
    // The session must not travel to another server, nor leave TLS, also
    // for the same host and port: a plain hop can be read on the way.
    if (next.Authority() != url.Authority() ||
        (url.Origin().secure && !next.Origin().secure)) {
      headers.Del("Cookie");
      headers.Del("Authorization");
    }
    url = std::move(next);
    url_text = url.Text();
  }

  reply.status = exchange.status;
  reply.headers = std::move(exchange.headers);
  final_url = std::move(url_text);
  // The limit holds for the decoded body too. Deflate and br, although
  // offered, are passed on as received, so the received limit bounds them.
  if (reply.headers.Get("Content-Encoding") == "gzip") {
    std::string plain;
    if (Error err = Gunzip(exchange.body, plain, kMaxBody)) return err;
    reply.body = std::move(plain);
  } else {
    reply.body = std::move(exchange.body);
  }
  return {};
}

Error Client::PerformHop(const std::string& url_text, const Headers& headers,
                         std::chrono::steady_clock::time_point deadline,
                         Exchange& exchange) {
  Url url;
  if (Error err = Url::Parse(url_text, url)) return err;
  const CookieOrigin origin = url.Origin();
  SlistHandle list;
  if (Error err = HopHeaders(headers, origin, StoredCookies(origin), list)) {
    return err;
  }

  CURL* h = curl_->handle.get();
  if (Error err = curl_->guard.PrepareHop(h, url_text)) return err;
  // Counted after the checks, which may have waited for a name lookup.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) {
    return Error("time-out: no complete reply within 10 seconds");
  }
  curl_->error[0] = '\0';
  curl_easy_setopt(h, CURLOPT_URL, url_text.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange);
  CURLcode rc = curl_easy_perform(h);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  if (rc == CURLE_WRITE_ERROR && exchange.cut) rc = CURLE_OK;
  if (rc != CURLE_OK && !curl_->guard.refusal().empty()) {
    return Error(curl_->guard.refusal());
  }
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    return Error("time-out: no complete reply within 10 seconds");
  }
  if (rc != CURLE_OK) {
    return Error(curl_->error[0] != '\0' ? curl_->error
                                         : curl_easy_strerror(rc));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  exchange.status = static_cast<int>(status);
  return {};
}

void Client::StoreCookie(const CookieOrigin& origin,
                         std::string_view set_cookie) {
  if (shared_cookies_ != nullptr) {
    shared_cookies_->Store(origin, set_cookie);
  } else {
    cookies_.Store(origin, set_cookie);
  }
}

std::string Client::StoredCookies(const CookieOrigin& origin) {
  return shared_cookies_ != nullptr ? shared_cookies_->CookieHeader(origin)
                                    : cookies_.CookieHeader(origin);
}

std::string QueryEscape(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                      c == '.' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace platform::crawl
