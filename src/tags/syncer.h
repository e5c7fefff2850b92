// The host tag syncer: keeps the host's tags at the service in line with the configured ones.
//
// Any number of named sources hand their current tag lists to the syncer through a one-slot
// queue each. Once a minute the sync task merges the latest list of every source, cleans it and
// sends it to the service (ModifyTags) when it differs from what it sent last. In "merge" mode the
// tags are only added; in "mirror" mode the payload also removes every other tag ("*") and is
// sent only once every registered source has delivered a list.
//
// Cleaning: every character other than ASCII letters, digits and ".,:_#-" becomes one "_" (in
// keys and values); tags with an empty key are dropped; of several tags with the same key the
// one with the greatest value (byte order) wins.
//
// Thread-safety: source tasks and the sync task share the syncer's maps under its lock; the API
// call is made outside it. AddSource may be called from any task.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/records.h"
#include "core/chan.h"
#include "core/ticker.h"
#include "health/service.h"

namespace kx::tags {

using TagsQueue = ChanPtr<api::TagsPayload>;

class Syncer : public std::enable_shared_from_this<Syncer> {
 public:
  // Registers a source and starts its task; the source puts its full current list into the queue
  // whenever it changes and closes it when no more updates come. A name registered twice is a
  // fatal error.
  TagsQueue AddSource(const std::string& name);

  Syncer(uint64_t host, SubscriberPtr sub, health::ServicePtr api, std::string mode);

  // Registered sources and the lists they delivered (for tests).
  size_t Sources() const;
  std::map<std::string, api::TagsPayload> Stored() const;

 private:
  friend std::shared_ptr<Syncer> NewSyncer(uint64_t, SubscriberPtr, health::ServicePtr,
                                           const std::string&);
  void RunSource(const std::string& name, const TagsQueue& q);
  void Run(const ChanPtr<TimePoint>& ticks);
  // One sync step; last is the payload sent last.
  void Sync(api::TagsPayload& last);

  mutable std::mutex mu_;
  std::map<std::string, bool> sources_;
  std::map<std::string, api::TagsPayload> tags_;
  const uint64_t host_;
  SubscriberPtr sub_;
  health::ServicePtr api_;
  const std::string mode_;
};

using SyncerPtr = std::shared_ptr<Syncer>;

// Sets sub's period to 60 ticks, starts the sync task and returns the syncer. mode is "merge" or
// "mirror".
SyncerPtr NewSyncer(uint64_t host, SubscriberPtr sub, health::ServicePtr api,
                    const std::string& mode);

// Replaces every disallowed character (not byte) of s with "_".
std::string CleanTagText(const std::string& s);
// The cleaning rules above; one tag per key, sorted by key.
std::vector<api::Tag> CleanTags(const std::vector<api::Tag>& tags);

// Start-up wiring: the syncer on the base ticker's "TagSyncer" subscription and, when host_tags
// is not empty, the source "HostTags" fed once with those tags (each entry a key with an empty
// value). The mode has been checked by the configuration step.
SyncerPtr StartTagSyncer(uint64_t host, SubscriberPtr sub, health::ServicePtr api,
                         const std::string& mode, const std::vector<std::string>& host_tags);

}  // namespace kx::tags
