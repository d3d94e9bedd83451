#include "transfer/conn_listen.h"

#include <condition_variable>
#include <mutex>

#include "base/go.h"
#include "log/log.h"

namespace velmor::transfer {

// The handler tasks in flight, shared with the tasks themselves.
struct connListener::Slots {
  std::mutex mu;
  std::condition_variable cv;
  int inFlight = 0;  // guarded by mu

  void Release() {
    std::lock_guard lock(mu);
    --inFlight;
    cv.notify_all();
  }
};

connListener::connListener(const base::Context& ctx, std::string logName, ConnPtr conn,
                           Conn::Handler handler)
    : ctx_(ctx),
      logName_(std::move(logName)),
      conn_(std::move(conn)),
      handler_(std::move(handler)),
      slots_(std::make_shared<Slots>()) {
  // Wakes a Feed waiting for a slot when the context is cancelled.
  std::weak_ptr<Slots> weak = slots_;
  onCancelId_ = ctx_.OnCancel([weak] {
    if (auto s = weak.lock()) {
      std::lock_guard lock(s->mu);
      s->cv.notify_all();
    }
  });
}

connListener::~connListener() {
  if (onCancelId_ != 0) ctx_.RemoveOnCancel(onCancelId_);
}

bool connListener::TakeSlot() {
  std::unique_lock lock(slots_->mu);
  while (slots_->inFlight >= kMaxHandlersInFlight) {
    if (ctx_.Done()) return false;
    // The deadline of a context does not fire OnCancel: wait in slices.
    slots_->cv.wait_for(lock, std::chrono::milliseconds(500));
  }
  ++slots_->inFlight;
  return true;
}

bool connListener::Feed(std::string_view bytes) {
  decoder_.Feed(bytes);
  while (auto next = decoder_.Next()) {
    if (ctx_.Done()) return false;
    auto& [msg, err] = *next;
    // Debug level: one line per message is a flood at info during a large
    // transfer (hundreds of chunks per 10 MiB).
    if (log::StandardLogger().Enabled(log::Level::kDebug)) {
      log::C(ctx_, {{"msg", LogText(msg)}, {"error", err}}).Debugf("{}, decode msg", logName_);
    }
    if (err) {
      log::C(ctx_, {{"error", err}}).Infof("{}, decode failed", logName_);
      return false;
    }
    if (msg.Kind == 0 || msg.Kind == heartbeat) continue;
    // A chunk answer only changes hands (to its sync, within a bound): it
    // is handed over here, in order, sparing a task switch per chunk; a
    // sync that does not take it in time slows this reader, and so the
    // sender, instead of piling up tasks.
    if (msg.Kind == slice_data) {
      handler_(conn_, msg);
      continue;
    }
    if (!TakeSlot()) return false;
    bool started = base::Go([slots = slots_, handler = handler_, conn = conn_, msg = std::move(msg)]() mutable {
      // Frees the slot even when the handler throws.
      struct SlotGuard {
        Slots* s;
        ~SlotGuard() { s->Release(); }
      } guard{slots.get()};
      handler(conn, msg);
    });
    if (!started) {
      slots_->Release();
      log::C(ctx_, {{"remotePeerId", conn_->RemotePeerId()}})
          .Warnf("{}, node busy, message dropped", logName_);
    }
  }
  return !ctx_.Done();
}

}  // namespace velmor::transfer
