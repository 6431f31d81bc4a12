// The followed rand() sequence against rand() itself: every stretch of it,
// from any position and on any cursor, and the generator left after finish(),
// for each state size the C library's initstate offers and for the default
// state after srand.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "kvfilters/core/rand_sequence.h"

namespace kv {
namespace {

constexpr std::size_t kValues = 200000;

std::vector<int32_t> serialValues(std::size_t count) {
    std::vector<int32_t> values(count);
    for (auto& v : values) v = std::rand();
    return values;
}

void checkFollowed(const std::vector<int32_t>& reference, bool followable,
                   const std::function<void()>& restart) {
    restart();
    RandSequence sequence;
    std::vector<int32_t> drawn;
    const bool followed = sequence.follow(300, &drawn);
    ASSERT_EQ(drawn.size(), 300u);
    for (std::size_t i = 0; i < drawn.size(); ++i) ASSERT_EQ(drawn[i], reference[i]) << i;
    if (!followable) {
        // Whether a generator of another kind is followed is the library's
        // business; if it is, the values below must still hold.
        if (!followed) {
            EXPECT_EQ(std::rand(), reference[300]);
            return;
        }
    } else {
        ASSERT_TRUE(followed);
    }
    struct Stretch {
        uint64_t position;
        std::size_t count;
    };
    const Stretch stretches[] = {{0, 10}, {5, 1}, {31, 64}, {1000, 3000}, {123457, 70000},
                                 {64, 0}, {2, 100000}};
    RandSequence::Cursor cursor;
    for (const Stretch& s : stretches) {
        sequence.seek(cursor, s.position);
        // Two calls in a row continue where the first ended.
        const std::size_t half = s.count / 2;
        const int32_t* a = sequence.next(cursor, half);
        for (std::size_t i = 0; i < half; ++i)
            ASSERT_EQ(a[i], reference[s.position + i]) << s.position << "+" << i;
        const int32_t* b = sequence.next(cursor, s.count - half);
        for (std::size_t i = 0; i < s.count - half; ++i)
            ASSERT_EQ(b[i], reference[s.position + half + i]) << s.position << "+" << half + i;
        EXPECT_EQ(cursor.position, s.position + s.count);
    }
    for (uint64_t count : {uint64_t{0}, uint64_t{7}, uint64_t{300}, uint64_t{150001}}) {
        restart();
        ASSERT_TRUE(sequence.follow(300, &drawn));
        sequence.finish(count);
        for (std::size_t i = 0; i < 100; ++i)
            ASSERT_EQ(std::rand(), reference[count + i]) << count << "+" << i;
    }
}

TEST(RandSequence, FollowsRandFromEveryStateSize) {
    struct Case {
        std::size_t stateBytes;
        unsigned seed;
        bool followable;
    };
    const Case cases[] = {{8, 3, false},    {32, 7, true},    {64, 11, true},
                          {128, 12345, true}, {256, 99, true}, {255, 1, true}};
    alignas(8) static char state[256];
    char* const original = initstate(1, state, sizeof state);
    ASSERT_NE(original, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stateBytes);
        const auto restart = [&] { initstate(c.seed, state, c.stateBytes); };
        restart();
        const std::vector<int32_t> reference = serialValues(kValues);
        checkFollowed(reference, c.followable, restart);
    }
    setstate(original);
}

TEST(RandSequence, FollowsTheDefaultStateAfterSrand) {
    for (unsigned seed : {1u, 42u, 4000000000u}) {
        SCOPED_TRACE(seed);
        std::srand(seed);
        const std::vector<int32_t> reference = serialValues(kValues);
        // Part way into the sequence too: the state's rear word is then elsewhere.
        checkFollowed(reference, true, [&] { std::srand(seed); });
        std::srand(seed);
        for (int i = 0; i < 17; ++i) std::rand();
        const std::vector<int32_t> later(reference.begin() + 17, reference.end());
        checkFollowed(later, true, [&] {
            std::srand(seed);
            for (int i = 0; i < 17; ++i) std::rand();
        });
    }
}

}  // namespace
}  // namespace kv
