#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>

namespace velantrix {

// An unbounded single-consumer stream of values. The producer yields through its
// Continuation; the consumer attaches once with a post function (for the daemon,
// asio::post onto the main io_context) and receives every value, in the order yielded,
// one value per posted task. Nothing is coalesced or dropped: values yielded before the
// consumer attaches are kept and delivered after it attaches.
//
//   registry.blockingStateChanges().attach(
//       [&io](auto task) { asio::post(io, std::move(task)); },
//       [this](const bool& blocking) { ... });
//
// The stream keeps at most one delivery task outstanding; the post function should run it later
// (as asio::post does), though one that runs it at once still keeps the order. Once the stream and
// its continuation are gone, tasks still queued deliver nothing. Single-threaded: yield, attach and
// the posted tasks all run on one thread.
template <typename T>
class AsyncStream {
    // Declared before the continuation that names it (clang looks it up there).
    struct State;

  public:
    using Task = std::function<void()>;
    using Post = std::function<void(Task)>;
    using Consumer = std::function<void(const T&)>;

    // The producing end.
    class Continuation {
      public:
        void yield(T value) const { state_->yield(std::move(value)); }

      private:
        friend class AsyncStream;
        explicit Continuation(std::shared_ptr<typename AsyncStream::State> state)
            : state_(std::move(state)) {}
        std::shared_ptr<typename AsyncStream::State> state_;
    };

    // A new stream and its producing end.
    static std::pair<AsyncStream, Continuation> make() {
        auto state = std::make_shared<State>();
        return {AsyncStream(state), Continuation(state)};
    }

    // Starts delivery to the consumer. A stream takes one consumer; a second attach throws
    // std::logic_error.
    void attach(Post post, Consumer consumer) {
        state_->attach(std::move(post), std::move(consumer));
    }

    // Values yielded and not yet handed to the consumer.
    std::size_t pendingCount() const { return state_->buffer.size(); }
    bool isAttached() const { return static_cast<bool>(state_->consumer); }

  private:
    struct State : std::enable_shared_from_this<State> {
        std::deque<T> buffer;
        Post post;
        Consumer consumer;
        bool deliveryScheduled = false;

        void yield(T value) {
            buffer.push_back(std::move(value));
            scheduleDelivery();
        }

        void attach(Post newPost, Consumer newConsumer) {
            if (consumer)
                throw std::logic_error("stream already has a consumer");
            if (!newPost || !newConsumer)
                throw std::invalid_argument("stream consumer needs a post function and a callback");
            post = std::move(newPost);
            consumer = std::move(newConsumer);
            scheduleDelivery();
        }

        void scheduleDelivery() {
            if (!consumer || deliveryScheduled || buffer.empty())
                return;
            deliveryScheduled = true;
            // The task holds the state only weakly; while it runs, `self` keeps the state alive
            // even if the consumer drops the stream.
            post([weak = this->weak_from_this()] {
                if (auto self = weak.lock())
                    self->deliverOne();
            });
        }

        void deliverOne() {
            if (buffer.empty()) {
                deliveryScheduled = false;
                return;
            }
            T value = std::move(buffer.front());
            buffer.pop_front();
            // The next value gets its own task only after this one was handled, so the order
            // holds even for a post function that runs the task at once; a consumer that throws
            // does not stall the stream.
            try {
                consumer(value);
            } catch (...) {
                deliveryScheduled = false;
                scheduleDelivery();
                throw;
            }
            deliveryScheduled = false;
            scheduleDelivery();
        }
    };

    explicit AsyncStream(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace velantrix
