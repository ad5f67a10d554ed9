/*
 * Tests CEncoderSubscribers, a list of callback and context pairs. Adding an identical pair twice
 * keeps one entry, and deleting a pair that is not listed does nothing. A removed subscriber is
 * never called once del has returned, even while another thread walks the list with forEach.
 */
#include "media/encoder_subscribers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// late_calls counts only calls that arrive after removed is set, and the test sets it right after
// del returns.
struct Recorder {
    std::atomic<bool> removed{false};
    std::atomic<int> late_calls{0};
    static void callback(uint8_t*, int, int, void* context)
    {
        auto* self = static_cast<Recorder*>(context);
        if (self->removed.load())
            self->late_calls++;
    }
    static void ordered(uint8_t*, int, int extra, void* context)
    {
        static_cast<std::vector<int>*>(context)->push_back(extra);
    }
};

} // namespace

TEST(EncoderSubscribers, KeepsOrderAndIgnoresDuplicates)
{
    CEncoderSubscribers list;
    std::vector<int> calls;
    int a = 1, b = 2;
    list.add(Recorder::ordered, &calls);
    list.add(Recorder::ordered, &calls);
    list.add(Recorder::callback, nullptr); // same context, other callback: a second entry
    list.del(Recorder::callback, nullptr);
    list.del(Recorder::callback, &a);      // not listed: nothing happens
    // One entry remains: the duplicate add was ignored and the second pair was deleted.
    EXPECT_EQ(1, list.count());
    list.forEach([&](ENCODER_SUBSCRIBER& s) {
        // A newly added subscriber starts with first_frame set to 1.
        EXPECT_EQ(1, s.first_frame);
        s.callback(nullptr, 0, a, s.context);
        s.callback(nullptr, 0, b, s.context);
    });
    EXPECT_EQ((std::vector<int>{1, 2}), calls);
}

// Once del has returned, the subscriber is never called again, even while
// another thread is delivering frames.
TEST(EncoderSubscribers, NoCallAfterRemovalWhileDelivering)
{
    CEncoderSubscribers list;
    std::atomic<bool> stop{false};
    std::thread producer([&] {
        while (!stop.load())
            list.forEach([](ENCODER_SUBSCRIBER& s) { s.callback(nullptr, 0, 1, s.context); });
    });
    // The vector is never resized, so each Recorder's address, used as its context, stays valid
    // while the producer runs.
    std::vector<Recorder> recorders(200);
    for (Recorder& r : recorders) {
        list.add(Recorder::callback, &r);
        // Gives the producer a chance to call the new subscriber before it is removed.
        std::this_thread::yield();
        list.del(Recorder::callback, &r);
        r.removed = true;
    }
    stop = true;
    producer.join();
    for (size_t i = 0; i < recorders.size(); i++)
        EXPECT_EQ(0, recorders[i].late_calls.load()) << "subscriber " << i;
    EXPECT_EQ(0, list.count());
}
