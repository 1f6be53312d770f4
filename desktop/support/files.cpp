#include "support/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include <utility>

#include "support/random.h"

namespace kelo::files {

std::string sysError(std::string_view what, int err) { return std::string(what) + ": " + std::strerror(err); }

std::string sysError(std::string_view what, const std::error_code& ec) {
  return std::string(what) + ": " + ec.message();
}

std::string join(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (out.back() != '/') out.push_back('/');
  out += name;
  return out;
}

std::string dirName(std::string_view path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

bool isFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

ReadResult read(const std::string& path) {
  ReadResult r;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    r.kind = errno == ENOENT ? ReadResult::Kind::Missing : ReadResult::Kind::Failed;
    r.error = sysError("open " + path, errno);
    return r;
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      r.error = sysError("read " + path, errno);
      ::close(fd);
      return r;
    }
    r.data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  r.kind = ReadResult::Kind::Ok;
  return r;
}

Status makeDirs(const std::string& path) {
  if (path.empty() || isDir(path)) return {};
  const std::string parent = dirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (Status s = makeDirs(parent); !s) return s;
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return Error{sysError("mkdir " + path, errno)};
  if (!isDir(path)) return Error{"mkdir " + path + ": not a folder"};
  return {};
}

Status atomicWrite(const std::string& path, std::string_view bytes, unsigned mode) {
  const std::string dir = dirName(path);
  if (Status s = makeDirs(dir); !s) return s;

  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = join(dir, ".kelo-" + random::digits(10) + ".tmp");
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) return Error{sysError("create temporary file in " + dir, errno)};
  }
  if (fd < 0) return Error{"create temporary file in " + dir + ": no free name"};

  auto fail = [&](const std::string& what) -> Status {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Error{sysError(what, err)};
  };
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail("chmod " + tmp);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write " + tmp);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync " + tmp);
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail("close " + tmp);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename " + tmp);
  // Make the rename itself durable; a failure here loses nothing.
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

namespace {
bool temporaryName(std::string_view name) {
  constexpr std::string_view prefix = ".kelo-", suffix = ".tmp";
  if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
    return false;
  }
  for (char c : name.substr(prefix.size(), name.size() - prefix.size() - suffix.size())) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}
}  // namespace

size_t removeStaleTemporaries(const std::string& dir, std::chrono::system_clock::time_point before) {
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (dfd < 0) return 0;
  DIR* d = ::fdopendir(dfd);
  if (!d) {
    ::close(dfd);
    return 0;
  }
  const auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(before.time_since_epoch()).count();
  size_t removed = 0;
  while (const dirent* e = ::readdir(d)) {
    if (!temporaryName(e->d_name)) continue;
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
      continue;
    }
    const long long changed = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    if (changed < limit && ::unlinkat(dfd, e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

Status makeOwnFolder(const std::string& dir) {
  if (Status s = makeDirs(dirName(dir)); !s) return s;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Error{sysError("mkdir " + dir, errno)};
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return Error{sysError("stat " + dir, errno)};
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return Error{dir + " is not a folder of this user."};
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return Error{sysError("chmod " + dir, errno)};
  return {};
}

namespace {

// Six random letters and digits for a new name.
std::string uniquePart() {
  static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  const std::string bytes = random::bytes(6).value_or(random::digits(6));
  std::string out;
  for (unsigned char c : bytes) out.push_back(alphabet[c % alphabet.size()]);
  return out;
}

constexpr int kNameAttempts = 100;

}  // namespace

Result<std::string> makeUniqueFolder(const std::string& dir, std::string_view prefix) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string path = join(dir, std::string(prefix) + uniquePart());
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    if (errno != EEXIST) return Error{sysError("create temporary folder in " + dir, errno)};
  }
  return Error{"create temporary folder in " + dir + ": no free name"};
}

Status readPieces(const std::string& path, const std::function<void(std::string_view)>& take) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error{sysError("open " + path, errno)};
  std::string buf(1 << 16, '\0');
  Status st;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      st = Error{sysError("read " + path, errno)};
      break;
    }
    if (n == 0) break;
    take(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  return st;
}

Result<NewFile> NewFile::create(const std::string& path, unsigned mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return Error{sysError("create " + path, errno)};
  NewFile f;
  f.path_ = path;
  f.handle_ = fd;
  return f;
}

Result<NewFile> NewFile::createUnique(const std::string& dir, std::string_view prefix, std::string_view suffix) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const std::string path = join(dir, std::string(prefix) + uniquePart() + std::string(suffix));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      NewFile f;
      f.path_ = path;
      f.handle_ = fd;
      return f;
    }
    if (errno != EEXIST) return Error{sysError("create temporary file in " + dir, errno)};
  }
  return Error{"create temporary file in " + dir + ": no free name"};
}

NewFile::NewFile(NewFile&& o) noexcept : path_(std::move(o.path_)), handle_(std::exchange(o.handle_, -1)) {}

NewFile& NewFile::operator=(NewFile&& o) noexcept {
  if (this != &o) {
    (void)close();
    path_ = std::move(o.path_);
    handle_ = std::exchange(o.handle_, -1);
  }
  return *this;
}

NewFile::~NewFile() { (void)close(); }

Status NewFile::write(std::string_view bytes) {
  if (handle_ < 0) return Error{"write " + path_ + ": the file is closed"};
  while (!bytes.empty()) {
    const ssize_t n = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{sysError("write " + path_, errno)};
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status NewFile::close() {
  const int fd = static_cast<int>(std::exchange(handle_, -1));
  if (fd >= 0 && ::close(fd) != 0) return Error{sysError("close", errno)};
  return {};
}

Status atomicJSON(const std::string& path, const Json& value) { return atomicWrite(path, dumpIndented(value)); }
Status atomicJSON(const std::string& path, const OrderedJson& value) { return atomicWrite(path, dumpIndented(value)); }

}  // namespace kelo::files
