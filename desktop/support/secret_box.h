#pragma once
// Secrets protected for the signed-in user, in the format that the clips
// worker reads and writes too:
//
//   "KLPB" | version 0x01 | key id (first 8 bytes of SHA-256(master key))
//   | 12-byte random nonce | AES-256-GCM ciphertext | 16-byte tag
//
// with bytes 0 to 24 as the associated data. The per-user master key is 32
// random bytes in <data home>/KELO-Protect/user.key. Its folder must be a real
// folder owned by the user without group or other access; the key file a
// regular file owned by the user, likewise owner-only and exactly 32 bytes,
// opened without following links. Anything else is refused and left as it
// is. Only protecting creates the key; creation is race-free (a temporary
// file opened with O_EXCL, then linked to the final name, so whoever loses a
// race reads the winner's key).
//
// Failure texts say what went wrong without any secret, in lower case, for
// the caller to wrap.

#include <string>
#include <string_view>

#include "support/result.h"

namespace kelo::secret_box {

inline constexpr size_t kMasterKeySize = 32;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kHeaderSize = 25;  // magic, version, key id, nonce
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kMinBlobSize = kHeaderSize + kTagSize;

// The master key file under a data home folder ($XDG_DATA_HOME or
// ~/.local/share).
std::string masterKeyFile(std::string_view dataHome);

// Protects data with the master key in keyFile, creating the key (and its
// folders, owner-only) when there is none yet.
Result<std::string> protect(const std::string& keyFile, std::string_view data);
// The data inside a blob protected with the master key in keyFile.
Result<std::string> unprotect(const std::string& keyFile, std::string_view blob);

// The format alone, with a given master key and nonce.
Result<std::string> seal(std::string_view masterKey, std::string_view nonce, std::string_view data);
Result<std::string> open(std::string_view masterKey, std::string_view blob);

}  // namespace kelo::secret_box
