// One device's turn on the delivery road, as named steps: its first file still there, the lookup
// of the device, the drop of every file when the platform has no such device, and the upload of
// each file's documents in name order. A step that asks the platform returns at once; the answer
// resumes the turn on the engine's thread. Nothing a turn does starts another turn: its end is
// handed to the road, which goes on from its own loop.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cache/cacheDirectory.h"
#include "cache/rejectedRecord.h"
#include "decoding/decodingSettings.h"
#include "delivery/fileKey.h"
#include "delivery/roadGovernor.h"
#include "peers/orvoPlatform.h"
#include "platform/frameDocuments.h"

namespace orvo {

struct TurnOutcome {
  RoadOutcome end = RoadOutcome::WentThrough;
  PlatformAnswer answer;              // the answer that ended it, when one did
  std::string reason;                 // for the road's records: which request, and its answer
  std::vector<FileKey> notDealtWith;  // its files still to go, in name order
};

// What a turn asks of the road.
class TurnRoad {
 public:
  virtual ~TurnRoad() = default;
  virtual OrvoPlatform& platform() = 0;
  virtual const DecodingSettings& decoding() = 0;
  // The file read again at its turn; nothing when it is gone, dealt with, or no longer this
  // device's.
  virtual std::optional<CachedFile> loadForTurn(const std::string& device, const FileKey& key) = 0;
  // A stop, or the platform breaker held the device: the file in hand is finished, no other is
  // begun.
  virtual bool interrupted(const std::string& device) = 0;
  // The platform answered for the device: a lookup, or a whole file (`fileTaken`: delivered,
  // dropped as unknown, refused for good).
  virtual void wentThrough(const std::string& device, bool fileTaken) = 0;
  virtual void delivered(const CachedFile& file) = 0;
  virtual void dropped(const CachedFile& file) = 0;
  virtual void rejected(const CachedFile& file, const std::string& device,
                        const RejectionReason& reason) = 0;
  // The turn is over. The road destroys it later, never within this call.
  virtual void turnEnded(const std::string& device, TurnOutcome outcome) = 0;
};

class DeviceTurn {
 public:
  DeviceTurn(TurnRoad& road, std::string device, std::vector<FileKey> files);
  DeviceTurn(const DeviceTurn&) = delete;
  DeviceTurn& operator=(const DeviceTurn&) = delete;

  void start();

 private:
  // The next file of the turn still there, from `at_` on, made the one in hand.
  bool takeNextFile();
  void lookUp();
  void lookedUp(PlatformAnswer answer);
  void dropEveryFile();
  // Uploads the file in hand and the ones after it, until a request is under way or the turn
  // ends.
  void uploadFiles();
  // The next file made the one in hand; false when the turn ended instead.
  bool advance();
  // Starts the file in hand's uploads; false when it was dealt with at once.
  bool startFile();
  // Sends the file's next document; false when none is left to send.
  bool sendNextDocument();
  void uploaded(PlatformAnswer answer);
  // The file in hand's uploads are over: delivered, rejected, or the turn ends with it.
  void finishFile();
  void rejectFrom(std::size_t first, const RejectionReason& reason);
  void end(RoadOutcome end, PlatformAnswer answer = {}, std::string reason = {});
  void logProcessing(const CachedFile& file) const;

  TurnRoad& road_;
  std::string device_;
  std::vector<FileKey> files_;
  std::size_t at_ = 0;  // the index of the file in hand
  std::optional<CachedFile> file_;
  std::vector<FrameDocument> documents_;
  std::size_t document_ = 0;
  std::optional<UploadTally> tally_;
  bool ended_ = false;
};

}  // namespace orvo
