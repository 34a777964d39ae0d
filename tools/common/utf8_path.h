// Paths held as UTF-8 text, turned into std::filesystem paths and back as UTF-8 on every
// platform: a plain std::string would be read in the system's code page on Windows.
#pragma once

#include <filesystem>
#include <string>

namespace quv::tools {

inline std::filesystem::path path_of(const std::string &text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string text_of(const std::filesystem::path &path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace quv::tools
