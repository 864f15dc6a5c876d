#include "platform/crawl/download.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <charconv>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/crawl/curl.hpp"
#include "platform/text/text.hpp"

namespace platform::crawl {
namespace {

// One easy handle per thread: libcurl keeps its connection cache in the
// handle, so a thread's downloads (one import's pictures) go over the
// connections of the downloads before them.
CURL* ThreadHandle() {
  CurlGlobalInit();
  thread_local CurlHandle handle(curl_easy_init());
  return handle.get();
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 ||
         status == 308;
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
  const BodySink* sink = nullptr;
  const AddressPolicy* policy = nullptr;
  std::string refusal;  // why the policy refused a connection, if it did
  int status = 0;
  bool has_location = false;
  std::string retry_after;
  bool in_body = false;  // the body of a final 200 response is arriving
  bool refused = false;  // a final response of another status: stopped
                         // after its headers
  Error sink_error;

  static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Hop*>(user);
    size_t length = size * count;
    std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
      // A new status line: what came before was an interim response.
      self->status = 0;
      self->has_location = false;
      self->retry_after.clear();
      size_t space = line.find(' ');
      if (space != std::string_view::npos) {
        std::string_view code = line.substr(space + 1);
        std::from_chars(code.data(), code.data() + code.size(), self->status);
      }
      return length;
    }
    if (text::StartsWithIgnoringCase(line, "location:")) {
      std::string_view value = line.substr(9);
      self->has_location =
          value.find_first_not_of(" \t\r\n") != std::string_view::npos;
      return length;
    }
    if (text::StartsWithIgnoringCase(line, "retry-after:")) {
      std::string_view value = text::Trim(line.substr(12), " \t\r\n");
      if (value.size() <= kMaxRetryAfter) self->retry_after = value;
      return length;
    }
    if (line != "\r\n" && line != "\n") return length;
    // The end of a header block.
    if (self->status < 200) return length;  // interim: more follows
    if (IsRedirect(self->status) && self->has_location) return length;
    if (self->status == 200) {
      self->in_body = true;
      return length;
    }
    // Another status fails the download: its body is not worth reading.
    self->refused = true;
    return 0;
  }

  // Checks the address of a new connection before it is even opened.
  static curl_socket_t OnOpenSocket(void* user, curlsocktype purpose,
                                    curl_sockaddr* address) {
    auto* self = static_cast<Hop*>(user);
    if (purpose == CURLSOCKTYPE_IPCXN &&
        !self->Allows(EndpointOf(&address->addr))) {
      return CURL_SOCKET_BAD;
    }
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC,
                    address->protocol);
  }

  // Checks a reused connection too, before the request goes out on it: it
  // may have been opened by a download under another policy.
  static int OnPrereq(void* user, char* primary_ip, char* /*local_ip*/,
                      int primary_port, int /*local_port*/) {
    auto* self = static_cast<Hop*>(user);
    return self->Allows(EndpointOf(primary_ip, primary_port))
               ? CURL_PREREQFUNC_OK
               : CURL_PREREQFUNC_ABORT;
  }

  bool Allows(const std::optional<IpEndpoint>& endpoint) {
    if (!endpoint) {
      refusal = "refused to connect: not an IP address";
      return false;
    }
    std::optional<std::string> why = RefusalOf(*policy, *endpoint);
    if (!why) return true;
    refusal = "refused to connect to " + endpoint->AddressText() + " port " +
              std::to_string(endpoint->port) + ": " + *why;
    return false;
  }

  static size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Hop*>(user);
    size_t length = size * count;
    if (!self->in_body) return length;  // a redirect's body
    if (Error err = (*self->sink)(std::string_view(data, length))) {
      self->sink_error = std::move(err);
      return 0;
    }
    return length;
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
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &Hop::OnOpenSocket);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &Hop::OnPrereq);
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
  DownloadResult result = Fail(DownloadStep::kStatus, hop.status, Error());
  result.retry_after = std::move(hop.retry_after);
  return result;
}

}  // namespace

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
  CURL* h = ThreadHandle();
  if (h == nullptr) {
    return Fail(DownloadStep::kResponse, 0, Error("cannot start libcurl"));
  }
  char error_buffer[CURL_ERROR_SIZE] = {};
  SetUp(h, options, error_buffer);
  // The handle outlives this call: it must not keep pointers into it.
  struct Forget {
    CURL* h;
    ~Forget() {
      curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
      curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
      curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
      curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, nullptr);
      curl_easy_setopt(h, CURLOPT_PREREQDATA, nullptr);
    }
  } forget{h};
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  std::string hop_url(url);
  for (int redirects = 0;; ++redirects) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return Fail(DownloadStep::kResponse, 0,
                  Error("time-out before the redirect could be followed"));
    }
    Hop hop;
    hop.sink = &sink;
    hop.policy = &options.addresses;
    error_buffer[0] = '\0';
    curl_easy_setopt(h, CURLOPT_URL, hop_url.c_str());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &hop);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &hop);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &hop);
    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK && !hop.refusal.empty()) {
      return Fail(DownloadStep::kResponse, 0, Error(hop.refusal));
    }
    if (hop.refused) {
      return FailStatus(hop);
    }
    if (hop.sink_error) {
      return Fail(DownloadStep::kBody, hop.status, std::move(hop.sink_error));
    }
    if (rc != CURLE_OK) {
      Error err(error_buffer[0] != '\0' ? error_buffer
                                        : curl_easy_strerror(rc));
      return Fail(hop.in_body ? DownloadStep::kBody : DownloadStep::kResponse,
                  hop.status, std::move(err));
    }
    if (hop.in_body) {
      DownloadResult done;
      done.status = hop.status;
      return done;
    }
    if (!IsRedirect(hop.status) || !hop.has_location) {
      return FailStatus(hop);
    }
    if (redirects == options.max_redirects) {
      return Fail(
          DownloadStep::kResponse, hop.status,
          Error("stopped after " + std::to_string(redirects) + " redirects"));
    }
    char* next = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next) != CURLE_OK ||
        next == nullptr) {
      return Fail(DownloadStep::kResponse, hop.status,
                  Error("redirect to an unusable Location"));
    }
    hop_url = BrowserEncodedUrl(next);
  }
}

}  // namespace platform::crawl
