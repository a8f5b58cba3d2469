// Every answer ReplaceFileW can give, and what is then left where: the destination holds the
// old file or the new one, and no work file stays unless it is the only copy of one.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/replace_with_backup.h"

namespace lumaret {
namespace {

// The system's codes, as plain numbers: the table runs on every platform.
constexpr int kFileNotFound = 2;
constexpr int kAccessDenied = 5;
constexpr int kSharingViolation = 32;
constexpr int kInvalidParameter = 87;
constexpr int kAlreadyExists = 183;
constexpr int kUnableToRemoveReplaced = 1175;
constexpr int kUnableToMoveReplacement = 1176;
constexpr int kUnableToMoveReplacement2 = 1177;

// What is at each of the three names.
struct Files {
  std::optional<std::string> destination, replacement, backup;
  friend bool operator==(const Files&, const Files&) = default;
};

std::string describe(const Files& f) {
  auto one = [](const std::optional<std::string>& s) { return s ? *s : std::string("-"); };
  return "destination " + one(f.destination) + ", replacement " + one(f.replacement) + ", backup " + one(f.backup);
}

struct Row {
  const char* label;
  int replace_answer;
  Files after_replace;     // what the system leaves, as its documentation says
  int restore_answer = 0;  // a failure of the rename back, or 0 to let it happen
  int move_answer = 0;     // the same for the rename of the replacement
  int error;               // the outcome
  bool keep = false;
  Files left;  // after the caller removed the replacement where it may
};

class FakeCalls final : public ReplaceCalls {
 public:
  FakeCalls(const Row& row, Files& files) : row_(row), files_(files) {}

  int replace() override {
    files_ = row_.after_replace;
    return row_.replace_answer;
  }
  bool destination_exists() override { return files_.destination.has_value(); }
  bool backup_exists() override { return files_.backup.has_value(); }
  int restore_backup() override { return rename(files_.backup, row_.restore_answer); }
  int move_replacement() override { return rename(files_.replacement, row_.move_answer); }
  void remove_backup() override { files_.backup.reset(); }

 private:
  // A rename to the destination that never goes over an entry there.
  int rename(std::optional<std::string>& from, int answer) {
    if (answer != 0) return answer;
    if (files_.destination) return kAlreadyExists;
    if (!from) return kFileNotFound;
    files_.destination = std::move(from);
    from.reset();
    return 0;
  }

  const Row& row_;
  Files& files_;
};

TEST(ReplaceWithBackup, EveryAnswerLeavesTheOldFileOrTheNewOneAtTheDestination) {
  const std::string o = "old", n = "new";
  const Files old_in_place{o, n, {}}, new_in_place{n, {}, {}}, old_only{o, {}, {}};
  const Row rows[] = {
      {"success", 0, {n, {}, o}, 0, 0, 0, false, new_in_place},
      {"1175: the old file could not be moved away", kUnableToRemoveReplaced, old_in_place, 0, 0,
       kUnableToRemoveReplaced, false, old_only},
      {"1176: both keep their names", kUnableToMoveReplacement, old_in_place, 0, 0, kUnableToMoveReplacement, false,
       old_only},
      {"1177: the old file is left under the backup name", kUnableToMoveReplacement2, {{}, n, o}, 0, 0,
       kUnableToMoveReplacement2, false, old_only},
      {"1177, the old file cannot go back: the new one takes its place", kUnableToMoveReplacement2, {{}, n, o},
       kSharingViolation, 0, 0, false, new_in_place},
      {"1177, neither can move: both stay", kUnableToMoveReplacement2, {{}, n, o}, kSharingViolation, kAccessDenied,
       kUnableToMoveReplacement2, true, {{}, n, o}},
      {"1176 as it is without a backup name: the old file gone", kUnableToMoveReplacement, {{}, n, {}}, 0, 0, 0,
       false, new_in_place},
      {"file not found: the destination went meanwhile", kFileNotFound, {{}, n, {}}, 0, 0, 0, false, new_in_place},
      {"file not found, and the rename fails too", kFileNotFound, {{}, n, {}}, 0, kAccessDenied, kAccessDenied, true,
       {{}, n, {}}},
      {"file not found: the replacement went", kFileNotFound, old_only, 0, 0, kFileNotFound, false, old_only},
      {"sharing violation", kSharingViolation, old_in_place, 0, 0, kSharingViolation, false, old_only},
      {"invalid parameter", kInvalidParameter, old_in_place, 0, 0, kInvalidParameter, false, old_only},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Files files{o, n, {}};
    FakeCalls calls(row, files);
    const ReplaceOutcome outcome = replace_with_backup(calls);
    EXPECT_EQ(outcome.error, row.error);
    EXPECT_EQ(outcome.keep_replacement, row.keep);
    if (outcome.error != 0 && !outcome.keep_replacement) files.replacement.reset();
    EXPECT_TRUE(files == row.left) << describe(files);
  }
}

}  // namespace
}  // namespace lumaret
