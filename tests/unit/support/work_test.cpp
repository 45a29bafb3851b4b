#include "support/work.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using trv::work::Count;
using trv::work::Event;
using trv::work::Read;

// A process-wide event counted on other threads reads the same on every thread, whether the
// threads still run, ended, or started after others ended; a thread's own event counts for it
// alone.
TEST(WorkCounters, ProcessWideCountsAddUpOverThreadsThatComeAndGo) {
    const Event wide = Event::kChainPolicyRegistrationChecks;
    const Event own = Event::kAsn1ItemsDecoded;
    struct Case {
        int atOnce;    // threads counting at the same time
        int rounds;    // one after another: later rounds start once earlier threads ended
        uint64_t per;  // counts of each thread
    };
    const Case cases[] = {{1, 1, 1}, {1, 6, 3}, {8, 1, 1000}, {4, 5, 17}, {16, 3, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.atOnce) + " threads, " + std::to_string(c.rounds) +
                     " rounds");
        const uint64_t before = Read(wide);
        const uint64_t ownBefore = Read(own);
        for (int round = 0; round < c.rounds; ++round) {
            std::vector<std::thread> threads;
            for (int t = 0; t < c.atOnce; ++t) {
                threads.emplace_back([&] {
                    const uint64_t seen = Read(own);
                    for (uint64_t i = 0; i < c.per; ++i) {
                        Count(wide);
                        Count(own);
                    }
                    EXPECT_EQ(Read(own) - seen, c.per);
                });
            }
            for (std::thread& t : threads) {
                t.join();
            }
            EXPECT_EQ(Read(wide) - before, uint64_t(round + 1) * c.atOnce * c.per);
        }
        Count(wide, 5);
        EXPECT_EQ(Read(wide) - before, uint64_t(c.rounds) * c.atOnce * c.per + 5);
        EXPECT_EQ(Read(own), ownBefore);
        uint64_t elsewhere = 0;
        std::thread([&] { elsewhere = Read(wide); }).join();
        EXPECT_EQ(elsewhere, Read(wide));
    }
}

}  // namespace
