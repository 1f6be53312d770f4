#include "support/secret_box.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <memory>

#include "kelo/shared_values.h"
#include "support/files.h"
#include "support/random.h"

namespace kelo::secret_box {

namespace {

constexpr std::string_view kMagic = kProtectMagic;
static_assert(kMagic.size() == 4, "the header of a protected file has four bytes of magic");
constexpr unsigned char kVersion = 1;
constexpr size_t kKeyIdSize = 8;

// Key material that is wiped when it goes out of scope.
struct Secret {
  std::string bytes;
  ~Secret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* u8(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

std::string keyId(std::string_view masterKey) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(u8(masterKey), masterKey.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), kKeyIdSize);
}

std::string reason(std::string_view what, int err) { return std::string(what) + " (" + std::strerror(err) + ")"; }

bool ownerOnly(const struct stat& st) { return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0; }

Status checkFolder(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return Error{"the key folder does not exist"};
    return Error{reason("the key folder cannot be read", errno)};
  }
  if (!S_ISDIR(st.st_mode)) return Error{"the key folder is not a folder"};
  if (!ownerOnly(st)) return Error{"the key folder is not private to this user"};
  return {};
}

// The key, nothing when the file does not exist, or why it cannot be used.
struct KeyRead {
  bool missing = false;
  Secret key;
  std::string error;
};

KeyRead readKey(const std::string& file) {
  KeyRead r;
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) {
      r.missing = true;
    } else if (errno == ELOOP) {
      r.error = "the key file is a symbolic link";
    } else {
      r.error = reason("the key file cannot be opened", errno);
    }
    return r;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    r.error = reason("the key file cannot be read", errno);
  } else if (!S_ISREG(st.st_mode)) {
    r.error = "the key file is not a regular file";
  } else if (!ownerOnly(st)) {
    r.error = "the key file is not private to this user";
  } else {
    r.key.bytes.assign(kMasterKeySize + 1, '\0');
    size_t got = 0;
    while (got < r.key.bytes.size()) {
      const ssize_t n = ::read(fd, r.key.bytes.data() + got, r.key.bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        r.error = reason("the key file cannot be read", errno);
        break;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    if (r.error.empty() && got != kMasterKeySize) r.error = "the key file has the wrong size";
    r.key.bytes.resize(got);
  }
  ::close(fd);
  return r;
}

Status makeKeyFolder(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0) return {};  // checked as it is
  if (Status s = files::makeDirs(files::dirName(dir)); !s) return Error{"the key folder cannot be created"};
  if (::mkdir(dir.c_str(), 0700) != 0) {
    if (errno == EEXIST) return {};
    return Error{reason("the key folder cannot be created", errno)};
  }
  ::chmod(dir.c_str(), 0700);
  return {};
}

void syncFolder(const std::string& dir) {
  if (const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// Writes a fresh key unless another process got there first.
Status createKey(const std::string& file) {
  const std::string dir = files::dirName(file);
  const auto suffix = random::hex(8);
  Secret key{random::bytes(kMasterKeySize).value_or(std::string())};
  if (!suffix || key.bytes.size() != kMasterKeySize) return Error{"the system's random source failed"};
  const std::string tmp = files::join(dir, ".user.key." + *suffix + ".tmp");
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error{reason("the key file cannot be created", errno)};
  int err = 0;
  if (::fchmod(fd, 0600) != 0) err = errno;
  for (size_t done = 0; err == 0 && done < key.bytes.size();) {
    const ssize_t n = ::write(fd, key.bytes.data() + done, key.bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) err = n < 0 ? errno : EIO;
    if (n > 0) done += static_cast<size_t>(n);
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  // When another process linked its key first, that key wins and this one
  // is dropped.
  if (err == 0 && ::link(tmp.c_str(), file.c_str()) != 0 && errno != EEXIST) err = errno;
  ::unlink(tmp.c_str());
  if (err != 0) return Error{reason("the key file cannot be written", err)};
  syncFolder(dir);
  return {};
}

Status loadMasterKey(const std::string& file, bool create, Secret& out) {
  const std::string dir = files::dirName(file);
  if (create) {
    if (Status s = makeKeyFolder(dir); !s) return s;
  }
  if (Status s = checkFolder(dir); !s) return s;
  KeyRead r = readKey(file);
  if (r.missing) {
    if (!create) return Error{"there is no key for this user"};
    if (Status s = createKey(file); !s) return s;
    r = readKey(file);
    if (r.missing) return Error{"the key file disappeared"};
  }
  if (!r.error.empty()) return Error{r.error};
  out.bytes.swap(r.key.bytes);
  return {};
}

}  // namespace

std::string masterKeyFile(std::string_view dataHome) {
  return files::join(files::join(dataHome, kProtectFolder), "user.key");
}

Result<std::string> seal(std::string_view masterKey, std::string_view nonce, std::string_view data) {
  if (masterKey.size() != kMasterKeySize || nonce.size() != kNonceSize) {
    return Error{"the key or nonce has the wrong size"};
  }
  std::string out;
  out.reserve(kMinBlobSize + data.size());
  out += kMagic;
  out.push_back(static_cast<char>(kVersion));
  out += keyId(masterKey);
  out += nonce;
  out.resize(kHeaderSize + data.size() + kTagSize);
  Cipher c(EVP_CIPHER_CTX_new());
  int len = 0;
  const bool ok =
      c && EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, u8(masterKey), u8(nonce)) == 1 &&
      EVP_EncryptUpdate(c.get(), nullptr, &len, u8(out), static_cast<int>(kHeaderSize)) == 1 &&
      EVP_EncryptUpdate(c.get(), u8(out) + kHeaderSize, &len, u8(data), static_cast<int>(data.size())) == 1 &&
      EVP_EncryptFinal_ex(c.get(), u8(out) + kHeaderSize + len, &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          u8(out) + kHeaderSize + data.size()) == 1;
  if (!ok) return Error{"the encryption library failed"};
  return out;
}

Result<std::string> open(std::string_view masterKey, std::string_view blob) {
  if (blob.size() < kMinBlobSize) return Error{"the protected data is too short"};
  if (blob.substr(0, 4) != kMagic || static_cast<unsigned char>(blob[4]) != kVersion) {
    return Error{"the protected data has an unknown format"};
  }
  if (masterKey.size() != kMasterKeySize || blob.substr(5, kKeyIdSize) != keyId(masterKey)) {
    return Error{"the data was protected with another key"};
  }
  const std::string_view nonce = blob.substr(5 + kKeyIdSize, kNonceSize);
  const std::string_view body = blob.substr(kHeaderSize, blob.size() - kMinBlobSize);
  std::string tag(blob.substr(blob.size() - kTagSize));
  std::string out(body.size(), '\0');
  Cipher c(EVP_CIPHER_CTX_new());
  int len = 0;
  const bool ready = c && EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, u8(masterKey), u8(nonce)) == 1 &&
                     EVP_DecryptUpdate(c.get(), nullptr, &len, u8(blob), static_cast<int>(kHeaderSize)) == 1 &&
                     EVP_DecryptUpdate(c.get(), u8(out), &len, u8(body), static_cast<int>(body.size())) == 1 &&
                     EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), u8(tag)) == 1;
  if (!ready) return Error{"the encryption library failed"};
  if (EVP_DecryptFinal_ex(c.get(), u8(out) + len, &len) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return Error{"the protected data has been altered"};
  }
  return out;
}

Result<std::string> protect(const std::string& keyFile, std::string_view data) {
  Secret key;
  if (Status s = loadMasterKey(keyFile, true, key); !s) return s.error();
  const auto nonce = random::bytes(kNonceSize);
  if (!nonce) return Error{"the system's random source failed"};
  return seal(key.bytes, *nonce, data);
}

Result<std::string> unprotect(const std::string& keyFile, std::string_view blob) {
  if (blob.size() < kMinBlobSize) return Error{"the protected data is too short"};
  Secret key;
  if (Status s = loadMasterKey(keyFile, false, key); !s) return s.error();
  return open(key.bytes, blob);
}

}  // namespace kelo::secret_box
