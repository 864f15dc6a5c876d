/*
 * Turns response bodies into plain UTF-8 text: one step undoes gzip through zlib, another converts
 * character sets through iconv, and two helpers read the Content-Type value that says whether and
 * from what to convert. Both steps work through a fixed stack buffer and check the limit before
 * each append, so the output string never grows past it.
 */
#include "platform/crawl/decoding.hpp"

#include <iconv.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "platform/text/text.hpp"

namespace platform::crawl {
namespace {

// Ends zlib's own state before freeing the struct that points to it.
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
  std::string name = text::Lower(charset);
  if (name == "gb2312" || name == "csgb2312" || name == "x-gbk" ||
      name == "gb_2312-80" || name == "chinese") {
    return "GBK";
  }
  return std::string(charset);
}

}  // namespace

Error Gunzip(std::string_view in, std::string& out, std::size_t limit) {
  out.clear();
  // Without this an empty body would fail below as a truncated stream.
  if (in.empty()) return {};
  InflateStream z(new z_stream{});
  // 16 + MAX_WBITS: expect the gzip wrapper, not raw zlib.
  if (inflateInit2(z.get(), 16 + MAX_WBITS) != Z_OK) {
    // Released first, so that InflateEnd does not run on a stream that was never set up.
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
    size_t produced = sizeof buffer - z->avail_out;
    // The output never exceeds `limit`, so the subtraction cannot wrap. With a limit of 100000, a
    // first full buffer of 65536 leaves 34464, and a second full one is refused.
    if (produced > limit - out.size()) {
      out.clear();
      return Error("gunzip: the body inflates past " + std::to_string(limit) +
                   " bytes");
    }
    out.append(buffer, produced);
    if (rc == Z_STREAM_END) {
      if (z->avail_in == 0) return {};
      // Another gzip member follows.
      if (inflateReset(z.get()) != Z_OK) return Error("gunzip: bad member");
      // The reset leaves next_in and avail_in alone, so the next pass starts at the byte after the
      // finished member.
      continue;
    }
    // Input used up is no error by itself, as output may still be pending; only a pass that can
    // make no progress shows the stream was cut short.
    if (rc == Z_BUF_ERROR && z->avail_in == 0) {
      return Error("gunzip: unexpected end of gzip stream");
    }
    if (rc != Z_OK) {
      return Error(std::string("gunzip: ") +
                   (z->msg ? z->msg : "invalid gzip stream"));
    }
  }
}

// Searches a lower-case copy but cuts the value from the original at the same offset, so the name
// keeps its case.
std::string CharsetOf(std::string_view content_type) {
  std::string lower = text::Lower(content_type);
  size_t at = 0;
  while ((at = lower.find("charset", at)) != std::string::npos) {
    size_t p = at + 7;
    // Moves past this match, so that a "charset" without "=" is skipped instead of being found
    // again forever.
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
  std::string lower = text::Lower(content_type);
  return lower.find("charset") != std::string::npos &&
         lower.find("utf-8") == std::string::npos &&
         lower.find("utf8") == std::string::npos;
}

Error ConvertToUtf8(std::string_view charset, std::string_view in,
                    std::string& out, std::size_t limit, bool& past_limit) {
  out.clear();
  past_limit = false;
  std::string name = IconvName(charset);
  iconv_t cd = iconv_open("UTF-8", name.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    return Error("unknown character set");
  }
  // Owned only after the check above, so iconv_close never gets the failure value.
  IconvHandle owner(new iconv_t(cd));
  // Most bodies take at most twice their size in UTF-8; room for that from
  // the start spares the copies of a growing string, which a large body
  // would otherwise hold twice for a moment.
  out.reserve(std::min(limit, in.size() * 2));
  char* src = const_cast<char*>(in.data());
  size_t src_left = in.size();
  char buffer[16 * 1024];
  while (src_left > 0) {
    char* dst = buffer;
    size_t dst_left = sizeof buffer;
    // Advances src and lowers src_left, so each pass resumes where the last one stopped.
    size_t rc = iconv(cd, &src, &src_left, &dst, &dst_left);
    size_t produced = sizeof buffer - dst_left;
    if (produced > limit - out.size()) {
      out.clear();
      past_limit = true;
      return Error("the body converts past " + std::to_string(limit) +
                   " bytes");
    }
    out.append(buffer, produced);
    if (rc != static_cast<size_t>(-1)) continue;
    // The buffer was full: what fitted is already appended, and the loop goes on with an empty
    // one.
    if (errno == E2BIG) continue;
    if (errno == EILSEQ) return Error("invalid byte sequence for " + name);
    // The input ends in the middle of a character; `out` keeps what was converted before it.
    return Error("incomplete byte sequence for " + name);
  }
  return {};
}

}  // namespace platform::crawl
