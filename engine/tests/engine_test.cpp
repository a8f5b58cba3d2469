// Model registry: lazy opening, caching, load failures and the shared runtime
// environment, all through the real runtime and the generated core-* models.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "lib/engine.h"
#include "lib/session.h"
#include "platform/paths.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace lumaret;
using lumaret::testing::TempDir;
using lumaret::testing::test_models_dir;

namespace {

// Source folders are always reached with a forward slash; the paths the engine itself builds are
// compared against its native separator elsewhere.
std::string model_folder(const std::string& sub) { return test_models_dir() + "/" + sub; }

// Copies only the file that kind expects, under the same name, so the temporary folder holds
// exactly the models a test chose and every other kind stays missing.
void copy_model(const std::string& sub, ModelKind kind, const TempDir& dir) {
  const std::string name(model_file_name(kind));
  fs::copy_file(model_folder(sub) + "/" + name, dir.file(name));
}

// A missing cause yields a readable placeholder, so an assertion on it fails with a message
// instead of dereferencing null.
std::string cause_text(const EngineError& e) { return e.cause ? e.cause->message : "<no cause>"; }

// Runs an identity model of the core-all folder on a 1x3x1x2 input.
void expect_identity_run(const ModelSession& session) {
  // Shape 1x3x1x2 holds 1 * 3 * 1 * 2 = 6 values, matching the six given; an identity model must
  // return them unchanged and in order.
  auto input = make_tensor({1, 3, 1, 2}, {1, 2, 3, 4, 5, 6});
  ASSERT_TRUE(input) << input.error().text();
  std::vector<NamedValue> inputs;
  // The name has to match the model's input, which is `input` as GetSession checks.
  inputs.emplace_back("input", std::move(*input));
  auto outputs = run_session(session, std::move(inputs));
  ASSERT_TRUE(outputs) << outputs.error().text();
  auto view = read_tensor((*outputs)[0].second);
  ASSERT_TRUE(view) << view.error().text();
  EXPECT_EQ(std::vector<float>(view->data, view->data + view->count), (std::vector<float>{1, 2, 3, 4, 5, 6}));
}

}  // namespace

TEST(BackendName, NamesBothBackends) {
  EXPECT_EQ(backend_name(Backend::Cpu), "Cpu");
  EXPECT_EQ(backend_name(Backend::WebGpu), "WebGpu");
}

// The first call opens the file and fills the upscaler's slot; deleting the file afterwards proves
// the second call is served from that slot, since any reopen would fail.
TEST(GetSession, OpensOnceAndNeverTouchesTheFileAgain) {
  TempDir dir;
  copy_model("core-upscale", ModelKind::Upscaler, dir);
  Engine engine(dir.str(), Backend::Cpu);

  auto first = get_session(engine, ModelKind::Upscaler);
  ASSERT_TRUE(first) << first.error().text();
  const ModelSession& s = **first;
  ASSERT_EQ(s.inputs().size(), 1u);
  EXPECT_EQ(s.inputs()[0].name, "input");
  EXPECT_EQ(s.inputs()[0].element_type, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
  // -1 marks the dynamic height and width; symbolic_dims gives their names and an empty string for
  // the fixed batch and channel dims.
  EXPECT_EQ(s.inputs()[0].dims, (std::vector<int64_t>{1, 3, -1, -1}));
  EXPECT_EQ(s.inputs()[0].symbolic_dims, (std::vector<std::string>{"", "", "height", "width"}));
  ASSERT_EQ(s.outputs().size(), 1u);
  EXPECT_EQ(s.outputs()[0].name, "output");

  fs::remove(dir.file("realesrgan_x4plus.onnx"));
  auto second = get_session(engine, ModelKind::Upscaler);
  ASSERT_TRUE(second) << second.error().text();
  // Both calls hand back the same session handle rather than two opened copies.
  EXPECT_EQ(*first, *second);
  // Only the requested kind is opened: the fast upscaler's slot was never asked for and stays
  // empty.
  EXPECT_FALSE(engine.sessions[static_cast<size_t>(ModelKind::FastUpscaler)].has_value());
}

TEST(GetSession, MissingFileFailsWithLoadingContextUntilTheFileAppears) {
  TempDir dir;
  Engine engine(dir.str(), Backend::Cpu);
  const std::string path = dir.str() + kNativeSeparator + "gfpgan_v1.4_fp16.onnx";
  const size_t slot = static_cast<size_t>(ModelKind::FaceRepairer);

  auto missing = get_session(engine, ModelKind::FaceRepairer);
  ASSERT_FALSE(missing);
  // The outer error names the full joined path; the runtime's own message travels as the cause.
  EXPECT_EQ(missing.error().text(), "loading " + path);
  EXPECT_EQ(cause_text(missing.error()), "ort: File at `" + path + "` does not exist");
  // A failed open is not cached, so the next call tries the file again, which the second half of
  // this test relies on.
  EXPECT_FALSE(engine.sessions[slot].has_value());

  copy_model("core-all", ModelKind::FaceRepairer, dir);
  auto opened = get_session(engine, ModelKind::FaceRepairer);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_TRUE(engine.sessions[slot].has_value());
}

TEST(GetSession, JoinsFolderAndFileWithExactlyOneSeparator) {
  TempDir dir;
  struct Case {
    std::string model_dir;
    std::string expected_path;
  };
  // A folder without a trailing separator gets the native one, a folder ending in `/` gets none
  // added, and an empty folder leaves the bare file name.
  const Case cases[] = {
      {dir.str(), dir.str() + kNativeSeparator + "ddcolor_fp16.onnx"},
      {dir.str() + "/", dir.str() + "/ddcolor_fp16.onnx"},
      {"", "ddcolor_fp16.onnx"},
  };
  for (const Case& c : cases) {
    Engine engine(c.model_dir, Backend::Cpu);
    auto r = get_session(engine, ModelKind::Colorizer);
    // No model file exists yet, so every case fails and its message exposes the joined path.
    ASSERT_FALSE(r) << c.model_dir;
    EXPECT_EQ(r.error().text(), "loading " + c.expected_path);
  }

  // A folder ending in a separator still opens its models.
  copy_model("core-all", ModelKind::Colorizer, dir);
  Engine engine(dir.str() + "/", Backend::Cpu);
  auto r = get_session(engine, ModelKind::Colorizer);
  EXPECT_TRUE(r) << r.error().text();
}

TEST(GetSession, UnloadableEntryFailsWithLoadingContextAndLeavesSlotEmpty) {
  TempDir dir;
  const std::string path = dir.file("yunet_2023mar.onnx");
  // Two kinds of entry that exist but are not models: a text file and a folder.
  for (bool as_folder : {false, true}) {
    // remove_all clears whatever the previous round left, including a directory.
    fs::remove_all(path);
    if (as_folder) {
      fs::create_directory(path);  // passes the existence check, then the runtime refuses it
    } else {
      lumaret::testing::write_file(path, "not an onnx model");
    }
    // A fresh engine each round, so no slot filled earlier can hide the failure.
    Engine engine(dir.str(), Backend::Cpu);
    auto r = get_session(engine, ModelKind::FaceDetector);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "loading " + path);
    ASSERT_NE(r.error().cause, nullptr);
    // rfind at position 0 is a starts-with check: the cause carries the runtime's `ort: ` prefix,
    // and the next check proves it is not the missing-file message.
    EXPECT_EQ(r.error().cause->message.rfind("ort: ", 0), 0u) << r.error().cause->message;
    EXPECT_EQ(r.error().cause->message.find("does not exist"), std::string::npos);
    EXPECT_FALSE(engine.sessions[static_cast<size_t>(ModelKind::FaceDetector)].has_value());
  }
}

// This machine has no WebGPU adapter, so appending the provider fails: every
// kind must still open, on the CPU provider, and run.
TEST(GetSession, WebGpuEngineFallsBackToCpuProviderSilently) {
  // Every kind is opened from the same engine and then run, so a session that opened but could not
  // execute also fails the test.
  Engine engine(model_folder("core-all"), Backend::WebGpu);
  for (ModelKind kind : {ModelKind::FaceDetector, ModelKind::FaceRepairer, ModelKind::Colorizer,
                         ModelKind::Upscaler, ModelKind::FastUpscaler}) {
    auto r = get_session(engine, kind);
    ASSERT_TRUE(r) << model_file_name(kind) << ": " << r.error().text();
    expect_identity_run(**r);
  }
}

// The first engine opens a session and is destroyed at the end of the inner scope; a second engine
// must still open and run the same model, so destroying an engine does not take the runtime
// environment with it.
TEST(Environment, OutlivesATornDownEngine) {
  {
    Engine first(model_folder("core-all"), Backend::Cpu);
    ASSERT_TRUE(get_session(first, ModelKind::FastUpscaler));
  }
  Engine second(model_folder("core-all"), Backend::Cpu);
  auto r = get_session(second, ModelKind::FastUpscaler);
  ASSERT_TRUE(r) << r.error().text();
  expect_identity_run(**r);
}

TEST(Environment, ProcessExitsCleanlyWithSessionsStillOpen) {
  // A static engine is destroyed after the environment slot; a leaked one never is.
  // Re-executed rather than forked: a fork copies runtime locks held by threads it drops.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child exits 0 only if both sessions opened; exit code 3 marks a failed open, and a crash
  // while static objects are destroyed at exit would also change the status the parent sees.
  EXPECT_EXIT(
      {
        static Engine kept(model_folder("core-all"), Backend::WebGpu);
        static Engine* leaked = new Engine(model_folder("core-all"), Backend::Cpu);
        bool ok = get_session(kept, ModelKind::Upscaler).has_value() &&
                  get_session(*leaked, ModelKind::FaceDetector).has_value();
        std::exit(ok ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}
