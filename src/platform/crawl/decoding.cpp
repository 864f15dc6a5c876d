#include "platform/crawl/decoding.hpp"

#include <iconv.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>

namespace platform::crawl {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

struct InflateEnd {
  void operator()(z_stream* z) const {
    inflateEnd(z);
    delete z;
  }
};
using InflateStream = std::unique_ptr<z_stream, InflateEnd>;

struct IconvClose {
  void operator()(iconv_t* cd) const {
    iconv_close(*cd);
    delete cd;
  }
};
using IconvHandle = std::unique_ptr<iconv_t, IconvClose>;

// Labels that web servers use for a smaller set than they really send:
// pages labelled gb2312 routinely hold GBK characters, so they are read
// as GBK, which contains all of GB2312.
std::string IconvName(std::string_view charset) {
  std::string name = Lower(charset);
  if (name == "gb2312" || name == "csgb2312" || name == "x-gbk" ||
      name == "gb_2312-80" || name == "chinese") {
    return "GBK";
  }
  return std::string(charset);
}

}  // namespace

Error Gunzip(std::string_view in, std::string& out) {
  out.clear();
  if (in.empty()) return {};
  InflateStream z(new z_stream{});
  // 16 + MAX_WBITS: expect the gzip wrapper, not raw zlib.
  if (inflateInit2(z.get(), 16 + MAX_WBITS) != Z_OK) {
    delete z.release();
    return Error("gunzip: cannot start inflating");
  }
  z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z->avail_in = static_cast<uInt>(in.size());
  char buffer[64 * 1024];
  for (;;) {
    z->next_out = reinterpret_cast<Bytef*>(buffer);
    z->avail_out = sizeof buffer;
    int rc = inflate(z.get(), Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z->avail_out);
    if (rc == Z_STREAM_END) {
      if (z->avail_in == 0) return {};
      // Another gzip member follows.
      if (inflateReset(z.get()) != Z_OK) return Error("gunzip: bad member");
      continue;
    }
    if (rc == Z_BUF_ERROR && z->avail_in == 0) {
      return Error("gunzip: unexpected end of gzip stream");
    }
    if (rc != Z_OK) {
      return Error(std::string("gunzip: ") +
                   (z->msg ? z->msg : "invalid gzip stream"));
    }
  }
}

std::string CharsetOf(std::string_view content_type) {
  std::string lower = Lower(content_type);
  size_t at = 0;
  while ((at = lower.find("charset", at)) != std::string::npos) {
    size_t p = at + 7;
    at = p;
    while (p < lower.size() && (lower[p] == ' ' || lower[p] == '\t')) ++p;
    if (p >= lower.size() || lower[p] != '=') continue;
    ++p;
    while (p < lower.size() && (lower[p] == ' ' || lower[p] == '\t')) ++p;
    std::string_view value = std::string_view(content_type).substr(p);
    if (!value.empty() && value.front() == '"') {
      value.remove_prefix(1);
      return std::string(value.substr(0, value.find('"')));
    }
    value = value.substr(0, value.find_first_of("; \t"));
    return std::string(value);
  }
  return "";
}

bool NeedsConversion(std::string_view content_type) {
  std::string lower = Lower(content_type);
  return lower.find("charset") != std::string::npos &&
         lower.find("utf-8") == std::string::npos &&
         lower.find("utf8") == std::string::npos;
}

Error ConvertToUtf8(std::string_view charset, std::string_view in,
                    std::string& out) {
  out.clear();
  std::string name = IconvName(charset);
  iconv_t cd = iconv_open("UTF-8", name.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    return Error("unknown character set");
  }
  IconvHandle owner(new iconv_t(cd));
  char* src = const_cast<char*>(in.data());
  size_t src_left = in.size();
  char buffer[16 * 1024];
  while (src_left > 0) {
    char* dst = buffer;
    size_t dst_left = sizeof buffer;
    size_t rc = iconv(cd, &src, &src_left, &dst, &dst_left);
    out.append(buffer, sizeof buffer - dst_left);
    if (rc != static_cast<size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    if (errno == EILSEQ) return Error("invalid byte sequence for " + name);
    return Error("incomplete byte sequence for " + name);
  }
  return {};
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

}  // namespace platform::crawl
