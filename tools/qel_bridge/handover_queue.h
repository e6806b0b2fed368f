// The bounded hand-over between the library's callback threads (producers,
// any number) and the bridge's publisher thread (the one consumer).
//
// TryPush never waits for room: when the queue holds its bound it refuses the
// item at once and the caller counts the drop, so a slow or absent NATS
// server never holds a market-data callback. The lock is held only to move
// an item in or a batch out. PopBatch waits for items until a deadline;
// Close ends every wait and refuses further items.
//
// Threads: TryPush on any thread; PopBatch on the publisher thread only;
// Close and Size on any thread. Owns the queued items.
#ifndef QEL_TOOLS_QEL_BRIDGE_HANDOVER_QUEUE_H
#define QEL_TOOLS_QEL_BRIDGE_HANDOVER_QUEUE_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

namespace qel {
namespace bridge {

template <typename T>
class HandoverQueue {
 public:
  explicit HandoverQueue(size_t capacity) : m_capacity(capacity) {}

  enum class Push { kQueued, kFull, kClosed };

  Push TryPush(T&& item) {
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(m_items_mutex);
      if (m_closed) return Push::kClosed;
      if (m_items.size() >= m_capacity) return Push::kFull;
      m_items.push_back(std::move(item));
      wake = m_consumer_waiting;
    }
    if (wake) m_items_cv.notify_one();  // only when the consumer sleeps
    return Push::kQueued;
  }

  // Moves every queued item (up to max) to the end of out; waits until
  // deadline while the queue is empty and open. Returns the number moved.
  size_t PopBatch(std::deque<T>* out, size_t max, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(m_items_mutex);
    while (m_items.empty() && !m_closed) {
      m_consumer_waiting = true;
      const bool timed_out = m_items_cv.wait_until(lock, deadline) == std::cv_status::timeout;
      m_consumer_waiting = false;
      if (timed_out) break;
    }
    size_t moved = 0;
    while (!m_items.empty() && moved < max) {
      out->push_back(std::move(m_items.front()));
      m_items.pop_front();
      ++moved;
    }
    return moved;
  }

  // No item is taken from now on; a waiting PopBatch returns.
  void Close() {
    {
      std::lock_guard<std::mutex> lock(m_items_mutex);
      m_closed = true;
    }
    m_items_cv.notify_all();
  }

  bool Closed() const {
    std::lock_guard<std::mutex> lock(m_items_mutex);
    return m_closed;
  }

  size_t Size() const {
    std::lock_guard<std::mutex> lock(m_items_mutex);
    return m_items.size();
  }

 private:
  const size_t m_capacity;
  mutable std::mutex m_items_mutex;  // guards m_items, m_closed, m_consumer_waiting
  std::condition_variable m_items_cv;  // an item arrived or the queue closed
  std::deque<T> m_items;
  bool m_closed = false;
  bool m_consumer_waiting = false;
};

}  // namespace bridge
}  // namespace qel

#endif  // QEL_TOOLS_QEL_BRIDGE_HANDOVER_QUEUE_H
