/*
 * Tests LockFreeQueue by replaying scripted push and pop steps, and checks AudioPacket's defaults
 * and copying. Small step lists are built, joined with concat, and handed to one parameterized
 * test that replays each script on a fresh LockFreeQueue<int>. The scripts pin down FIFO order, a
 * capacity of 63, refusal when full with the stored entries left intact, and index wrap-around. A
 * second test shows the queue holding raw AudioPacket pointers whose packets live in a vector
 * owned by the test.
 */
#include "core/AudioPacket.h"
#include "core/LockFreeQueue.h"

#include <gtest/gtest.h>

#include <type_traits>
#include <vector>

namespace
{
// Copying and copy assignment are both ruled out, so a change that makes the queue copyable fails
// the build rather than a test.
static_assert (! std::is_copy_constructible_v<LockFreeQueue<int>>);
static_assert (! std::is_copy_assignable_v<LockFreeQueue<int>>);

// One step of a scripted run: push the value (or pop when value < 0) and expect the outcome.
struct Step
{
    int value;        // >= 0: push it; -1: pop
    bool succeeds;
    int popped = 0;   // expected value of a successful pop
};

// name becomes the gtest parameter name through the lambda at the end of INSTANTIATE_TEST_SUITE_P.
struct Script
{
    const char* name;
    std::vector<Step> steps;
};

// Half-open range: pushRange (0, 3) gives pushes of 0, 1 and 2, each expecting `succeeds`.
std::vector<Step> pushRange (int from, int to, bool succeeds = true)
{
    std::vector<Step> s;
    for (int v = from; v < to; ++v)
        s.push_back ({ v, succeeds });
    return s;
}

// Pops expecting from, from + 1, … to - 1 in that order, which is how FIFO order is checked.
std::vector<Step> popRange (int from, int to)
{
    std::vector<Step> s;
    for (int v = from; v < to; ++v)
        s.push_back ({ -1, true, v });
    return s;
}

// Joins the parts in the order given.
std::vector<Step> concat (std::initializer_list<std::vector<Step>> parts)
{
    std::vector<Step> all;
    for (const auto& p : parts)
        all.insert (all.end(), p.begin(), p.end());
    return all;
}

class QueueScript : public ::testing::TestWithParam<Script> {};

TEST_P (QueueScript, FollowsTheScript)
{
    LockFreeQueue<int> queue;
    int index = 0;
    for (const auto& step : GetParam().steps)
    {
        // Numbers each step so a failure message names the step that broke.
        SCOPED_TRACE ("step " + std::to_string (index++));
        if (step.value >= 0)
        {
            EXPECT_EQ (queue.push (step.value), step.succeeds);
        }
        else
        {
            // -12345 can never be a popped value because scripts push only values >= 0, so it
            // shows whether a failed pop wrote to out.
            int out = -12345;
            // ASSERT stops the run at the first pop that disagrees, since every later expected
            // value would then be off.
            ASSERT_EQ (queue.pop (out), step.succeeds);
            if (step.succeeds)
                EXPECT_EQ (out, step.popped);
            else
                EXPECT_EQ (out, -12345) << "a failed pop must leave its argument alone";
        }
    }
}

// Every script starts on a fresh queue; full_at_63 refuses 63 and 64 when full, pops 0, then takes
// 100 and refuses 101.
INSTANTIATE_TEST_SUITE_P (
    Table, QueueScript,
    ::testing::Values (
        Script { "new_queue_is_empty", { { -1, false } } },
        Script { "push_then_pop", { { 7, true }, { -1, true, 7 }, { -1, false } } },
        Script { "fifo_order", concat ({ pushRange (0, 10), popRange (0, 10), { { -1, false } } }) },
        // 63 entries fit, the 64th is refused and the 63 stay intact; one pop frees one slot.
        Script { "full_at_63", concat ({ pushRange (0, 63), { { 63, false }, { 64, false } }, popRange (0, 1),
                                         { { 100, true }, { 101, false } }, popRange (1, 63),
                                         { { -1, true, 100 }, { -1, false } } }) },
        // Indices wrap through the mask many times.
        Script { "wraps", [] {
                     std::vector<Step> s;
                     // Each value is pushed and, after every third push (v % 3 == 2), the last
                     // three are popped, so the queue never holds more than three entries while
                     // indices pass the end of the ring many times.
                     for (int v = 0; v < 1000; ++v)
                     {
                         s.push_back ({ v, true });
                         if (v % 3 == 2)
                         {
                             s.push_back ({ -1, true, v - 2 });
                             s.push_back ({ -1, true, v - 1 });
                             s.push_back ({ -1, true, v });
                         }
                     }
                     // After the loop 999 is still queued, because 999 % 3 == 0 closes no group;
                     // pushing 1000 then leaves 999 and 1000 to pop in that order.
                     s.push_back ({ 1000, true });
                     s.push_back ({ -1, true, 999 });
                     s.push_back ({ -1, true, 1000 });
                     s.push_back ({ -1, false });
                     return s;
                 }() },
        Script { "refill_after_full_drain", concat ({ pushRange (0, 63), popRange (0, 63), pushRange (63, 126),
                                                      { { 126, false } }, popRange (63, 126) }) }),
    [] (const auto& info) { return std::string (info.param.name); });

TEST (PacketQueue, HoldsPointersAndNeverDeletesThem)
{
    // With no consumer the producer keeps the ring at 63 packets and deletes every further copy.
    LockFreeQueue<AudioPacket*> queue;
    // The 70 packets live in the vector for the whole test; the queue only stores their addresses.
    std::vector<AudioPacket> owned (70);
    int refused = 0;
    for (auto& p : owned)
        if (! queue.push (&p))
            ++refused;
    // 70 pushes into a queue that holds 63 leave 7 refused.
    EXPECT_EQ (refused, 7);

    AudioPacket* out = nullptr;
    // The 63 accepted pointers come back in push order, the addresses of owned[0] to owned[62].
    for (int i = 0; i < 63; ++i)
    {
        ASSERT_TRUE (queue.pop (out));
        EXPECT_EQ (out, &owned[(size_t) i]);
    }
    EXPECT_FALSE (queue.pop (out));
}

TEST (AudioPacketType, DefaultIsZeroAndCopiesPayload)
{
    // A default packet has zero sequence, timestamp, sample rate and channels and no payload.
    AudioPacket p;
    EXPECT_EQ (p.sequence, 0u);
    EXPECT_EQ (p.timestamp, 0u);
    EXPECT_EQ (p.sampleRate, 0);
    EXPECT_EQ (p.channels, 0);
    EXPECT_TRUE (p.data.empty());

    p.data = { 1, 2, 3 };
    // The payload is copied by value, so changing p.data[0] to 9 afterwards leaves the copy's
    // first byte at 1.
    AudioPacket copy = p;
    p.data[0] = 9;
    EXPECT_EQ (copy.data[0], 1);
}
} // namespace
