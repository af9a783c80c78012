#pragma once
// The check of the engine tests where one transfer stalls: every other
// transfer still ends, with its whole body.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <future>
#include <vector>

namespace pixiv::test {

// Each of `transfers` gives its body's size; each must be `bytes`. The wait is
// a safeguard against hanging, not a timing: held back, they would wait for
// the hour-long stall limit. `held_back` names what would hold them.
inline void expect_not_held_back(std::vector<std::future<std::size_t>>& transfers, std::size_t bytes,
                                 const char* held_back)
{
    for (auto& f : transfers) {
        if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "held back behind " << held_back;
            return;
        }
        EXPECT_EQ(f.get(), bytes);
    }
}

} // namespace pixiv::test
