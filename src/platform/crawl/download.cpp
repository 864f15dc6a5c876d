#include "platform/crawl/download.hpp"

#include <curl/curl.h>

#include <charconv>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/crawl/address_guard.hpp"
#include "platform/crawl/curl.hpp"
#include "platform/text/text.hpp"

namespace platform::crawl {
namespace {

// The connections the thread keeps, if it keeps any. A plain pointer:
// nothing to destroy when the thread ends.
thread_local KeptConnections* kept_connections = nullptr;

CURL* NewHandle() {
  CurlGlobalInit();
  return curl_easy_init();
}

// Checks that `url` is an address libcurl can request, before anything is
// sent. Bytes that would be cut off or end a request line are refused here
// rather than sent as something else.
Error CheckUrl(std::string_view url) {
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Error("control character in URL");
    }
  }
  UrlHandle parsed(curl_url());
  if (!parsed) return Error("out of memory");
  std::string text(url);
  CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0);
  if (rc != CURLUE_OK) return Error(curl_url_strerror(rc));
  return {};
}

// What one hop brings back; libcurl's callbacks write into it.
struct Hop {
  // What the response being read has said. Each status line starts it
  // afresh: a header block before it was an interim response's (100
  // Continue) or a proxy's reply to CONNECT, and nothing of it is this
  // response's.
  struct Response {
    int status = 0;
    bool has_location = false;
    std::string retry_after;
    std::optional<std::uint64_t> content_length;
    bool in_body = false;        // the body of a final 200 response arrives
    std::uint64_t received = 0;  // of that body
  };

  const BodySink* sink = nullptr;
  std::uint64_t max_body = 0;
  Response response;
  bool refused = false;  // a final response of another status: stopped
                         // after its headers
  Error sink_error;

  static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Hop*>(user);
    Response& r = self->response;
    size_t length = size * count;
    std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
      r = Response();
      size_t space = line.find(' ');
      if (space != std::string_view::npos) {
        std::string_view code = line.substr(space + 1);
        std::from_chars(code.data(), code.data() + code.size(), r.status);
      }
      return length;
    }
    if (text::StartsWithIgnoringCase(line, "location:")) {
      std::string_view value = line.substr(9);
      r.has_location =
          value.find_first_not_of(" \t\r\n") != std::string_view::npos;
      return length;
    }
    if (text::StartsWithIgnoringCase(line, "content-length:")) {
      std::string_view value = text::Trim(line.substr(15), " \t\r\n");
      std::uint64_t announced = 0;
      auto [end, ec] =
          std::from_chars(value.data(), value.data() + value.size(), announced);
      if (ec == std::errc() && end == value.data() + value.size()) {
        r.content_length = announced;
      }
      return length;
    }
    if (text::StartsWithIgnoringCase(line, "retry-after:")) {
      std::string_view value = text::Trim(line.substr(12), " \t\r\n");
      if (value.size() <= kMaxRetryAfter) r.retry_after = value;
      return length;
    }
    if (line != "\r\n" && line != "\n") return length;
    // The end of a header block.
    if (r.status < 200) return length;  // interim: more follows
    if (IsRedirect(r.status) && r.has_location) return length;
    if (r.status == 200) {
      // A body announced past the limit is not even started.
      if (r.content_length && *r.content_length > self->max_body) {
        self->sink_error = self->TooLarge();
        return 0;
      }
      r.in_body = true;
      return length;
    }
    // Another status fails the download: its body is not worth reading.
    self->refused = true;
    return 0;
  }

  static size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Hop*>(user);
    Response& r = self->response;
    size_t length = size * count;
    if (!r.in_body) return length;  // a redirect's body
    if (length > self->max_body - r.received) {
      self->sink_error = self->TooLarge();
      return 0;
    }
    r.received += length;
    if (Error err = (*self->sink)(std::string_view(data, length))) {
      self->sink_error = std::move(err);
      return 0;
    }
    return length;
  }

  Error TooLarge() const {
    return Error("the body is larger than " + std::to_string(max_body) +
                 " bytes");
  }
};

void SetUp(CURL* h, const DownloadOptions& options, char* error_buffer) {
  // Options go back to libcurl's defaults for every download; the
  // connection cache stays.
  curl_easy_reset(h);
  SetBaseOptions(h, error_buffer, options.ca_file);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE,
                   static_cast<long>(kDownloadBufferSize));
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Hop::OnHeader);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Hop::OnBody);
}

DownloadResult Fail(DownloadStep step, int status, Error error) {
  DownloadResult result;
  result.failed = step;
  result.status = status;
  result.error = std::move(error);
  return result;
}

// A final response of another status than 200: its Retry-After goes with
// it, for a caller that asks again.
DownloadResult FailStatus(Hop& hop) {
  DownloadResult result =
      Fail(DownloadStep::kStatus, hop.response.status, Error());
  result.retry_after = std::move(hop.response.retry_after);
  return result;
}

using Deadline = std::chrono::steady_clock::time_point;

// What a hop that ended says of the download: its result, or nothing when
// the response is a redirect to follow.
std::optional<DownloadResult> HopOutcome(CURLcode rc, const AddressGuard& guard,
                                         Hop& hop, const char* error_buffer) {
  if (rc != CURLE_OK && !guard.refusal().empty()) {
    return Fail(DownloadStep::kResponse, 0, Error(guard.refusal()));
  }
  if (hop.refused) return FailStatus(hop);
  const Hop::Response& response = hop.response;
  if (hop.sink_error) {
    return Fail(DownloadStep::kBody, response.status,
                std::move(hop.sink_error));
  }
  if (rc != CURLE_OK) {
    Error err(error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc));
    return Fail(
        response.in_body ? DownloadStep::kBody : DownloadStep::kResponse,
        response.status, std::move(err));
  }
  if (response.in_body) {
    DownloadResult done;
    done.status = response.status;
    return done;
  }
  if (!IsRedirect(response.status) || !response.has_location) {
    return FailStatus(hop);
  }
  return std::nullopt;
}

// Sends the request of one hop to `url` and reads its response into `hop`,
// within what is left until `deadline`.
std::optional<DownloadResult> RunHop(CURL* h, AddressGuard& guard,
                                     const std::string& url, Deadline deadline,
                                     Hop& hop, char* error_buffer) {
  if (Error err = guard.PrepareHop(h, url)) {
    return Fail(DownloadStep::kResponse, 0, std::move(err));
  }
  // Counted after the checks, which may have waited for a name lookup.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) {
    return Fail(DownloadStep::kResponse, 0,
                Error("time-out before the redirect could be followed"));
  }
  error_buffer[0] = '\0';
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &hop);
  return HopOutcome(curl_easy_perform(h), guard, hop, error_buffer);
}

// The download of `url` on `h`, hop by hop, every redirect followed here
// up to the limit, all within the download's time.
DownloadResult FollowHops(CURL* h, std::string url,
                          const DownloadOptions& options,
                          const BodySink& sink) {
  char error_buffer[CURL_ERROR_SIZE] = {};
  SetUp(h, options, error_buffer);
  AddressGuard guard(options.addresses, options.proxies);
  guard.Attach(h);
  // The handle outlives this call: it must not keep pointers into it.
  struct Forget {
    CURL* h;
    ~Forget() {
      curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
      curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
      curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
      AddressGuard::Detach(h);
    }
  } forget{h};
  const Deadline deadline = std::chrono::steady_clock::now() + options.timeout;
  for (int redirects = 0;; ++redirects) {
    Hop hop;
    hop.sink = &sink;
    hop.max_body = options.max_body;
    if (auto done = RunHop(h, guard, url, deadline, hop, error_buffer)) {
      return std::move(*done);
    }
    const int status = hop.response.status;
    if (redirects == options.max_redirects) {
      return Fail(
          DownloadStep::kResponse, status,
          Error("stopped after " + std::to_string(redirects) + " redirects"));
    }
    char* next = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next) != CURLE_OK ||
        next == nullptr) {
      return Fail(DownloadStep::kResponse, status,
                  Error("redirect to an unusable Location"));
    }
    url = BrowserEncodedUrl(next);
  }
}

}  // namespace

KeptConnections::KeptConnections() : outer_(kept_connections) {
  kept_connections = this;
}

KeptConnections::~KeptConnections() {
  kept_connections = outer_;
  curl_easy_cleanup(static_cast<CURL*>(handle_));
}

std::string BrowserEncodedUrl(std::string_view url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  size_t path = url.find_first_of("/?#", scheme_end + 3);
  if (path == std::string_view::npos) return std::string(url);
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kUnsafe = "\"<>\\^`{|}";
  std::string out(url.substr(0, path));
  out.reserve(url.size());
  for (unsigned char c : url.substr(path)) {
    if (c > 0x20 && c < 0x7f &&
        kUnsafe.find(static_cast<char>(c)) == std::string_view::npos) {
      out += static_cast<char>(c);
      continue;
    }
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

DownloadResult Download(std::string_view raw_url,
                        const DownloadOptions& options, const BodySink& sink) {
  // A space would fail the request ("Bad path") and the other bytes would
  // go out raw, which servers read each their own way.
  const std::string url = BrowserEncodedUrl(raw_url);
  if (Error err = CheckUrl(url)) {
    return Fail(DownloadStep::kRequest, 0, std::move(err));
  }
  // libcurl keeps its connection cache in the handle: downloads that share
  // one go over the connections of the downloads before them.
  CurlHandle own;
  CURL* h = nullptr;
  if (kept_connections != nullptr) {
    if (kept_connections->handle_ == nullptr) {
      kept_connections->handle_ = NewHandle();
    }
    h = static_cast<CURL*>(kept_connections->handle_);
  } else {
    own.reset(NewHandle());
    h = own.get();
  }
  if (h == nullptr) {
    return Fail(DownloadStep::kResponse, 0, Error("cannot start libcurl"));
  }
  return FollowHops(h, url, options, sink);
}

}  // namespace platform::crawl
