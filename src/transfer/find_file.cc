#include "transfer/find_file.h"

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "base/select.h"
#include "flow/flow.h"
#include "log/log.h"
#include "p2p/tracker_message.h"
#include "pubsub/pubsub.h"
#include "transfer/paths.h"

namespace velmor::transfer {

namespace {

using json = nlohmann::json;

std::pair<std::string, base::Error> dump(const nlohmann::ordered_json& j, std::string_view what) {
  try {
    return {j.dump(), {}};
  } catch (const json::exception& e) {
    return {{}, base::Errorf("marshal {} failed:{}", what, e.what())};
  }
}

using textFields = std::initializer_list<std::pair<const char*, std::string*>>;

// The JSON object in `payload` (refusing anything larger than a question
// or an answer can be), with its text `fields` copied out; absent and null
// keys leave a field empty.
std::pair<json, base::Error> decodeObject(std::string_view payload, std::string_view what,
                                          textFields fields) {
  if (payload.size() > kMaxFindPayload) {
    return {
        {},
        base::Errorf("unmarshal {} failed:payload of {} bytes is too long", what, payload.size())};
  }
  auto j = json::parse(payload, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return {{}, base::Errorf("unmarshal {} failed:not a JSON object", what)};
  }
  for (auto [key, out] : fields) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string())
      return {{}, base::Errorf("unmarshal {} failed:{} is not a text", what, key)};
    *out = it->get<std::string>();
  }
  return {std::move(j), {}};
}

// One search: the steps of the flow "Transfer.FindFile" and what they find.
struct findFileFlow : flow::Flow {
  Transfer* transfer = nullptr;
  findFileHub* hub = nullptr;  // null: no overlay, the store folder only
  std::string dstFile;
  uint8_t place = NotFound;
  std::string peerId;
  int64_t size = 0;
  std::string requestId;
  std::string request;              // the encoded question
  findFileHub::AnswerQueue respCh;  // set while the search waits for answers

  void FindOnLocal(const base::Context&) {
    auto stat = GetFileStat(transfer->StorePath(), dstFile);
    // A folder of that name is not the file.
    if (!stat || !stat->isRegular) return;
    place = Local;
    peerId = transfer->PeerId();
    size = static_cast<int64_t>(stat->size);
  }

  void PrepareFindOnNetwork(const base::Context& ctx) {
    if (place != NotFound || HasError() || !hub) return;
    findFileMessage question{p2p::makeGUID(), transfer->PeerId(), dstFile};
    auto [data, err] = EncodeFindFileMessage(question);
    if (err) {
      MarkError("PrepareFindOnNetwork", err);
      return;
    }
    respCh = hub->AddRequest(question.RequestId, dstFile);
    if (!respCh) {
      log::C(ctx, {{"dstFile", dstFile}, {"limit", kMaxFindRequests}})
          .Warnf("FindFile too many searches waiting, not asking the network");
      return;
    }
    requestId = question.RequestId;
    request = std::move(data);
  }

  void FindOnLocalArea(const base::Context& ctx) {
    // Nobody on the local network to ask: waiting for an answer would only
    // delay every download by the whole wait.
    if (place == NotFound && respCh && hub->Overlay().AllLocalAreaPeers().empty()) {
      log::C(ctx, {{"dstFile", dstFile}}).Infof("FindFile no local area peers, skip local area net");
      return;
    }
    ask(ctx, pubsub::kCategoryLocalArea, kFindOnLocalAreaWait, LocalArea, "FindOnLocalArea",
        "FindFile on local area net timeout");
  }

  void FindOnNet(const base::Context& ctx) {
    ask(ctx, pubsub::kCategorySeed, kFindOnNetWait, Net, "FindOnNet",
        "FindFile on network timeout");
  }

  // Safe to call more than once.
  void ClearFindOnNetwork(const base::Context&) {
    if (respCh) hub->RemoveRequest(requestId);
  }

  // Publishes the question to one category of peers and waits on the
  // node's clock for the first answer; an answer that comes after an
  // earlier wait ended is taken by a later one.
  void ask(const base::Context& ctx, int category, base::Duration wait, FilePlace found,
           const std::string& step, std::string_view timeoutText) {
    if (place != NotFound || HasError() || !respCh) return;
    hub->Overlay().Publish2Category(ctx, std::string(kFindFileTopic), request, category);
    std::optional<locatedFileMessage> answer;
    bool closed = false;
    base::Select sel;
    sel.Recv<locatedFileMessage>(*respCh, [&](std::optional<locatedFileMessage> m) {
      closed = !m;
      answer = std::move(m);
    });
    sel.Done(ctx);
    int hit = transfer->Deps().clock->WaitFor(sel, wait);
    if (answer) {
      place = found;
      peerId = answer->TargetPeerId;
      size = answer->Size;
    } else if (hit == 1) {
      MarkError(step, ctx.Err());
    } else if (!closed) {
      log::C(ctx, {{"dstFile", dstFile}}).Warnf("{}", timeoutText);
    }
  }
};

}  // namespace

std::pair<std::string, base::Error> EncodeFindFileMessage(const findFileMessage& msg) {
  nlohmann::ordered_json j;
  j["RequestId"] = msg.RequestId;
  j["FromPeerId"] = msg.FromPeerId;
  j["DstFile"] = msg.DstFile;
  return dump(j, "findFileMessage");
}

std::pair<std::string, base::Error> EncodeLocatedFileMessage(const locatedFileMessage& msg) {
  nlohmann::ordered_json j;
  j["RequestId"] = msg.RequestId;
  j["TargetPeerId"] = msg.TargetPeerId;
  j["DstFile"] = msg.DstFile;
  j["Size"] = msg.Size;
  return dump(j, "locatedFileMessage");
}

std::pair<findFileMessage, base::Error> DecodeFindFileMessage(std::string_view payload) {
  findFileMessage msg;
  auto [j, err] = decodeObject(
      payload, "findFileMessage",
      {{"RequestId", &msg.RequestId}, {"FromPeerId", &msg.FromPeerId}, {"DstFile", &msg.DstFile}});
  if (err) return {{}, err};
  return {std::move(msg), {}};
}

std::pair<locatedFileMessage, base::Error> DecodeLocatedFileMessage(std::string_view payload) {
  constexpr std::string_view what = "locatedFileMessage";
  locatedFileMessage msg;
  auto [j, err] = decodeObject(payload, what,
                               {{"RequestId", &msg.RequestId},
                                {"TargetPeerId", &msg.TargetPeerId},
                                {"DstFile", &msg.DstFile}});
  if (err) return {{}, err};
  if (auto it = j.find("Size"); it != j.end() && !it->is_null()) {
    bool fits = it->is_number_integer() &&
                (!it->is_number_unsigned() ||
                 it->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
    if (!fits) return {{}, base::Errorf("unmarshal {} failed:Size is not a 64-bit integer", what)};
    msg.Size = it->get<int64_t>();
  }
  return {std::move(msg), {}};
}

std::optional<locatedFileMessage> AnswerFindFile(const findFileMessage& question,
                                                 std::string_view sender, std::string_view peerId,
                                                 std::string_view storePath) {
  // The answer goes to FromPeerId alone: a question naming another node
  // than its sender (or none, which would publish to everyone) is ignored,
  // and so is this node's own.
  if (question.FromPeerId.empty() || question.FromPeerId != sender || sender == peerId) {
    return std::nullopt;
  }
  auto stat = GetFileStat(storePath, question.DstFile);
  if (!stat || !stat->isRegular) return std::nullopt;
  return locatedFileMessage{question.RequestId, std::string(peerId), question.DstFile,
                            static_cast<int64_t>(stat->size)};
}

FoundFile findFileInPlaces(const base::Context& ctx, Transfer& owner, findFileHub* hub,
                           const std::string& dstFile) {
  auto [f, fctx] = flow::New<findFileFlow>(ctx);
  f->transfer = &owner;
  f->hub = hub;
  f->dstFile = dstFile;
  std::replace(f->dstFile.begin(), f->dstFile.end(), '\\', '/');
  f->Waterfall(
      fctx, "Transfer.FindFile",
      {FLOW_STEP(f, FindOnLocal), FLOW_STEP(f, PrepareFindOnNetwork), FLOW_STEP(f, FindOnLocalArea),
       FLOW_STEP(f, FindOnNet), FLOW_STEP(f, ClearFindOnNetwork)});
  // The engine skips the remaining steps of a cancelled flow; the search
  // must still leave findRequests.
  f->ClearFindOnNetwork(fctx);
  if (f->HasError()) f->PrintErrors(fctx);
  return FoundFile{f->place, f->peerId, f->size, f->FirstError()};
}

FoundFile Transfer::FindFile(const base::Context& ctx, const std::string& dstFile) {
  return findFileInPlaces(ctx, *this, hub_.get(), dstFile);
}

// What the topic handlers share with the hub; they hold it weakly, so a
// publication delivered after the hub is gone is ignored.
struct findFileHub::core {
  std::string peerId;
  std::string storePath;
  std::shared_ptr<pubsub::Pubsub> ps;

  struct waitingSearch {
    std::string dstFile;
    AnswerQueue answers;
  };
  std::mutex mu;
  bool closed = false;                                // guarded by mu
  std::vector<std::string> subscribed;                // guarded by mu
  std::map<std::string, waitingSearch> findRequests;  // guarded by mu

  // "Transfer_FindFile": answers a question about a file this node holds.
  void doFindFile(const pubsub::Message& m);
  // "Transfer_LocatedFile": hands an answer to the search waiting for it.
  void doLocatedFile(const pubsub::Message& m);
};

void findFileHub::core::doFindFile(const pubsub::Message& m) {
  auto ctx = log::NewContext(base::Context::Background());
  auto [question, err] = DecodeFindFileMessage(m.data());
  if (err) {
    log::C(ctx, {{"error", err}, {"msg", pubsub::MessageText(&m)}})
        .Errorf("doFindFile unmarshal msg to findFileMessage failed");
    return;
  }
  log::C(ctx, {{"request", m.data()}}).Debugf("doFindFile check on local.");
  auto answer = AnswerFindFile(question, m.peerid(), peerId, storePath);
  if (!answer) return;
  auto [data, encodeErr] = EncodeLocatedFileMessage(*answer);
  if (encodeErr) {
    log::C(ctx, {{"error", encodeErr}}).Errorf("doFindFile marshal response message failed");
    return;
  }
  ps->Publish2Target(base::Context(), std::string(kLocatedFileTopic), data, {question.FromPeerId});
}

void findFileHub::core::doLocatedFile(const pubsub::Message& m) {
  auto ctx = log::NewContext(base::Context::Background());
  log::C(ctx, {{"msg", pubsub::MessageText(&m)}}).Debugf("receive located file");
  auto [answer, err] = DecodeLocatedFileMessage(m.data());
  if (err) {
    log::C(ctx, {{"error", err}, {"msg", pubsub::MessageText(&m)}})
        .Errorf("doLocatedFile marshal msg to locatedFileMessage failed");
    return;
  }
  // A node answers only for itself, so that nobody can point a search at
  // a third node.
  if (answer.TargetPeerId.empty() || answer.TargetPeerId != m.peerid() || answer.Size < 0) {
    log::C(ctx,
           {{"targetPeerId", answer.TargetPeerId}, {"sender", m.peerid()}, {"size", answer.Size}})
        .Warnf("doLocatedFile answer does not name its sender, ignored");
    return;
  }
  AnswerQueue answers;
  {
    std::lock_guard lock(mu);
    auto it = findRequests.find(answer.RequestId);
    // An answer about another file than the search's does not end it.
    if (it == findRequests.end() || it->second.dstFile != answer.DstFile) return;
    answers = std::move(it->second.answers);
    findRequests.erase(it);
  }
  if (answers->SendFor(answer, kLocatedHandOverWait) != base::ChanStatus::kOk) {
    log::C(ctx, {{"dstFile", answer.DstFile}}).Infof("doLocatedFile notify findFileFlow timeout");
  }
}

findFileHub::findFileHub(Transfer* owner) : owner_(owner), core_(std::make_shared<core>()) {
  core_->peerId = owner->PeerId();
  core_->storePath = owner->StorePath();
  core_->ps = owner->Deps().ps;
}

findFileHub::~findFileHub() {
  Close();
}

void findFileHub::Setup() {
  std::weak_ptr<core> weak = core_;
  using Handler = void (core::*)(const pubsub::Message&);
  for (auto [topic, handler] :
       {std::pair<std::string_view, Handler>{kFindFileTopic, &core::doFindFile},
        std::pair<std::string_view, Handler>{kLocatedFileTopic, &core::doLocatedFile}}) {
    auto err = core_->ps->Subscribe(base::Context(), std::string(topic),
                                    [weak, handler](const pubsub::Message& m) {
                                      if (auto c = weak.lock()) ((*c).*handler)(m);
                                    });
    if (err) {
      log::With({{"error", err}, {"topic", std::string(topic)}})
          .Errorf("findFileHub subscribe failed");
      continue;
    }
    std::lock_guard lock(core_->mu);
    core_->subscribed.emplace_back(topic);
  }
}

void findFileHub::Close() {
  std::vector<std::string> topics;
  std::map<std::string, core::waitingSearch> searches;
  {
    std::lock_guard lock(core_->mu);
    if (core_->closed) return;
    core_->closed = true;
    topics.swap(core_->subscribed);
    searches.swap(core_->findRequests);
  }
  for (auto& [id, search] : searches) search.answers->Close();
  for (const auto& topic : topics) core_->ps->Unsubscribe(base::Context(), topic);
}

FoundFile findFileHub::FindFile(const base::Context& ctx, const std::string& dstFile) {
  return findFileInPlaces(ctx, *owner_, this, dstFile);
}

findFileHub::AnswerQueue findFileHub::AddRequest(const std::string& requestId,
                                                 const std::string& dstFile) {
  std::lock_guard lock(core_->mu);
  if (core_->closed || core_->findRequests.size() >= kMaxFindRequests) return nullptr;
  auto answers = std::make_shared<base::Chan<locatedFileMessage>>();
  core_->findRequests[requestId] = {dstFile, answers};
  return answers;
}

void findFileHub::RemoveRequest(const std::string& requestId) {
  std::lock_guard lock(core_->mu);
  core_->findRequests.erase(requestId);
}

pubsub::Pubsub& findFileHub::Overlay() const {
  return *core_->ps;
}

}  // namespace velmor::transfer
