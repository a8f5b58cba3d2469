#include "main/engine_startup.h"

#include "image/rgb_buffer.h"
#include "common/utf8.h"
#include "platform/paths.h"
#include "platform/std_streams.h"

namespace lumaret {

bool never_cancel(void*, uint64_t, uint64_t) { return true; }

std::optional<std::string> find_dev_model_dir(std::string_view executable, char sep, const EntryQuery& query) {
  std::string folder(executable);
  for (;;) {
    auto up = remove_last_component(folder, sep);
    if (!up) return std::nullopt;
    folder = std::move(*up);
    if (query(join_path(folder, kWorkspaceManifest, sep)) != EntryKind::Other) continue;
    if (query(join_path(folder, kWorkspacePackageFolder, sep)) != EntryKind::Folder) continue;
    std::string candidate = join_path(join_path(folder, "spike", sep), "ship", sep);
    if (query(candidate) == EntryKind::Folder) return candidate;
    return std::nullopt;
  }
}

std::optional<std::string> find_model_dir() {
  if (auto dir = get_env("LUMARET_MODEL_DIR"); dir && query_entry(*dir) == EntryKind::Folder) return dir;
  if (auto appdata = get_env("LOCALAPPDATA")) {
    std::string candidate = join_path(join_path(join_path(*appdata, "com.corvane.lumaret"), "models"), "lumaret");
    if (query_entry(candidate) == EntryKind::Folder) return candidate;
  }
  auto exe = executable_path();
  if (!exe) return std::nullopt;
  return find_dev_model_dir(*exe, kNativeSeparator, query_entry);
}

bool probe_webgpu(Engine& engine) {
  const RgbBuffer probe(8, 8);
  // A cancelled run would count as a pass; never_cancel makes it impossible anyway.
  return upscale_image(engine, probe, /*quality=*/false, 4, kNeverCancel).has_value();
}

namespace {

void write_startup_line(const std::string& folder, Backend backend) {
  std::string line = "[lumaret-mcp] models ";
  append_utf8_lossy(line, folder);
  line += " (";
  line += backend_name(backend);
  line += ")\n";
  // One write so the line is never interleaved; a failure is of no concern to the client.
  write_standard_error(line);
}

}  // namespace

Expected<Engine, std::string> start_engine() {
  auto folder = find_model_dir();
  if (!folder) return unexpected(std::string(kModelsNotInstalled));

  Engine gpu(*folder, Backend::WebGpu);
  if (probe_webgpu(gpu)) {
    write_startup_line(*folder, Backend::WebGpu);
    return gpu;
  }
  Engine cpu(*folder, Backend::Cpu);
  write_startup_line(*folder, Backend::Cpu);
  return cpu;  // the failed probe engine is torn down here, after the line
}

}  // namespace lumaret
