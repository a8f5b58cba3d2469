// The linked ONNX Runtime: API level, release, and a clean exit after a
// failed WebGPU append (older Linux builds crashed in ReleaseEnv here).
#include <gtest/gtest.h>
#include <onnxruntime_c_api.h>

#include <cstdlib>
#include <string>

// Two checks: the linked runtime must hand out a non-null API table for level 27, and its version
// string must match exactly, so a library of any other release fails here.
TEST(Runtime, OffersApiLevel27AndIsRelease1_29) {
  const OrtApiBase* base = OrtGetApiBase();
  ASSERT_NE(base, nullptr);
  EXPECT_NE(base->GetApi(27), nullptr);
  EXPECT_EQ(std::string(base->GetVersionString()), "1.29.0");
}

// Drops every message, so the verbose logging requested below produces no output.
static void discard_log(void*, OrtLoggingLevel, const char*, const char*, const char*, const char*) {}

TEST(Runtime, ExitsCleanlyAfterFailedWebGpuAppend) {
  // EXPECT_EXIT runs the block in a child process, so a crash during teardown fails this test
  // without ending the test binary. Exit codes 3 and 4 tell which setup step failed; only 0
  // passes. The append's status is released but not checked, so the test covers teardown after the
  // append whatever it answered.
  EXPECT_EXIT(
      {
        const OrtApi* api = OrtGetApiBase()->GetApi(27);
        OrtEnv* env = nullptr;
        OrtStatus* st = api->CreateEnvWithCustomLogger(discard_log, nullptr, ORT_LOGGING_LEVEL_VERBOSE,
                                                      "default", &env);
        if (st != nullptr) std::exit(3);
        OrtSessionOptions* opts = nullptr;
        if (api->CreateSessionOptions(&opts) != nullptr) std::exit(4);
        OrtStatus* append = api->SessionOptionsAppendExecutionProvider(opts, "WebGPU", nullptr, nullptr, 0);
        if (append != nullptr) api->ReleaseStatus(append);
        api->ReleaseSessionOptions(opts);
        api->ReleaseEnv(env);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}
