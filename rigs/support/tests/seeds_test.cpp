// The seeds a seeded test runs, as the environment chooses them: digits
// alone, within range, and never a range that runs past the last seed.
#include "seeds.h"

#include <gtest/gtest-spi.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

using camkit_test::seed_range;

constexpr const char *count_name = "SEEDS_TEST_COUNT";
constexpr const char *seed_name = "SEEDS_TEST_SEED";

void set_or_unset(const char *name, const char *value)
{
    if (value == nullptr)
        unsetenv(name);
    else
        setenv(name, value, 1);
}

// The seeds the variables choose from a default of 5 from 10, and how many
// failures that reported.
seed_range chosen(const char *count, const char *seed, int &failures)
{
    set_or_unset(count_name, count);
    set_or_unset(seed_name, seed);
    ::testing::TestPartResultArray results;
    seed_range range{count_name, seed_name};
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        range = camkit_test::seeds_to_run(count_name, seed_name, 10, 5);
    }
    unsetenv(count_name);
    unsetenv(seed_name);
    failures = results.size();
    return range;
}

TEST(Seeds, TheVariablesChooseTheRange)
{
    constexpr std::uint64_t last = UINT64_MAX;
    const struct {
        const char *count, *seed;
        bool fails;
        std::uint64_t first, n; // the range run
    } cases[] = {
        {nullptr, nullptr, false, 10, 5},
        {"", "", false, 10, 5},
        {"7", nullptr, false, 10, 7},
        {nullptr, "3", false, 3, 1},
        {"4", "3", false, 3, 4},
        {nullptr, "18446744073709551615", false, last, 1},
        {"2", "18446744073709551614", false, last - 1, 2},
        {"0", nullptr, true, 10, 0},
        {" 5", nullptr, true, 10, 5},
        {"+5", nullptr, true, 10, 5},
        {"-5", nullptr, true, 10, 5},
        {"5x", nullptr, true, 10, 5},
        {"99999999999999999999", nullptr, true, 10, 5},
        {nullptr, "18446744073709551616", true, 10, 5},
        // Past the last seed: none run, rather than a range that wraps.
        {"18446744073709551615", "10", true, 10, 0},
        {"3", "18446744073709551614", true, last - 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("count ") + (c.count ? c.count : "unset") + ", seed " +
                     (c.seed ? c.seed : "unset"));
        int failures = 0;
        seed_range r = chosen(c.count, c.seed, failures);
        EXPECT_EQ(failures > 0, c.fails);
        EXPECT_EQ(r.first, c.first);
        EXPECT_EQ(r.count, c.n);
    }
}

// Shared between parts, every seed of the range runs once, the last seed
// of all included.
TEST(Seeds, PartsShareTheRangeUpToTheLastSeed)
{
    const seed_range top{count_name, seed_name, UINT64_MAX - 2, 3};
    EXPECT_EQ(top.share(0, 2), (std::vector<std::uint64_t>{UINT64_MAX - 2, UINT64_MAX}));
    EXPECT_EQ(top.share(1, 2), (std::vector<std::uint64_t>{UINT64_MAX - 1}));
    const seed_range low{count_name, seed_name, 10, 5};
    EXPECT_EQ(low.share(1, 3), (std::vector<std::uint64_t>{11, 14}));
    EXPECT_EQ(low.share(0, 1), (std::vector<std::uint64_t>{10, 11, 12, 13, 14}));
}

} // namespace
