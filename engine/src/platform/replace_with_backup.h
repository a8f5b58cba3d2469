#pragma once
// The steps of a replacement that first moves the replaced file to a backup name, as
// ReplaceFileW does when it is given one, and what follows each of its answers. Whatever
// the system answers, the destination ends up holding the old file or the new one, and
// neither is removed while it is the only copy. Pure logic: the calls come in through
// ReplaceCalls, so each answer can be tried where the system never gives it.

namespace lumaret {

// The system calls on three fixed names: the destination, the replacement beside it and a
// backup name that was free. Codes are the system's own, 0 for success.
class ReplaceCalls {
 public:
  virtual ~ReplaceCalls() = default;
  // The replacement takes the destination's place; the replaced file goes to the backup name.
  virtual int replace() = 0;
  // Whether an entry is at the name: true unless the system says that nothing is there.
  virtual bool destination_exists() = 0;
  virtual bool backup_exists() = 0;
  // Renames that never go over an existing entry.
  virtual int restore_backup() = 0;    // backup -> destination
  virtual int move_replacement() = 0;  // replacement -> destination
  // Cleanup; a failure leaves the file behind and is not reported.
  virtual void remove_backup() = 0;
};

struct ReplaceOutcome {
  int error = 0;  // 0: the new file is at the destination and no backup is left
  // With an error: the destination holds neither file, so the replacement is the only copy
  // of the new one and must stay. Otherwise the destination holds the old file and the
  // replacement may go.
  bool keep_replacement = false;
};

ReplaceOutcome replace_with_backup(ReplaceCalls& calls);

}  // namespace lumaret
