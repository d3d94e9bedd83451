// findFileHub: the search for the node that holds a file, over the topics
// "Transfer_FindFile" (questions) and "Transfer_LocatedFile" (answers).
//
// A search (flow "Transfer.FindFile") looks in the store folder, then asks
// the local-area peers (2 s), then the seed peers, which pass the question
// on (5 s). A node holding the file answers the asker alone; others stay
// silent. Answers are matched to waiting searches by RequestId; the first
// answer of a search wins, later ones are dropped.
//
// Waits are measured by the node's clock (TransferDeps::clock). Questions
// and answers from the overlay are hostile: payloads are bounded, a
// question is answered only for a regular file inside the store and only
// to the node that sent it, and an answer counts only when it names its
// own sender as holder and the file the search asked for.
//
// Thread-safety: all members may be called from any thread; the topic
// handlers run on the overlay's delivery tasks.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "transfer/transfer.h"

namespace velmor::transfer {

inline constexpr std::string_view kFindFileTopic = "Transfer_FindFile";
inline constexpr std::string_view kLocatedFileTopic = "Transfer_LocatedFile";

// How long a search waits for answers from the local-area peers, then from
// the nodes behind the seeds.
inline constexpr base::Duration kFindOnLocalAreaWait = std::chrono::seconds(2);
inline constexpr base::Duration kFindOnNetWait = std::chrono::seconds(5);
// How long an answer waits for its search to take it.
inline constexpr base::Duration kLocatedHandOverWait = std::chrono::milliseconds(100);
// Largest question or answer payload decoded; larger ones are refused.
inline constexpr std::size_t kMaxFindPayload = 4096;
// Searches waiting for answers at most; past it a search does not go to
// the network and answers "not found" at once.
inline constexpr std::size_t kMaxFindRequests = 1024;

// The question: payload of "Transfer_FindFile".
struct findFileMessage {
  std::string RequestId;   // fresh makeGUID of the search
  std::string FromPeerId;  // the asker
  std::string DstFile;     // the wanted file

  bool operator==(const findFileMessage&) const = default;
};

// The answer: payload of "Transfer_LocatedFile".
struct locatedFileMessage {
  std::string RequestId;     // copied from the question
  std::string TargetPeerId;  // the node holding the file
  std::string DstFile;       // copied from the question
  int64_t Size = 0;          // the file's size in bytes

  bool operator==(const locatedFileMessage&) const = default;
};

// JSON objects with every key present, in the order of the fields. Fail
// only for a text that is not valid UTF-8.
std::pair<std::string, base::Error> EncodeFindFileMessage(const findFileMessage& msg);
std::pair<std::string, base::Error> EncodeLocatedFileMessage(const locatedFileMessage& msg);

// Decode one JSON object of at most kMaxFindPayload bytes. Absent or null
// keys leave the field empty; unknown keys are ignored. Fail for another
// JSON value, a field of the wrong type, or a too long payload.
std::pair<findFileMessage, base::Error> DecodeFindFileMessage(std::string_view payload);
std::pair<locatedFileMessage, base::Error> DecodeLocatedFileMessage(std::string_view payload);

// The answer of the node `peerId` with the store `storePath` to `question`
// published by `sender`; nothing (silence) unless the question names its
// sender, comes from another node, and names a regular file inside the
// store.
std::optional<locatedFileMessage> AnswerFindFile(const findFileMessage& question,
                                                 std::string_view sender, std::string_view peerId,
                                                 std::string_view storePath);

// Runs the flow "Transfer.FindFile" for `owner`; with a null `hub` (no
// overlay node) only the store folder is searched.
FoundFile findFileInPlaces(const base::Context& ctx, Transfer& owner, findFileHub* hub,
                           const std::string& dstFile);

class findFileHub {
 public:
  explicit findFileHub(Transfer* owner);
  ~findFileHub();
  findFileHub(const findFileHub&) = delete;
  findFileHub& operator=(const findFileHub&) = delete;

  // Subscribes both topics; a failure is logged ("findFileHub subscribe
  // failed") and the other topic is still subscribed.
  void Setup();
  // Unsubscribes both topics and ends the searches waiting for answers
  // (they find nothing more). Idempotent.
  void Close();
  FoundFile FindFile(const base::Context& ctx, const std::string& dstFile);

  // The answer queue of one search.
  using AnswerQueue = std::shared_ptr<base::Chan<locatedFileMessage>>;
  // Files a search waiting for answers to `requestId` about `dstFile`;
  // null when too many searches wait or the hub is closed.
  AnswerQueue AddRequest(const std::string& requestId, const std::string& dstFile);
  // Forgets the search (no-op when its answer already removed it).
  void RemoveRequest(const std::string& requestId);
  // The overlay node questions are published on.
  pubsub::Pubsub& Overlay() const;

 private:
  struct core;
  Transfer* owner_;
  std::shared_ptr<core> core_;
};

}  // namespace velmor::transfer
