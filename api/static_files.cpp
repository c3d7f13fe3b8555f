#include "api/static_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <string_view>

namespace paysvc::api {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNotFound = "404 page not found";

// The pages load their scripts and styles from files of this folder and talk
// to this service only; no other site may frame them.
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

bool ContainsEncoded(std::string_view raw, std::string_view code) {
  for (std::size_t i = 0; i + 3 <= raw.size(); ++i) {
    if (raw[i] != '%') continue;
    char a = raw[i + 1], b = raw[i + 2];
    auto lower = [](char ch) { return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch; };
    if (lower(a) == code[0] && lower(b) == code[1]) return true;
  }
  return false;
}

std::string_view MimeOf(const fs::path& p) {
  std::string ext = p.extension().string();
  for (char& ch : ext) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  struct Entry {
    std::string_view ext, mime;
  };
  static constexpr Entry kTable[] = {
      {".html", "text/html; charset=utf-8"},  {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},    {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},          {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},    {".svg", "image/svg+xml"},
      {".png", "image/png"},                  {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},                {".gif", "image/gif"},
      {".webp", "image/webp"},                {".ico", "image/x-icon"},
      {".pdf", "application/pdf"},            {".wasm", "application/wasm"},
      {".woff", "font/woff"},                 {".woff2", "font/woff2"},
  };
  for (const Entry& e : kTable) {
    if (e.ext == ext) return e.mime;
  }
  return "application/octet-stream";
}

// Owns one file descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string HttpDate(time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

// The file to serve, or nothing.
std::optional<fs::path> Resolve(const std::string& root_name, const Context& c) {
  // Encoded separators and NUL would let a name mean something else once decoded.
  if (ContainsEncoded(c.RawPath(), "2f") || ContainsEncoded(c.RawPath(), "5c") ||
      ContainsEncoded(c.RawPath(), "00")) {
    return std::nullopt;
  }
  std::string rel = c.Param("filepath");
  if (rel.find('\0') != std::string::npos || rel.find('\\') != std::string::npos) return std::nullopt;
  fs::path relative;
  std::string_view rest = rel;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (seg.empty()) continue;
    if (seg == "." || seg == "..") return std::nullopt;
    relative /= fs::path(std::string(seg));
  }
  if (relative.empty()) return std::nullopt;

  std::error_code ec;
  fs::path root = fs::canonical(fs::absolute(root_name, ec), ec);
  if (ec || !fs::is_directory(root, ec)) return std::nullopt;
  // Symbolic links are resolved before the prefix check, so a link that
  // leads out of the folder is refused.
  fs::path target = fs::weakly_canonical(root / relative, ec);
  if (ec) return std::nullopt;
  const std::string& r = root.native();
  const std::string& t = target.native();
  if (t.size() <= r.size() + 1 || t.compare(0, r.size(), r) != 0 || t[r.size()] != '/') return std::nullopt;
  return target;
}

}  // namespace

HandlerFunc StaticFileHandler(std::string root) {
  return [root = std::move(root)](Context& c) {
    c.Header("Content-Security-Policy", kContentSecurityPolicy);
    c.Header("X-Frame-Options", "DENY");
    std::optional<fs::path> target = Resolve(root, c);
    if (!target) {
      c.String(404, kNotFound);
      return;
    }
    // A folder's address ending in '/' is its index.html, so that the page's
    // own address works; the page's relative links then resolve alike.
    std::error_code ec;
    if (c.Param("filepath").ends_with("/") && fs::is_directory(*target, ec)) *target /= "index.html";
    // O_NOFOLLOW: the last component cannot have been swapped for a link since it was resolved.
    Fd fd(::open(target->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      c.String(404, kNotFound);
      return;
    }
    std::string content;
    content.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < content.size()) {
      ssize_t n = ::read(fd.get(), content.data() + got, content.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    content.resize(got);
    c.Header("Last-Modified", HttpDate(st.st_mtime));
    c.Data(200, MimeOf(*target), content);
  };
}

}  // namespace paysvc::api
