#pragma once
// multipart/form-data bodies: a small strict reader for whole bodies held in
// memory, and a writer. Only what browsers and HTTP clients send is read:
// CRLF line ends, no folded headers, no transfer encodings but the identity
// ones, and a closing delimiter at the end.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace kelo::multipart {

inline constexpr size_t kMaxParts = 1000;
inline constexpr size_t kMaxPartHeaderBytes = 16 * 1024;

// One part of a form. The views point into the parsed body and live as long as it.
struct Part {
  std::string name;                     // the form member name
  std::optional<std::string> filename;  // set for a file member
  std::string contentType;              // the part's own Content-Type, "" when absent
  std::string_view body;
};

// The boundary of a "multipart/form-data" Content-Type value; nothing when the
// type is another one or its boundary is missing or malformed.
std::optional<std::string> formBoundary(std::string_view contentType);

// The parts of a whole body in their order. The error texts describe the
// fault for logs, not for the user.
Result<std::vector<Part>> parse(std::string_view body, std::string_view boundary);

// The first file member with that name.
const Part* findFile(const std::vector<Part>& parts, std::string_view name);

// Builds a form body part by part.
class Writer {
 public:
  // A fresh random boundary.
  Writer();
  explicit Writer(std::string boundary);

  void addField(std::string_view name, std::string_view value);
  void addFile(std::string_view name, std::string_view filename, std::string_view contentType, std::string_view data);
  // Ends the body; nothing may be added afterwards.
  std::string finish();

  const std::string& boundary() const { return boundary_; }
  // "multipart/form-data; boundary=..."
  std::string contentType() const;

 private:
  void beginPart();
  std::string boundary_;
  std::string out_;
};

}  // namespace kelo::multipart
