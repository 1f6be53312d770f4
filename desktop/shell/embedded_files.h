#pragma once
// The interface files compiled into the program (generated from desktop/web).

#include <optional>
#include <string_view>
#include <vector>

namespace kelo {

struct EmbeddedFile {
  std::string_view name;
  std::string_view data;
};

const std::vector<EmbeddedFile>& embeddedFiles();

inline std::optional<std::string_view> embeddedFile(std::string_view name) {
  for (const auto& f : embeddedFiles()) {
    if (f.name == name) return f.data;
  }
  return std::nullopt;
}

}  // namespace kelo
