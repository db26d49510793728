// Posting work from a worker thread to an object's own (GUI) thread.
//
// Qt queues the closure through locks and wakes that ThreadSanitizer cannot
// see (Qt is not built with it), so the closure's captures, written on the
// worker and read where it runs, look like a race whenever the event loop
// happens to be awake already. One lock held while the closure is queued and
// taken again before it runs or is dropped makes the hand-over visible.
#pragma once

#include <mutex>
#include <utility>

#include <QMetaObject>
#include <QObject>

namespace kestrelvane {

std::recursive_mutex& post_hand_over_lock();

template <class Fn>
class HandedOver {
 public:
  explicit HandedOver(Fn fn) : fn_(std::move(fn)) {}
  HandedOver(HandedOver&&) = default;
  HandedOver& operator=(HandedOver&&) = delete;
  // Before the captures are destroyed, wherever that happens.
  ~HandedOver() { std::lock_guard seen(post_hand_over_lock()); }

  void operator()() {
    { std::lock_guard seen(post_hand_over_lock()); }
    fn_();
  }

 private:
  Fn fn_;
};

// Runs `fn` on `context`'s thread from its event loop; dropped unrun when
// `context` is deleted first. Callable from any thread.
template <class Fn>
void post_to(QObject* context, Fn fn) {
  if (context == nullptr) return;
  HandedOver<Fn> job(std::move(fn));
  std::lock_guard hold(post_hand_over_lock());
  QMetaObject::invokeMethod(context, std::move(job), Qt::QueuedConnection);
}

}  // namespace kestrelvane
