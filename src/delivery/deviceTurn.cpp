/*
 * Takes one device's files through a single lookup and then, in the order given, uploads each
 * file's frame documents with one request in flight at a time. Each answer's callback resumes from
 * the file in hand and the positions at_ and document_. The lookup's verdict decides whether the
 * files are uploaded, dropped, rejected or left waiting, and end() reports to the road what is
 * left.
 */
#include "delivery/deviceTurn.h"

#include "core/logger.h"
#include "delivery/platformGate.h"

namespace orvo {
namespace {

const Log sigfoxLog("sigfox");
const Log lookupLog("sigfox-orvo");

using Verdict = PlatformAnswer::Verdict;

}  // namespace

DeviceTurn::DeviceTurn(TurnRoad& road, std::string device, std::vector<FileKey> files)
    : road_(road), device_(std::move(device)), files_(std::move(files)) {}

void DeviceTurn::logProcessing(const CachedFile& file) const {
  sigfoxLog.info("Process Sigfox callback data for [{}] received on [{}] value: [{}].",
                 file.message.Device.ID, epochMilliseconds(file.message.Time), file.message.Data);
}

// Loads from at_ itself, so a caller done with a file moves at_ on first. Files the road does not
// give are skipped; on false, at_ equals files_.size() and file_ is empty, so end() has nothing to
// give back.
bool DeviceTurn::takeNextFile() {
  for (file_.reset(); at_ < files_.size(); ++at_) {
    file_ = road_.loadForTurn(device_, files_[at_]);
    if (file_) return true;
  }
  return false;
}

void DeviceTurn::start() {
  // Its files gone since they were queued: nothing was asked, nothing is said.
  if (!takeNextFile() || road_.interrupted(device_)) return end(RoadOutcome::Interrupted);
  logProcessing(*file_);
  lookUp();
}

// One lookup serves every file of the turn.
void DeviceTurn::lookUp() {
  road_.platform().lookUpDevice(device_,
                                [this](PlatformAnswer answer) { lookedUp(std::move(answer)); });
}

void DeviceTurn::lookedUp(PlatformAnswer answer) {
  switch (answer.verdict) {
    case Verdict::Taken:
      // False, as the lookup has settled no file yet; finishFile() passes true once one is
      // delivered or refused.
      road_.wentThrough(device_, false);
      return uploadFiles();
    case Verdict::DeviceUnknown:
      road_.wentThrough(device_, true);
      return dropEveryFile();
    case Verdict::Refused:
      road_.wentThrough(device_, true);
      rejectFrom(at_, {"the platform refused the lookup: " + answer.detail, answer.status,
                       answer.bodyStart});
      return end(RoadOutcome::WentThrough);
    default: {
      const std::string reason =
          answer.status != 0 ? "lookup answered " + answer.detail : "no answer to the lookup";
      const RoadOutcome outcome = roadOutcomeOf(answer);
      return end(outcome, std::move(answer), reason);
    }
  }
}

void DeviceTurn::dropEveryFile() {
  for (bool first = true; file_; first = false) {
    if (!first) logProcessing(*file_);
    lookupLog.warn("Data callback received on a device [{}] that does NOT exist on this Orvo.",
                   device_);
    road_.dropped(*file_);
    ++at_;
    takeNextFile();
  }
  end(RoadOutcome::WentThrough);
}

// Loops only over files settled without a request, such as one rejected for its payload, so a run
// of them does not deepen the stack. Once a request is out, uploaded() comes back here for the
// next file.
void DeviceTurn::uploadFiles() {
  for (;;) {
    if (startFile() || ended_ || !advance()) return;
  }
}

// Later files of this device wait too, so that none overtakes another; at a stop or a pause the
// file in hand is finished and the rest wait.
bool DeviceTurn::advance() {
  ++at_;
  if (!takeNextFile()) {
    end(RoadOutcome::WentThrough);
    return false;
  }
  if (road_.interrupted(device_)) {
    end(RoadOutcome::Interrupted);
    return false;
  }
  logProcessing(*file_);
  return true;
}

// True while a request is in flight; false when the file was settled without one or the turn has
// ended, which uploadFiles() tells apart by ended_.
bool DeviceTurn::startFile() {
  auto documents = buildFrameDocuments(file_->message, road_.decoding());
  if (!documents) {
    road_.rejected(*file_, device_,
                   {"the payload is not hexadecimal: " + documents.error(), {}, {}});
    return false;
  }
  documents_ = std::move(*documents);
  document_ = 0;
  tally_.emplace(UploadMode::Replay);
  if (sendNextDocument()) return true;
  finishFile();
  return false;
}

bool DeviceTurn::sendNextDocument() {
  for (; document_ < documents_.size(); ++document_) {
    const FrameDocument& document = documents_[document_];
    if (document.text) {
      road_.platform().uploadFrame(*document.text,
                                   [this](PlatformAnswer answer) { uploaded(std::move(answer)); });
      return true;
    }
    // A document without text is the tally's to judge: false gives up the file's remaining
    // documents, and the caller then finishes the file.
    if (!tally_->unserialisable(document.error)) return false;
  }
  return false;
}

void DeviceTurn::uploaded(PlatformAnswer answer) {
  // sendNextDocument() leaves document_ at the one just sent, so it moves on here; otherwise the
  // same document would be sent again.
  ++document_;
  if (tally_->answered(answer) && sendNextDocument()) return;
  finishFile();
  // finishFile() may have ended the turn; the road destroys an ended turn later, from its loop, so
  // ended_ can still be read here.
  if (!ended_ && advance()) uploadFiles();
}

void DeviceTurn::finishFile() {
  const UploadOutcome outcome = tally_->outcome();
  tally_.reset();
  switch (outcome.kind) {
    case UploadOutcome::Kind::Delivered:
      road_.wentThrough(device_, true);
      road_.delivered(*file_);
      return;
    case UploadOutcome::Kind::Refused:
      road_.wentThrough(device_, true);
      road_.rejected(*file_, device_,
                     {"the platform refused it: upload answered " + outcome.detail,
                      outcome.answer.status, outcome.answer.bodyStart});
      return;
    case UploadOutcome::Kind::Undeliverable:
      road_.rejected(*file_, device_, {outcome.detail, {}, {}});
      return;
    case UploadOutcome::Kind::NotTaken:
    case UploadOutcome::Kind::Held:
    case UploadOutcome::Kind::Misdirected:
      // The file goes again, whole, when the platform can take it.
      if (outcome.answer.verdict != Verdict::Interrupted &&
          outcome.answer.verdict != Verdict::Withheld) {
        sigfoxLog.warn("The platform did not take the frames of [{}] for device [{}]. [{}]",
                       file_->path, device_, outcome.detail);
      }
      return end(roadOutcomeOf(outcome.answer), outcome.answer,
                 "upload answered " + outcome.detail);
  }
}

// With three files and at_ at 1, files 1 and 2 are rejected; then at_ is 3 and file_ empty, so
// end() hands nothing back.
void DeviceTurn::rejectFrom(std::size_t first, const RejectionReason& reason) {
  for (at_ = first; file_; ++at_, takeNextFile()) road_.rejected(*file_, device_, reason);
}

void DeviceTurn::end(RoadOutcome end, PlatformAnswer answer, std::string reason) {
  ended_ = true;
  TurnOutcome outcome{end, std::move(answer), std::move(reason), {}};
  // What was not dealt with, the file in hand included, waits for the device's next turn.
  if (file_ && at_ < files_.size()) {
    // With five files and the third not taken, at_ is 2, and files 2, 3 and 4 go back in order.
    outcome.notDealtWith.assign(files_.begin() + static_cast<std::ptrdiff_t>(at_), files_.end());
  }
  road_.turnEnded(device_, std::move(outcome));
}

}  // namespace orvo
