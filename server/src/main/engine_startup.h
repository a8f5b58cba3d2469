#pragma once
// Creating the restoration engine on first use: finding the model folder,
// probing WebGPU with a tiny upscale and falling back to the CPU.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.h"
#include "lib/engine.h"
#include "lib/upscale.h"
#include "platform/os.h"

namespace lumaret {

inline constexpr std::string_view kModelsNotInstalled =
    "the Lumaret models are not installed. Open the Corvane Lumaret app once and let it download its "
    "models, then retry.";

// What marks the root of our source tree for the development layout: the top
// build file and a folder that only the root holds.
inline constexpr std::string_view kWorkspaceManifest = "CMakeLists.txt";
inline constexpr std::string_view kWorkspacePackageFolder = "engine";

// The progress callable that never cancels.
bool never_cancel(void* context, uint64_t done, uint64_t total);
inline constexpr ProgressFn kNeverCancel{nullptr, &never_cancel};

using EntryQuery = std::function<EntryKind(const std::string&)>;

// The development layout: walk up from the executable's folder to the first
// folder holding both the manifest file and the package folder; the models
// live in its "spike/ship". Stops there for good.
std::optional<std::string> find_dev_model_dir(std::string_view executable, char sep, const EntryQuery& query);

// LUMARET_MODEL_DIR, then the app's folder under LOCALAPPDATA, then the
// development layout.
std::optional<std::string> find_model_dir();

// Whether a 4x fast upscale of a small black image runs on this engine.
bool probe_webgpu(Engine& engine);

// A ready engine, or the text to give the client.
Expected<Engine, std::string> start_engine();

}  // namespace lumaret
