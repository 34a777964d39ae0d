// See ssp_package.h. A reference to the package's own entries may not leave the package (no
// ".." part, not absolute); one beside the package is the user's own path, as a scenario's
// paths are.
#include "run/ssp_package.h"

#include <cctype>

#include "archive.h"

namespace quv::run {
namespace {

bool has_extension(const std::filesystem::path &path, const char *extension) {
  return path.extension() == extension;
}

// A reference with a scheme ("file:...", "http://..."), which names no file of the package.
bool has_scheme(const std::string &reference) {
  const auto colon = reference.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  if (!std::isalpha(static_cast<unsigned char>(reference[0]))) return false;
  for (std::size_t i = 1; i < colon; ++i) {
    const auto c = static_cast<unsigned char>(reference[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

bool stays_inside(const std::filesystem::path &path) {
  if (path.empty() || path.is_absolute() || path.has_root_name()) return false;
  for (const auto &part : path)
    if (part == "..") return false;
  return true;
}

}  // namespace

bool is_system_path(const std::filesystem::path &path) {
  std::error_code ignored;
  if (std::filesystem::is_directory(path, ignored))
    return std::filesystem::is_regular_file(path / kSystemDescription, ignored);
  return has_extension(path, ".ssp") || has_extension(path, ".ssd");
}

SystemPackage::SystemPackage(const std::filesystem::path &path, const Place &named_at,
                             const std::filesystem::path &unpack_into)
    : shown_root_(path) {
  std::error_code failed;
  auto absolute = std::filesystem::absolute(path, failed).lexically_normal();
  if (absolute.filename().empty()) absolute = absolute.parent_path();  // "system/"
  beside_ = absolute.parent_path();
  if (std::filesystem::is_directory(path, failed)) {
    root_ = absolute;
  } else if (!std::filesystem::is_regular_file(path, failed)) {
    throw ScenarioError(named_at, "the system '" + path.string() + "' does not exist");
  } else if (has_extension(path, ".ssd")) {
    root_ = beside_;
    shown_root_ = path.parent_path();
    description_ = absolute;
    return;
  } else {
    std::filesystem::create_directories(unpack_into, failed);
    std::string error;
    if (failed)
      error = "cannot make " + unpack_into.string() + ": " + failed.message();
    else
      fmu::unpack_zip(path.string(), unpack_into.string(), fmu::kDefaultMaxUnpacked, &error);
    if (!error.empty())
      throw ScenarioError(named_at, "cannot unpack the system '" + path.string() + "': " + error);
    root_ = std::filesystem::absolute(unpack_into, failed);
  }
  description_ = root_ / kSystemDescription;
  if (!std::filesystem::is_regular_file(description_, failed))
    throw ScenarioError(named_at, "the system '" + path.string() + "' has no " +
                                      kSystemDescription + " at its top");
}

std::string SystemPackage::shown(const std::filesystem::path &file) const {
  const auto inside = file.lexically_relative(root_);
  if (inside.empty() || *inside.begin() == "..") return file.string();  // beside the package
  return (shown_root_ / inside).string();
}

std::optional<std::filesystem::path> SystemPackage::find(const std::string &reference) const {
  if (reference.empty() || has_scheme(reference)) return std::nullopt;
  const std::filesystem::path path(reference);
  std::error_code ignored;
  if (stays_inside(path) && std::filesystem::exists(root_ / path, ignored)) return root_ / path;
  const auto beside = path.is_absolute() ? path : beside_ / path;
  if (std::filesystem::exists(beside, ignored)) return beside.lexically_normal();
  return std::nullopt;
}

}  // namespace quv::run
