// Tracker: the meeting point of the agents on one host for faults.
//
// Every fault this agent detects is written as a small JSON file (a fault file) into a directory
// the agents share; every fault file another agent writes there is acknowledged once (handed to
// the outbound queue) and removed a little more than 5 seconds after it was first seen. This
// agent's own files (names containing AgentName) are never touched; the other agents remove them.
//
// Two tasks, each under the robust runner:
//  - "tracker.recordFaults" reads the inbound queue and writes fault files (mode 0640 whatever the
//    umask, via "<name>.tmp" and a rename, so other agents never see a half-written file),
//    skipping faults older than the interlude at the latest tick;
//  - "tracker.detectFaults" looks at the directory on every tick of its subscription, reporting
//    progress once the listing succeeded. A directory that was listed, has no foreign fault file
//    in it and has not changed since (an inotify watch tells) is not listed again, but at least
//    every tenth tick. Its log lines name fault files by their file name.
// When either task ends (its queue closed) it closes the other's tick queue and unsubscribes its
// own, so both end together. Done() is closed once both have ended.
//
// The configuration fields must be set before Start and not changed afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "afd/event.h"
#include "afd/hooks.h"
#include "core/chan.h"
#include "core/clock.h"
#include "core/ticker.h"

namespace kx::afd {

class Tracker {
 public:
  std::string NotifyDir;
  Duration Interlude = std::chrono::minutes(2);
  std::string FaultFileName;  // one "%s" for the fault's UUID, e.g. "kx-docdb-metrics-%s.fault"
  uint64_t Host = 0;
  std::string AgentName;

  // How the tasks run and report; see hooks.h. The entry binds the robust runner with default
  // options and the check-in registry.
  RobustRunner Runner;
  CheckinUpdate Checkin;
  // Called by the watching task when it has finished with a tick (the directory examined, or its
  // listing failed). Progress is reported to the check-in as soon as the listing succeeded, so
  // this is the only sign that a whole pass is over; tests wait on it. May be empty.
  std::function<void()> Watched;

  static constexpr const char* kRecordTask = "tracker.recordFaults";
  static constexpr const char* kWatchTask = "tracker.detectFaults";
  // A foreign fault file is removed at the first tick more than this after it was first seen.
  static constexpr Duration kRemoveAfter = std::chrono::seconds(5);
  // Foreign fault files larger than this are not read (a fault file is a few hundred bytes).
  static constexpr size_t kMaxFileSize = 1 << 20;

  // Starts both tasks. recording and watching are two subscriptions of the base ticker; inbound
  // carries this agent's faults, outbound receives acknowledged foreign ones (never waited on).
  void Start(SubscriberPtr recording, SubscriberPtr watching, ChanPtr<Event> inbound,
             ChanPtr<Event> outbound);

  // Closed once both tasks have ended (valid after Start).
  SignalPtr Done() const { return done_; }

 private:
  SignalPtr done_ = MakeSignal();
};

// The path of the fault file of the event with uuid in dir.
std::string FaultFilePath(const std::string& dir, const std::string& file_name_format,
                          const std::string& uuid);

}  // namespace kx::afd
