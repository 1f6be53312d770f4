#include "support/files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/random.h"

namespace kelo::files {

std::string sysError(std::string_view what, int err) {
  return std::string(what) + ": " + std::strerror(err);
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
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isDir(const std::string& path) {
  struct stat st{};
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

Status atomicWrite(const std::string& path, std::string_view bytes, mode_t mode) {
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
  if (::fchmod(fd, mode) != 0) return fail("chmod " + tmp);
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

Status atomicJSON(const std::string& path, const Json& value) { return atomicWrite(path, dumpIndented(value)); }
Status atomicJSON(const std::string& path, const OrderedJson& value) {
  return atomicWrite(path, dumpIndented(value));
}

}  // namespace kelo::files
