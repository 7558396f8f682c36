// The request queue of one service port: a bounded first-in-first-out ring
// of pointers to pending requests. Application threads push; the port's link
// master thread is the one consumer (peek, drop, pop).
//
// Misuse (too small a capacity, pushing into a full queue, taking from an
// empty one) is a programming error of the caller: the queue prints a fixed
// message on standard output and ends the process with status 1. Callers
// test QueueIsFull / QueueIsEmpty first, or use QueueTryPush.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace svc {

struct Query;  // a pending request; defined by the port code

// Smallest capacity a queue may be created with.
inline constexpr std::int32_t kQueueMinCapacity = 5;

struct RequestQueue {
  std::int32_t capacity = 0;
  // front is read without the lock by the consumer (QueuePeek) and size by
  // everybody (the emptiness and fullness tests), so both are atomic; rear is
  // touched only under the lock.
  std::atomic<std::int32_t> front{1};
  std::int32_t rear = 0;
  std::atomic<std::int32_t> size{0};
  std::unique_ptr<Query*[]> items;
  std::mutex lock;
};

// A new empty queue (front 1, rear 0: the first item lands in slot 1).
// Capacity below 5: "Queue size is too small"; no memory: "Out of space!!!".
RequestQueue* QueueCreate(std::int32_t capacity);

// Frees the queue; a null queue is ignored. Items still held are neither
// freed nor signalled: they belong to their callers.
void QueueDispose(RequestQueue* queue);

// A null queue counts as both empty and full, so a caller that tests first
// never pushes into or takes from it.
bool QueueIsEmpty(const RequestQueue* queue);
bool QueueIsFull(const RequestQueue* queue);

// Appends an item; "Full queue" when there is no room.
void QueuePush(Query* item, RequestQueue* queue);

// Appends an item unless the queue is full; the test and the update are made
// together under the lock, so several producers cannot overfill the queue.
// False (and nothing changed) when full or when the queue is null.
bool QueueTryPush(Query* item, RequestQueue* queue);

// The oldest item, left in place; "Empty queue" when there is none. Meant
// for the one consumer thread: what it sees at the front stays there until
// it removes it itself.
Query* QueuePeek(const RequestQueue* queue);

// Removes the oldest item without returning it; "Empty queue" when none.
void QueueDrop(RequestQueue* queue);

// Removes and returns the oldest item; "Empty queue" when none.
Query* QueuePop(RequestQueue* queue);

// Owning handle for code that wants the queue disposed with its scope.
struct QueueDisposer {
  void operator()(RequestQueue* queue) const { QueueDispose(queue); }
};
using QueueHandle = std::unique_ptr<RequestQueue, QueueDisposer>;

}  // namespace svc
