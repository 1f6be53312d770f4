#include "payload.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/random.h"
#include "texts.h"

namespace kelo::setup {

// ---------------------------------------------------------------- mapping

Result<MappedFile> MappedFile::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error{files::sysError("open " + path, errno)};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Error{files::sysError("stat " + path, err)};
  }
  MappedFile m;
  m.size_ = static_cast<size_t>(st.st_size);
  if (m.size_ > 0) {
    void* p = ::mmap(nullptr, m.size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      const int err = errno;
      ::close(fd);
      return Error{files::sysError("map " + path, err)};
    }
    m.data_ = p;
  }
  ::close(fd);
  return m;
}

MappedFile::MappedFile(MappedFile&& o) noexcept { *this = std::move(o); }

MappedFile& MappedFile::operator=(MappedFile&& o) noexcept {
  if (this != &o) {
    if (data_) ::munmap(data_, size_);
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (data_) ::munmap(data_, size_);
}

Result<SelfImage> SelfImage::open(const std::string& path) {
  auto map = MappedFile::open(path);
  if (!map) return map.error();
  SelfImage image(std::move(*map));
  const std::string_view file = image.file();
  if (file.size() < kTrailerSize) return Error{texts::kDamagedPayload};
  auto trailer = decodeTrailer(file.substr(file.size() - kTrailerSize), file.size());
  if (!trailer) return trailer.error();
  image.payload_ = file.substr(trailer->offset, trailer->length);
  if (sha256(image.payload_) != trailer->sha256) return Error{texts::kDamagedPayload};
  return image;
}

// ------------------------------------------------------------- entry names

std::string cleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    const size_t slash = path.find('/', i);
    const std::string_view part = path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    if (part.empty() || part == ".") {
      // nothing
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::optional<std::string> entryDestination(std::string_view name, bool isDirectory) {
  std::string slashed(name);
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  const std::string cleaned = cleanPath(slashed);
  if (cleaned.front() == '/' || cleaned.find(':') != std::string::npos) return std::nullopt;
  if (cleaned == ".." || cleaned.rfind("../", 0) == 0) return std::nullopt;
  // A file needs a name of its own; "." would be the install folder itself.
  if (!isDirectory && cleaned == ".") return std::nullopt;
  return cleaned;
}

// --------------------------------------------------------------- laying out

Status replaceWith(const std::string& fresh, const std::string& dest, const ReplacePolicy& policy) {
  for (int attempt = 0; attempt < policy.tries; ++attempt) {
    if (::rename(fresh.c_str(), dest.c_str()) == 0) return {};
    // Our own file is gone: nothing to move, and whatever is at dest is
    // someone else's.
    if (errno == ENOENT && !files::isFile(fresh)) break;
    // A file at dest is replaced by the rename itself; only an empty folder
    // in the way is removed, never a file another process has just put there.
    if (files::isDir(dest) && ::rmdir(dest.c_str()) == 0 && ::rename(fresh.c_str(), dest.c_str()) == 0) return {};
    std::this_thread::sleep_for(policy.wait);
  }
  const auto slash = dest.find_last_of('/');
  return Error{
      fmt::format(fmt::runtime(texts::kCouldNotReplace), slash == std::string::npos ? dest : dest.substr(slash + 1))};
}

namespace {

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// The permission bits recorded for an entry made on a Unix system; others get
// an ordinary file's. Group and others never get write access.
mode_t entryMode(zip_t* za, zip_uint64_t index, bool& symlink) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  symlink = false;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) != 0 || opsys != ZIP_OPSYS_UNIX) {
    return 0644;
  }
  const mode_t mode = static_cast<mode_t>(attributes >> 16);
  symlink = S_ISLNK(mode);
  const mode_t perms = mode & 0777;
  return perms == 0 ? 0644 : ((perms | 0600) & ~static_cast<mode_t>(022));
}

Status writeEntry(zip_t* za, zip_uint64_t index, const std::string& name, const std::string& target, mode_t mode) {
  std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(za, index, 0));
  if (!in) return Error{"read " + name + ": " + zip_strerror(za)};
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Error{files::sysError("open " + target, errno)};
  auto fail = [&](Error e) -> Status {
    ::close(fd);
    return e;
  };
  std::vector<char> buf(1 << 16);
  for (;;) {
    const zip_int64_t n = zip_fread(in.get(), buf.data(), buf.size());
    if (n < 0) return fail(Error{"read " + name + ": " + zip_file_strerror(in.get())});
    if (n == 0) break;
    size_t done = 0;
    while (done < static_cast<size_t>(n)) {
      const ssize_t w = ::write(fd, buf.data() + done, static_cast<size_t>(n) - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(Error{files::sysError("write " + target, errno)});
      }
      done += static_cast<size_t>(w);
    }
  }
  if (::fchmod(fd, mode) != 0) return fail(Error{files::sysError("chmod " + target, errno)});
  if (::close(fd) != 0) return Error{files::sysError("close " + target, errno)};
  if (zip_fclose(in.release()) != 0) return Error{"read " + name + ": the archive entry is damaged"};
  return {};
}

}  // namespace

Status extractProgress(std::string_view zipBytes, const std::string& dir, const Reporter& report,
                       const ReplacePolicy& policy) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(zipBytes.data(), zipBytes.size(), 0, &err);
  if (!src) {
    zip_error_fini(&err);
    return Error{texts::kDamagedPayload};
  }
  std::unique_ptr<zip_t, ZipCloser> za(zip_open_from_source(src, ZIP_RDONLY, &err));
  zip_error_fini(&err);
  if (!za) {
    zip_source_free(src);
    return Error{texts::kDamagedPayload};
  }
  const zip_int64_t count = zip_get_num_entries(za.get(), 0);
  if (count < 0) return Error{texts::kDamagedPayload};
  // The install folder is made only for a package that opens.
  if (Status s = files::makeDirs(dir); !s) return s;
  const auto n = static_cast<zip_uint64_t>(count);
  for (zip_uint64_t i = 0; i < n; ++i) {
    const char* raw = zip_get_name(za.get(), i, 0);
    if (!raw) return Error{texts::kDamagedPayload};
    const std::string name(raw);
    const bool isDirectory = !name.empty() && (name.back() == '/' || name.back() == '\\');
    bool symlink = false;
    const mode_t mode = entryMode(za.get(), i, symlink);
    const auto relative = entryDestination(name, isDirectory);
    if (!relative || symlink) return Error{texts::kInvalidPayload};
    const std::string dest = *relative == "." ? dir : files::join(dir, *relative);
    if (isDirectory) {
      if (Status s = files::makeDirs(dest); !s) return s;
      continue;
    }
    if (Status s = files::makeDirs(files::dirName(dest)); !s) return s;
    // A name of this run's own, so that another setup's file is never taken
    // for it.
    const std::string fresh = dest + ".new-" + random::digits(10);
    Status s = writeEntry(za.get(), i, name, fresh, mode);
    if (s) s = replaceWith(fresh, dest, policy);
    if (!s) {
      ::unlink(fresh.c_str());
      return s;
    }
    report(static_cast<int>(65 * (i + 1) / n + 10), texts::kInstallingFiles);
  }
  return {};
}

}  // namespace kelo::setup
