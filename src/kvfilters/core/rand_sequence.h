// The C library's rand() sequence, followed without calling rand(): from the
// generator's state where it stands, any stretch of the values the next calls
// would return, on any thread, and afterwards the generator left as that many
// calls leave it. So work that uses many rand() values in a fixed order can
// draw them in parallel and still use exactly the values, and leave exactly
// the state, of the serial calls.
//
// Followed: the GNU C library's additive generators (the state types of
// 32 to 256 bytes that initstate chooses; the default state is one). Whether
// the library's generator is one of them is not assumed: follow() takes the
// state through initstate and setstate and checks the values it predicts
// against rand() itself.
//
// Between follow() and finish() nothing else may call rand(), srand(),
// random(), srandom(), initstate() or setstate().
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kv {

class RandSequence {
  public:
    // Where a thread stands in the sequence: the values before `position`
    // that the next ones are made of. Starts nowhere; seek() places it.
    struct Cursor {
        uint64_t position = ~uint64_t{0};
        std::vector<uint32_t> words;   // the generator's words, the window first
        std::vector<int32_t> values;   // the last next()'s values
    };

    // Starts following the generator where it stands: calls rand() `check`
    // times (at least twice the largest state's words are needed, fewer are
    // taken as that) and compares. True when the values match: then position
    // 0 is the first of them, and the generator has moved on by `check`
    // values, which finish() accounts for. False when the generator cannot be
    // followed: `drawn` then holds the values rand() returned, which are the
    // sequence's first.
    bool follow(std::size_t check, std::vector<int32_t>* drawn);

    // The `check` of follow() that it needs at least.
    static std::size_t leastCheck();

    // Room in the cursor for next() calls of up to `count` values, which then
    // ask for no memory (nor does seek()). May throw std::bad_alloc.
    static void reserve(Cursor& cursor, std::size_t count);

    // Places the cursor at `position` (0: the first value of follow()).
    void seek(Cursor& cursor, uint64_t position) const;

    // The `count` values from the cursor's position on, as rand() returns
    // them; the cursor moves past them. The pointer is the cursor's, valid
    // until its next call.
    const int32_t* next(Cursor& cursor, std::size_t count) const;

    // Leaves the C library's generator as `count` calls of rand() from
    // follow()'s start would (count may be smaller than follow()'s check).
    void finish(uint64_t count) const;

  private:
    int32_t type_ = 0;
    int32_t degree_ = 0;
    int32_t separation_ = 0;
    int32_t rear_ = 0;                // the state's rear word at the start
    std::vector<uint32_t> start_;     // the degree words before position 0, oldest first
};

}  // namespace kv
