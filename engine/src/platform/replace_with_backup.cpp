#include "platform/replace_with_backup.h"

namespace lumaret {

// The system's own account of what each failure leaves (1175, 1176 with a backup name and
// any other error: both files at their own names; 1177: the old file under the backup name)
// is not taken on trust: what is where is looked at.
ReplaceOutcome replace_with_backup(ReplaceCalls& calls) {
  const int replaced = calls.replace();
  if (replaced == 0) {
    calls.remove_backup();
    return {};
  }
  // Something at the destination's name after a failure can only be the old file.
  if (calls.destination_exists()) return {replaced, false};
  if (calls.backup_exists()) {
    if (calls.restore_backup() == 0) return {replaced, false};
    // The old file cannot go back: the new one takes its place instead, which is what a
    // replacement that worked would have left.
    if (calls.move_replacement() == 0) {
      calls.remove_backup();
      return {};
    }
    // Both are kept, each under its work name.
    return {replaced, true};
  }
  // Nothing left to replace (removed meanwhile): a plain rename.
  const int moved = calls.move_replacement();
  return {moved, moved != 0};
}

}  // namespace lumaret
