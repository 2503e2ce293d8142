#pragma once
// A bounded multi-producer, single-consumer channel for handing blocks between threads, made
// for real-time producers such as audio callbacks.
//
// `make_channel<T>(capacity)` returns a `Sender` and a `Receiver` sharing one ring of
// `capacity` preallocated slots (a bounded queue with a turn counter per slot; producers claim a
// slot with one compare-and-swap). `Sender::try_send` never blocks, never
// spins waiting on another thread and never allocates: it either moves the value into a free
// slot or reports the channel full or closed and leaves the value with the caller.
//
// Threads and locks: any number of threads may send (each through its own copy of the
// `Sender` or a shared one); one thread receives. There are no locks. A waiting receiver sleeps
// on a futex; a send wakes it with one system call only while it is asleep.
//
// Closing: the channel closes for the receiver when the last `Sender` copy is destroyed (it
// still gets every value sent before that, then `closed`), and for senders when the `Receiver`
// is destroyed or `close()`d (`try_send` then answers `closed`).
//
// `core/channel`: `make_channel<T>(capacity)` gives a `Sender` (copyable; any threads) and a
// `Receiver` (one thread). A ring of preallocated slots with a turn counter per slot: `try_send` is
// one compare-and-swap, never waits or allocates, and answers sent, full or closed (a refused value
// stays with the caller). The receiver sleeps on a futex (`recv`, `recv_for`, both ending on a stop
// token); a send makes a system call only while it sleeps. The last sender gone closes the channel
// for the receiver after the values already sent; a closed or destroyed receiver makes `try_send`
// answer closed. Audio blocks travel on channels of 256 (`block_queue_capacity`); a full channel
// drops the block.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <new>
#include <optional>
#include <stop_token>
#include <utility>

namespace nimbrel {

enum class SendStatus { sent, full, closed };
enum class RecvError {
  empty,    // nothing arrived (try_recv, or the time ran out)
  closed,   // every sender is gone and every value has been taken
  stopped,  // the stop token was triggered
};

namespace channel_detail {

// The futex word a receiver sleeps on: senders and closers bump it, then wake the receiver.
class Signal {
 public:
  std::uint32_t value() const { return word_.load(std::memory_order_seq_cst); }
  // Bumps the word and wakes a receiver that announced itself with `waiting`.
  void notify();
  // Sleeps while the word still equals `seen`, at most `timeout` (negative: no limit).
  // Returns early on a bump, a spurious wake-up or a signal.
  void wait(std::uint32_t seen, std::chrono::nanoseconds timeout);
  void set_waiting(bool waiting) { waiting_.store(waiting, std::memory_order_seq_cst); }

 private:
  std::atomic<std::uint32_t> word_{0};
  std::atomic<bool> waiting_{false};
};

template <class T>
class Ring {
 public:
  explicit Ring(std::size_t capacity)
      : capacity_(capacity == 0 ? 1 : capacity), slots_(new Slot[capacity_]) {}
  ~Ring() {
    while (try_pop()) {
    }
  }
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  std::size_t capacity() const { return capacity_; }

  // Moves the value in when a slot is free; false (value untouched) when the ring is full.
  // Ticket t uses slot t % capacity on lap t / capacity; the slot's turn is 2 * lap while it
  // waits for that lap's value and 2 * lap + 1 while it holds it.
  bool try_push(T& value) {
    std::uint64_t ticket = tail_.load(std::memory_order_acquire);
    for (;;) {
      Slot& slot = slots_[ticket % capacity_];
      if (slot.turn.load(std::memory_order_acquire) == 2 * (ticket / capacity_)) {
        if (tail_.compare_exchange_strong(ticket, ticket + 1, std::memory_order_acq_rel)) {
          ::new (static_cast<void*>(slot.storage)) T(std::move(value));
          slot.turn.store(2 * (ticket / capacity_) + 1, std::memory_order_release);
          return true;
        }
        // Another producer took the ticket: `ticket` now holds the current tail.
      } else {
        // The slot still holds the value of the previous lap, unless another producer moved
        // the tail on meanwhile.
        std::uint64_t seen = ticket;
        ticket = tail_.load(std::memory_order_acquire);
        if (ticket == seen) return false;
      }
    }
  }

  // Takes the oldest value; one consumer only.
  std::optional<T> try_pop() {
    Slot& slot = slots_[head_ % capacity_];
    std::uint64_t lap = head_ / capacity_;
    if (slot.turn.load(std::memory_order_acquire) != 2 * lap + 1) return std::nullopt;
    T* item = std::launder(reinterpret_cast<T*>(slot.storage));
    std::optional<T> out(std::move(*item));
    item->~T();
    ++head_;
    slot.turn.store(2 * lap + 2, std::memory_order_release);
    return out;
  }

 private:
  struct Slot {
    std::atomic<std::uint64_t> turn{0};
    alignas(T) unsigned char storage[sizeof(T)];
  };
  const std::size_t capacity_;
  std::unique_ptr<Slot[]> slots_;
  alignas(64) std::atomic<std::uint64_t> tail_{0};
  alignas(64) std::uint64_t head_ = 0;  // touched by the consumer only
};

template <class T>
struct Shared {
  explicit Shared(std::size_t capacity) : ring(capacity) {}
  Ring<T> ring;
  Signal signal;
  std::atomic<std::size_t> senders{1};
  std::atomic<bool> receiver_gone{false};
};

}  // namespace channel_detail

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity);

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : shared_(other.shared_) {
    if (shared_) shared_->senders.fetch_add(1, std::memory_order_relaxed);
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~Sender() { reset(); }

  // Offers a value without waiting. On `sent` the value has been moved into the channel; on
  // `full` or `closed` it is left untouched with the caller.
  SendStatus try_send(T&& value) {
    if (!shared_ || shared_->receiver_gone.load(std::memory_order_acquire)) return SendStatus::closed;
    if (!shared_->ring.try_push(value)) return SendStatus::full;
    shared_->signal.notify();
    return SendStatus::sent;
  }

  // Lets go of this copy; the last copy to go closes the channel for the receiver.
  void reset() {
    if (!shared_) return;
    if (shared_->senders.fetch_sub(1, std::memory_order_acq_rel) == 1) shared_->signal.notify();
    shared_.reset();
  }

  explicit operator bool() const { return shared_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
  explicit Sender(std::shared_ptr<channel_detail::Shared<T>> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<channel_detail::Shared<T>> shared_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Takes a value if one is waiting: `empty` when none is, `closed` when none is and every
  // sender is gone.
  std::expected<T, RecvError> try_recv() {
    if (!shared_) return std::unexpected(RecvError::closed);
    if (auto v = shared_->ring.try_pop()) return std::move(*v);
    if (shared_->senders.load(std::memory_order_acquire) == 0) {
      // A value sent just before the last sender left is still delivered.
      if (auto v = shared_->ring.try_pop()) return std::move(*v);
      return std::unexpected(RecvError::closed);
    }
    return std::unexpected(RecvError::empty);
  }

  // Waits for a value until one arrives, every sender is gone, or `stop` is triggered.
  std::expected<T, RecvError> recv(std::stop_token stop = {}) {
    return recv_until(std::chrono::nanoseconds(-1), std::move(stop));
  }

  // As `recv`, giving up with `empty` after `timeout`.
  std::expected<T, RecvError> recv_for(std::chrono::nanoseconds timeout, std::stop_token stop = {}) {
    if (timeout < std::chrono::nanoseconds::zero()) timeout = std::chrono::nanoseconds::zero();
    return recv_until(timeout, std::move(stop));
  }

  // Ends the channel for the senders; values already in it can still be taken.
  void close() {
    if (shared_) shared_->receiver_gone.store(true, std::memory_order_release);
  }

  std::size_t capacity() const { return shared_ ? shared_->ring.capacity() : 0; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
  explicit Receiver(std::shared_ptr<channel_detail::Shared<T>> shared) : shared_(std::move(shared)) {}

  // timeout < 0: no limit.
  std::expected<T, RecvError> recv_until(std::chrono::nanoseconds timeout, std::stop_token stop) {
    using Clock = std::chrono::steady_clock;
    const bool limited = timeout >= timeout.zero();
    const auto deadline = Clock::now() + (limited ? timeout : timeout.zero());
    auto& signal = shared_->signal;
    std::stop_callback on_stop(stop, [&signal] { signal.notify(); });
    for (;;) {
      auto got = try_recv();
      if (got || got.error() != RecvError::empty) return got;
      if (stop.stop_requested()) return std::unexpected(RecvError::stopped);
      std::chrono::nanoseconds left(-1);
      if (limited) {
        left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
        if (left <= left.zero()) return std::unexpected(RecvError::empty);
      }
      // Announce the wait, then look again: a send that did not see the announcement bumped
      // the word before `seen` was read, so the second look finds its value.
      signal.set_waiting(true);
      std::uint32_t seen = signal.value();
      got = try_recv();
      if (!got && got.error() == RecvError::empty && !stop.stop_requested()) signal.wait(seen, left);
      signal.set_waiting(false);
      if (got || got.error() != RecvError::empty) return got;
    }
  }

  std::shared_ptr<channel_detail::Shared<T>> shared_;
};

// A channel of at most `capacity` values (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto shared = std::make_shared<channel_detail::Shared<T>>(capacity);
  return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace nimbrel
