// The launcher's end of a self-update's hand-over: the channel on which a launcher that the
// updater started says that it has taken over.
#pragma once

#include "base/files.h"

namespace launcher {

// Taken once, first thing in the entry. Main thread only.
class HandOver {
 public:
  // Takes the channel that the environment names and removes the name, so that nothing we
  // start inherits either. A number that names no pipe of ours is ignored.
  static HandOver takeFromEnvironment();

  // Whether an updater started us; we must then not wait for it.
  bool startedByUpdater() const { return startedByUpdater_; }

  // Says that we run as the instance that owns the window, and closes the channel. Does
  // nothing without one, or a second time; an updater that is gone is no error.
  void confirm();

 private:
  base::UniqueFd channel_;
  bool startedByUpdater_ = false;
};

}  // namespace launcher
