// See fmu_binding.h: the parts both versions share, the binary's place and the log output.
#include "fmu_binding.h"

#include <cstdio>
#include <filesystem>

namespace quv::fmu {
namespace {

std::string g_prefix = "quv-fmu";

// The platform directory under binaries/ that this build runs.
const char *platform_directory(FmiVersion version) {
  bool wide = sizeof(void *) == 8;
  if (version == FmiVersion::v2) return wide ? "linux64" : "linux32";
  return wide ? "x86_64-linux" : "x86-linux";
}

std::string platforms_present(const std::filesystem::path &binaries) {
  std::string list;
  std::error_code failed;
  for (const auto &entry : std::filesystem::directory_iterator(binaries, failed))
    if (entry.is_directory()) list += (list.empty() ? "" : ", ") + entry.path().filename().string();
  return list.empty() ? "none" : list;
}

}  // namespace

const char *status_name(int status) {
  static const char *const kNames[] = {"OK", "Warning", "Discard", "Error", "Fatal", "Pending"};
  return status >= 0 && status <= 5 ? kNames[status] : "unknown status";
}

void set_message_prefix(const std::string &name) { g_prefix = "quv-fmu: " + name; }

void print_fmu_message(int status, const char *category, const char *message) {
  std::fprintf(stderr, "%s: %s: [%s] %s\n", g_prefix.c_str(), status_name(status),
               category && *category ? category : "-", message ? message : "");
}

std::unique_ptr<FmuBinding> load_binding(const ModelDescription &model,
                                         const std::string &directory, std::string *error) {
  const std::filesystem::path binaries = std::filesystem::path(directory) / "binaries";
  const char *platform = platform_directory(model.version);
  const std::filesystem::path library = binaries / platform / (model.model_identifier + ".so");
  if (!std::filesystem::is_regular_file(library)) {
    *error = "the FMU has no binary for this platform (binaries/" + std::string(platform) + "/" +
             model.model_identifier + ".so); its platforms: " + platforms_present(binaries);
    return nullptr;
  }
  return model.version == FmiVersion::v2 ? load_fmi2_binding(model, directory, library, error)
                                         : load_fmi3_binding(model, directory, library, error);
}

}  // namespace quv::fmu
