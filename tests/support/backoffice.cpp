#include "support/backoffice.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

namespace test_support {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
// With as_tuple an awaited operation returns its error code as the first element instead of
// throwing it, hence the `auto [ec, ...]` at the call sites. A result that nobody unpacks is an
// error ignored.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Only A to Z change, whatever the locale, which suits header names and file extensions.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes form-style: "a%20b+c" gives "a b c". A '%' without two hex digits after it stays as it
// is, so "%4" and "%zz" come back unchanged.
std::string QueryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 &&
               HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string Gzip(std::string_view in) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // zlib wrapper, to match "Content-Encoding: gzip".
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // deflateBound gives the largest size that a single deflate call can need under these settings,
  // so one Z_FINISH call must reach Z_STREAM_END; anything else is an error.
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

// --- The throwaway CA and the server certificate ---------------------------

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("certificate: ") + what);
}

// Adds one extension from its OpenSSL config text. The context names subject and issuer because
// "hash" is computed from the subject's public key and "keyid" is read from the issuer, so both
// must already hold those when this is called.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr, "extension");
  // X509_add_ext stores a copy, so the extension made here is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Makes a self-signed CA when `issuer` is null, and otherwise a server certificate signed by
// `issuer`. `issuer` and `issuer_key` go together: both null or both set.
Cert MakeCert(EVP_PKEY* key, const char* common_name, long serial, X509* issuer,
              EVP_PKEY* issuer_key) {
  Cert cert(X509_new());
  Check(cert != nullptr, "X509_new");
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago, which tolerates a small clock difference, until 30 days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(
      name, "CN", MBSTRING_ASC,
      reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  // The CA needs this identifier too: "keyid:always" below fails for a server certificate whose
  // issuer has none.
  AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer == nullptr) {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), signer, NID_key_usage,
                 "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert.get(), signer, NID_authority_key_identifier,
                 "keyid:always");
    AddExtension(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
    AddExtension(cert.get(), signer, NID_key_usage,
                 "critical,digitalSignature,keyEncipherment");
    AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    // Clients match the host they connect to against these names, so a new name for the server has
    // to be added here. The common name does not stand in for them.
    const std::string names =
        std::string("IP:127.0.0.1,DNS:localhost,DNS:") + kProxiedName;
    AddExtension(cert.get(), signer, NID_subject_alt_name, names.c_str());
  }
  // Signing comes last because the signature covers all the fields and extensions set above.
  // X509_sign returns the signature's size, 0 on failure.
  Check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0,
        "sign");
  return cert;
}

Pkey NewKey() {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  Check(key != nullptr, "key");
  return key;
}

void WritePem(X509* cert, const std::filesystem::path& file) {
  FILE* out = std::fopen(file.c_str(), "w");
  Check(out != nullptr, "cannot write the CA file");
  bool ok = PEM_write_X509(out, cert) == 1;
  // fclose runs even after a failed write, and its result counts because buffered data may only
  // reach the disk then.
  ok = std::fclose(out) == 0 && ok;
  Check(ok, "cannot write the CA file");
}

std::string ContentTypeOf(const std::filesystem::path& file) {
  static const std::map<std::string, std::string> kTypes = {
      {".json", "application/json; charset=utf-8"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".png", "image/png"},
      {".gif", "image/gif"},
      {".webp", "image/webp"}};
  auto it = kTypes.find(Lower(file.extension().string()));
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

// A name from a URL that may stand as one file name below a directory.
bool IsPlainName(std::string_view name) {
  // "2" or "photo.jpg" passes, while "", "..", and "a/b" do not, so a joined name stays in its
  // directory.
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// A missing file and a directory both give nullopt, which Answer turns into its 404.
std::optional<std::string> ReadWhole(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  return ReadFile(file);
}

}  // namespace

// Compresses `count` copies of `byte` without ever holding them all: the same 1 MiB block is fed
// again and again. For 2.5 MiB the loop feeds 1, 1 and 0.5 MiB, the last with Z_FINISH. A count of
// 0 still yields a complete, empty gzip stream.
std::string GzipRepeated(char byte, std::size_t count) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  const std::string block(1024 * 1024, byte);
  std::string out;
  char buffer[64 * 1024];
  for (std::size_t left = count;;) {
    std::size_t n = std::min(left, block.size());
    left -= n;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(block.data()));
    z.avail_in = static_cast<uInt>(n);
    int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    int rc;
    // A full output buffer may mean that more is waiting, so deflate is called again. After the
    // last block the loop also goes on until the stream's trailer is out.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      rc = deflate(&z, flush);
      out.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    if (left == 0) break;
  }
  deflateEnd(&z);
  return out;
}

// Names compare without regard to case and the first match wins. An absent header and an empty one
// both give "".
std::string BackOfficeRequest::Header(std::string_view name) const {
  std::string wanted = Lower(name);
  for (const auto& [n, v] : headers) {
    if (Lower(n) == wanted) return v;
  }
  return "";
}

std::optional<std::string> BackOfficeRequest::QueryValue(
    std::string_view key) const {
  // Walks the pairs between '&' and returns the first whose unescaped key matches. For
  // "page=2&all", "page" gives "2", "all" gives "" as it has no '=', and "id" gives nullopt.
  std::string_view rest = query;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view()
                                         : rest.substr(amp + 1);
    size_t eq = pair.find('=');
    if (QueryUnescape(pair.substr(0, eq)) != key) continue;
    return eq == std::string_view::npos ? ""
                                        : QueryUnescape(pair.substr(eq + 1));
  }
  return std::nullopt;
}

BackOfficeReply BackOfficeReply::Json(std::string body, int status) {
  BackOfficeReply reply;
  reply.status = status;
  reply.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  reply.body = std::move(body);
  return reply;
}

BackOfficeReply BackOfficeReply::Redirect(int status, std::string location) {
  BackOfficeReply reply;
  reply.status = status;
  reply.headers = {{"Location", std::move(location)}};
  return reply;
}

// The private coroutines all run on `thread_`, so their locals need no lock. The public methods
// are called from the tests' threads and meet them only in the fields under `mu_`.
class BackOffice::Impl {
 public:
  Impl(std::optional<std::filesystem::path> ca_file, int port)
      : ssl_(ssl::context::tls_server) {
    Pkey ca_key = NewKey();
    Cert ca =
        MakeCert(ca_key.get(), "catalog-import test CA", 1, nullptr, nullptr);
    Pkey key = NewKey();
    Cert cert = MakeCert(key.get(), "localhost", 2, ca.get(), ca_key.get());
    if (ca_file) {
      ca_file_ = *ca_file;
    } else {
      temp_ = std::make_unique<TempDir>();
      ca_file_ = temp_->path() / "ca.pem";
    }
    // Only the CA certificate is written, never a key. It is on disk before the constructor
    // returns, so a client can be pointed at it straight away.
    WritePem(ca.get(), ca_file_);
    SSL_CTX* ctx = ssl_.native_handle();
    // The context takes its own references to certificate and key, so the local owners may free
    // theirs at the end of the constructor.
    Check(SSL_CTX_use_certificate(ctx, cert.get()) == 1, "use certificate");
    Check(SSL_CTX_use_PrivateKey(ctx, key.get()) == 1, "use key");

    // Any port means one of the tests' own range: the kernel's free ports
    // are those of outgoing connections.
    if (port == 0) port = FreePort();
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"),
                           static_cast<unsigned short>(port));
    acceptor_.open(endpoint.protocol());
    // Lets a given port be bound again while connections of an earlier server on it are still in
    // TIME_WAIT.
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // Spawned before the thread starts, since io_.run() would return at once if it found no work.
    // The thread comes last, when all that the coroutines use is set up.
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }

  ~Impl() {
    // stop() makes run() return without finishing the pending waits. Only after the join are the
    // members destroyed, and the coroutines still suspended go with `io_`.
    io_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  const std::filesystem::path& ca_file() const { return ca_file_; }

  // A second handler for the same path replaces the first. Paths are matched exactly, without the
  // query.
  void Handle(std::string path, BackOfficeHandler handler) {
    std::lock_guard lock(mu_);
    handlers_[std::move(path)] = std::move(handler);
  }

  // Serves files for paths that have no handler. `delay` also holds back the 404 replies, but not
  // the handlers' replies, which bring their own.
  void ServeDirectory(std::filesystem::path dir,
                      std::chrono::milliseconds delay) {
    std::lock_guard lock(mu_);
    dir_ = std::move(dir);
    dir_delay_ = delay;
  }

  void RefuseHeadersOver(std::size_t bytes) {
    std::lock_guard lock(mu_);
    header_limit_ = bytes;
  }

  std::vector<BackOfficeRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  int Connections() const {
    std::lock_guard lock(mu_);
    return connections_;
  }

  int MostOpenRequests() const {
    std::lock_guard lock(mu_);
    return most_open_;
  }

  void ClearRecord() {
    std::lock_guard lock(mu_);
    requests_.clear();
    connections_ = 0;
    // Requests still being answered stay counted, so the new maximum starts from them: with two
    // open it reads 2 at once, not 0. Connection numbers start again at 1, while a connection
    // already open keeps its old one.
    most_open_ = open_;
  }

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kAwait);
      if (ec) {
        // An aborted accept ends the loop; after other errors it goes on to the next connection.
        if (ec == asio::error::operation_aborted) co_return;
        continue;
      }
      socket.set_option(tcp::no_delay(true));
      int id;
      {
        std::lock_guard lock(mu_);
        id = ++connections_;
      }
      asio::co_spawn(io_, Connection(std::move(socket), id), asio::detached);
    }
  }

  asio::awaitable<void> Connection(tcp::socket socket, int id) {
    unsigned char first = 0;
    // Peeking leaves the byte in the socket, so the TLS handshake or the HTTP parser still reads
    // the stream from its start.
    auto [ec, n] = co_await socket.async_receive(
        asio::buffer(&first, 1), tcp::socket::message_peek, kAwait);
    if (ec || n == 0) co_return;
    // A TLS connection opens with a handshake record, whose type byte is 0x16, while an HTTP
    // request starts with a letter of its method. One port can therefore serve both.
    if (first != 0x16) {
      co_await Session(socket, id, false);
      co_return;
    }
    ssl::stream<tcp::socket> stream(std::move(socket), ssl_);
    auto [hs] =
        co_await stream.async_handshake(ssl::stream_base::server, kAwait);
    if (hs) co_return;
    co_await Session(stream, id, true);
  }

  template <typename Stream>
  asio::awaitable<void> Session(Stream& stream, int id, bool tls) {
    // Kept across requests because a read may take in bytes of the next request along with the
    // current one. The parser, in contrast, takes a single message and is made anew each time.
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // A request beyond either limit fails the read: the connection ends with no reply, and the
      // request is not recorded.
      parser.header_limit(64 * 1024);
      parser.body_limit(1024 * 1024);
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, kAwait);
      if (ec) co_return;
      const auto& message = parser.get();
      BackOfficeRequest request;
      request.connection = id;
      request.tls = tls;
      request.method = std::string(message.method_string());
      request.target = std::string(message.target());
      size_t q = request.target.find('?');
      // "/a?page=2" splits into path "/a" and query "page=2". Without a '?' the path is the whole
      // target, as substr takes npos for the end.
      request.path = request.target.substr(0, q);
      if (q != std::string::npos) request.query = request.target.substr(q + 1);
      for (const auto& field : message) {
        request.headers.emplace_back(std::string(field.name_string()),
                                     std::string(field.value()));
      }
      // Open until its reply starts out: the client cannot send its next
      // request on this connection before, nor count it answered.
      struct Open {
        Impl& self;
        bool closed = false;
        // The request is recorded before it is answered, so a handler that asks for the record
        // finds its own request there. `open` is set before the copy is stored, and counts this
        // request too.
        explicit Open(Impl& s, BackOfficeRequest& request) : self(s) {
          std::lock_guard lock(self.mu_);
          request.open = ++self.open_;
          self.most_open_ = std::max(self.most_open_, self.open_);
          self.requests_.push_back(request);
        }
        void Close() {
          // Close is called before the reply is written and again by the destructor, and must
          // count down once. The destructor covers the ways out that skip the first call, such as
          // a stall or the server's end.
          if (closed) return;
          closed = true;
          std::lock_guard lock(self.mu_);
          --self.open_;
        }
        ~Open() { Close(); }
      } open(*this, request);
      // A handler runs here on the server's only thread, so one that blocks holds up every
      // connection. Use `delay` or `gate` to make a single reply wait.
      BackOfficeReply reply = Answer(request);
      asio::steady_timer timer(co_await asio::this_coro::executor);
      if (reply.delay.count() > 0) {
        timer.expires_after(reply.delay);
        co_await timer.async_wait(kAwait);
      }
      if (reply.gate) co_await WaitFor(*reply.gate);
      if (reply.stall) {
        co_await Stall(timer);
        co_return;
      }
      // Compression comes first, so `Content-Length` and `stall_after` count compressed bytes.
      std::string body = reply.gzip ? Gzip(reply.body) : reply.body;
      std::string text = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                         std::string(http::obsolete_reason(
                             static_cast<http::status>(reply.status))) +
                         "\r\n";
      // Headers go out as given and in order. A reply may set its own Content-Length, even one
      // that differs from the body, and then none is added.
      bool has_length = false;
      for (const auto& [name, value] : reply.headers) {
        has_length = has_length || Lower(name) == "content-length";
        text += name + ": " + value + "\r\n";
      }
      if (reply.gzip) text += "Content-Encoding: gzip\r\n";
      if (reply.close_delimited) {
        text += "Connection: close\r\n";
      } else if (!has_length) {
        // The filler follows the body on the wire and must be counted: a body of 10 bytes with a
        // filler of 100 announces 110.
        text +=
            "Content-Length: " + std::to_string(body.size() + reply.filler) +
            "\r\n";
      }
      text += "\r\n";
      // The head announces the whole body but only its start follows: a 10-byte body stalled after
      // 4 promises 10 and sends 4. The request stays counted as open.
      if (reply.stall_after) {
        text += body.substr(0, *reply.stall_after);
        co_await asio::async_write(stream, asio::buffer(text), kAwait);
        co_await Stall(timer);
        co_return;
      }
      text += body;
      // Must come before the write. Afterwards the client might already have sent its next
      // request, and the two would count as open together.
      open.Close();
      auto [wec, wn] =
          co_await asio::async_write(stream, asio::buffer(text), kAwait);
      if (wec) co_return;
      if (reply.filler > 0) {
        // The filler is sent from one 1 MiB piece, so a huge reply takes no matching memory. It
        // goes out as plain 'x' bytes even when the body is gzipped.
        const std::string piece(1024 * 1024, 'x');
        for (std::uint64_t left = reply.filler; left > 0;) {
          std::size_t n = static_cast<std::size_t>(
              std::min<std::uint64_t>(left, piece.size()));
          auto [fec, fn] = co_await asio::async_write(
              stream, asio::buffer(piece.data(), n), kAwait);
          if (fec) co_return;
          left -= n;
        }
      }
      if (reply.close_delimited) {
        co_await Shutdown(stream);
        co_return;
      }
      // Follows the request: after "Connection: close" the coroutine returns and the socket closes
      // with it.
      if (!message.keep_alive()) co_return;
    }
  }

  // Ends a body that runs to the end of the connection: TLS with its
  // close_notify, so that the client takes the end for a complete body.
  static asio::awaitable<void> Shutdown(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    co_return;
  }
  static asio::awaitable<void> Shutdown(ssl::stream<tcp::socket>& stream) {
    co_await stream.async_shutdown(kAwait);
  }

  // Holds the connection open, answering nothing, until the server stops.
  static asio::awaitable<void> Stall(asio::steady_timer& timer) {
    // This time never comes, so the wait ends only when the coroutine is destroyed with `io_`.
    timer.expires_at(asio::steady_timer::time_point::max());
    co_await timer.async_wait(kAwait);
  }

  // Waits until `gate` opens. The gate may open from any thread, while the
  // timer is this thread's alone: the opening is posted here. Should the
  // server stop first, the timer goes with this coroutine, and a later
  // opening finds nothing to wake.
  static asio::awaitable<void> WaitFor(ReplyGate& gate) {
    auto executor = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(
        executor, asio::steady_timer::time_point::max());
    gate.WhenOpen([executor, held = std::weak_ptr(timer)] {
      if (held.expired()) return;
      // If the gate is already open, WhenOpen runs this at once, before the wait below has begun,
      // and cancelling then would wake nothing. Posting puts the cancel off until the coroutine is
      // suspended in its wait.
      asio::post(executor, [held] {
        if (auto t = held.lock()) t->cancel();
      });
    });
    // The cancel ends this wait with an error that is dropped on purpose: it is the signal that
    // the gate is open.
    co_await timer->async_wait(kAwait);
  }

  // Looks in a fixed order: the header limit, a handler for the path, the served directory, and
  // last the 404.
  BackOfficeReply Answer(const BackOfficeRequest& request) {
    BackOfficeHandler handler;
    std::filesystem::path dir;
    std::chrono::milliseconds delay;
    {
      // What is needed is copied out under the lock and the handler called after its release. A
      // handler may thus call Handle or Requests itself, which would deadlock on `mu_` otherwise.
      std::lock_guard lock(mu_);
      std::size_t header_bytes = 0;
      for (const auto& [name, value] : request.headers) {
        // Counts each header as sent, with ": " and the line end: "Host: a" comes to 4 + 2 + 1 + 2
        // = 9 bytes. The request line is left out.
        header_bytes += name.size() + 2 + value.size() + 2;
      }
      if (header_limit_ != 0 && header_bytes > header_limit_) {
        BackOfficeReply too_large;
        too_large.status = 400;
        too_large.headers = {{"Content-Type", "text/html"}};
        too_large.body = "400 Request Header Or Cookie Too Large";
        return too_large;
      }
      auto it = handlers_.find(request.path);
      if (it != handlers_.end()) handler = it->second;
      dir = dir_;
      delay = dir_delay_;
    }
    if (handler) return handler(request);
    BackOfficeReply not_found;
    not_found.delay = delay;
    not_found.status = 404;
    not_found.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    not_found.body = "404 page not found";
    if (dir.empty()) return not_found;

    std::filesystem::path file;
    static constexpr std::string_view kAttachments = "/data/attachment/";
    if (request.path == "/shop/manage/goods/list") {
      // "?page=2" reads list/2.json below the directory. A missing page becomes "", which is no
      // plain name, and so gives the 404.
      std::string page = request.QueryValue("page").value_or("");
      if (!IsPlainName(page)) return not_found;
      file = dir / "list" / (page + ".json");
    } else if (request.path == "/shop/manage/goods/edit") {
      std::string id = request.QueryValue("goods_id").value_or("");
      if (!IsPlainName(id)) return not_found;
      file = dir / "detail" / (id + ".json");
    } else if (request.path.starts_with(kAttachments)) {
      std::filesystem::path rel(request.path.substr(kAttachments.size()));
      // Each part is checked by itself, so ".." anywhere is refused. So is a rest that starts with
      // '/': its first part is "/", and joining an absolute path would drop `dir`. An empty rest
      // passes, but then names a directory, which ReadWhole does not read.
      for (const auto& part : rel) {
        if (!IsPlainName(part.string())) return not_found;
      }
      file = dir / "data" / "attachment" / rel;
    } else {
      return not_found;
    }
    std::optional<std::string> content = ReadWhole(file);
    if (!content) return not_found;
    BackOfficeReply reply;
    reply.delay = delay;
    reply.headers = {{"Content-Type", ContentTypeOf(file)}};
    reply.body = std::move(*content);
    return reply;
  }

  // Set only when the caller named no CA file; it keeps the directory holding that file for as
  // long as the server lives.
  std::unique_ptr<TempDir> temp_;
  std::filesystem::path ca_file_;
  ssl::context ssl_;

  // Guards the fields from here to `header_limit_`. It is declared before `io_` because coroutines
  // destroyed with `io_` still lock it to count their requests closed.
  mutable std::mutex mu_;
  std::map<std::string, BackOfficeHandler> handlers_;
  std::filesystem::path dir_;
  std::chrono::milliseconds dir_delay_{0};
  std::vector<BackOfficeRequest> requests_;
  int connections_ = 0;
  int open_ = 0;
  int most_open_ = 0;
  // 0 means no limit.
  std::size_t header_limit_ = 0;

  // Last, so that they go first: the acceptor before its io_context, and
  // the io_context (with the connections' suspended coroutines) before
  // everything those coroutines use.
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  // Set before the thread starts and not changed afterwards, so it is read without the lock.
  int port_ = 0;
  std::thread thread_;
};

void ReplyGate::Open() {
  std::vector<std::function<void()>> go;
  {
    std::lock_guard lock(mu_);
    open_ = true;
    // Taking the list out under the lock means each waiter runs once, even if Open is called
    // again. They run after the lock is released, so a waiter may use the gate itself.
    go.swap(waiting_);
  }
  for (const auto& f : go) f();
}

void ReplyGate::WhenOpen(std::function<void()> go) {
  {
    std::lock_guard lock(mu_);
    // Checking and queueing happen under one lock, so an Open in between cannot miss this waiter.
    // If the gate is open already, `go` runs at once on the caller's thread.
    if (!open_) {
      waiting_.push_back(std::move(go));
      return;
    }
  }
  go();
}

BackOffice::BackOffice() : impl_(std::make_unique<Impl>(std::nullopt, 0)) {}

BackOffice::BackOffice(std::filesystem::path ca_file, int port)
    : impl_(std::make_unique<Impl>(std::move(ca_file), port)) {}

// Defined here, where Impl is complete, because destroying the unique_ptr needs its full type.
BackOffice::~BackOffice() = default;

int BackOffice::port() const { return impl_->port(); }

std::string BackOffice::host() const {
  return "127.0.0.1:" + std::to_string(port());
}

// The same server under another name, which the certificate also covers, so a client sees a
// different host.
std::string BackOffice::other_host() const {
  return "localhost:" + std::to_string(port());
}

const std::filesystem::path& BackOffice::ca_file() const {
  return impl_->ca_file();
}

settings::BackOffice BackOffice::Settings() const {
  settings::BackOffice back_office;
  back_office.host = host();
  back_office.ca_file = ca_file().string();
  return back_office;
}

void BackOffice::Handle(std::string path, BackOfficeHandler handler) {
  impl_->Handle(std::move(path), std::move(handler));
}

void BackOffice::Handle(std::string path, BackOfficeReply reply) {
  // The stored reply is copied for each request, so every one gets the same answer.
  impl_->Handle(
      std::move(path),
      [reply = std::move(reply)](const BackOfficeRequest&) { return reply; });
}

void BackOffice::ServeDirectory(std::filesystem::path dir,
                                std::chrono::milliseconds delay) {
  impl_->ServeDirectory(std::move(dir), delay);
}

void BackOffice::RefuseHeadersOver(std::size_t bytes) {
  impl_->RefuseHeadersOver(bytes);
}

std::vector<BackOfficeRequest> BackOffice::Requests() const {
  return impl_->Requests();
}

int BackOffice::MostOpenRequests() const { return impl_->MostOpenRequests(); }

int BackOffice::Connections() const { return impl_->Connections(); }

void BackOffice::ClearRecord() { impl_->ClearRecord(); }

}  // namespace test_support
