#include "services/queue.h"

#include <cstdio>
#include <cstdlib>
#include <new>

namespace svc {
namespace {

// A broken caller: say which rule it broke and end the process.
[[noreturn]] void QueueFatal(const char* text) {
  std::printf("%s\n", text);
  std::fflush(stdout);
  std::exit(1);
}

std::int32_t NextIndex(std::int32_t i, std::int32_t capacity) {
  return (i + 1 == capacity) ? 0 : i + 1;
}

// Appends under the lock; false when there is no room. The item is stored
// before the size is published, so a consumer that sees the new size also
// sees the item (QueuePeek reads it without the lock).
bool PushLocked(Query* item, RequestQueue& queue) {
  const std::lock_guard<std::mutex> guard(queue.lock);
  if (queue.size.load(std::memory_order_relaxed) >= queue.capacity) {
    return false;
  }
  queue.rear = NextIndex(queue.rear, queue.capacity);
  queue.items[static_cast<std::size_t>(queue.rear)] = item;
  queue.size.fetch_add(1, std::memory_order_release);
  return true;
}

// Removes the front item under the lock; false when the queue is empty.
bool TakeLocked(RequestQueue& queue, Query** item) {
  const std::lock_guard<std::mutex> guard(queue.lock);
  if (queue.size.load(std::memory_order_acquire) <= 0) {
    return false;
  }
  const std::int32_t front = queue.front.load(std::memory_order_relaxed);
  if (item != nullptr) {
    *item = queue.items[static_cast<std::size_t>(front)];
  }
  queue.front.store(NextIndex(front, queue.capacity), std::memory_order_relaxed);
  queue.size.fetch_sub(1, std::memory_order_release);
  return true;
}

}  // namespace

RequestQueue* QueueCreate(std::int32_t capacity) {
  if (capacity < kQueueMinCapacity) {
    QueueFatal("Queue size is too small");
  }
  auto* queue = new (std::nothrow) RequestQueue;
  if (queue == nullptr) {
    QueueFatal("Out of space!!!");
  }
  queue->items.reset(new (std::nothrow) Query*[static_cast<std::size_t>(capacity)]());
  if (!queue->items) {
    delete queue;
    QueueFatal("Out of space!!!");
  }
  queue->capacity = capacity;
  queue->size.store(0);
  queue->front.store(1);
  queue->rear = 0;
  return queue;
}

void QueueDispose(RequestQueue* queue) {
  delete queue;  // the items themselves belong to their callers
}

bool QueueIsEmpty(const RequestQueue* queue) {
  return queue == nullptr || queue->size.load(std::memory_order_acquire) <= 0;
}

bool QueueIsFull(const RequestQueue* queue) {
  return queue == nullptr ||
         queue->size.load(std::memory_order_acquire) >= queue->capacity;
}

void QueuePush(Query* item, RequestQueue* queue) {
  if (queue == nullptr || !PushLocked(item, *queue)) {
    QueueFatal("Full queue");
  }
}

bool QueueTryPush(Query* item, RequestQueue* queue) {
  return queue != nullptr && PushLocked(item, *queue);
}

Query* QueuePeek(const RequestQueue* queue) {
  if (QueueIsEmpty(queue)) {
    QueueFatal("Empty queue");
  }
  return queue->items[static_cast<std::size_t>(queue->front.load(std::memory_order_relaxed))];
}

void QueueDrop(RequestQueue* queue) {
  if (queue == nullptr || !TakeLocked(*queue, nullptr)) {
    QueueFatal("Empty queue");
  }
}

Query* QueuePop(RequestQueue* queue) {
  Query* item = nullptr;
  if (queue == nullptr || !TakeLocked(*queue, &item)) {
    QueueFatal("Empty queue");
  }
  return item;
}

}  // namespace svc
