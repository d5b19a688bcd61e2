// The seeds a seeded test runs.  By default a fixed range, the same on every
// machine, so that what a run covers does not depend on how fast the
// machine is; two variables of the test's change it: COUNT=N runs N seeds
// (a soak), SEED=S seed S alone, and both the N seeds from S.  The test
// prints the range it runs, and for each failing seed the line that runs
// that seed alone again.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace camkit_test {

struct seed_range {
    const char *count_name; // N seeds
    const char *seed_name;  // from seed S (alone, without N)
    std::uint64_t first = 0;
    std::uint64_t count = 0;

    // The share of part `part` of `parts` run side by side: first + part,
    // first + part + parts, ...  One seed alone is part 0's.
    std::vector<std::uint64_t> share(int part, int parts) const
    {
        std::vector<std::uint64_t> seeds;
        for (std::uint64_t k = std::uint64_t(part); k < count; k += std::uint64_t(parts))
            seeds.push_back(first + k);
        return seeds;
    }

    // "seeds 1 to 960", and the part's share when there are parts.
    std::string text(int part = 0, int parts = 1) const
    {
        std::string range = count == 0   ? "no seeds"
                            : count == 1 ? "seed " + std::to_string(first)
                                         : "seeds " + std::to_string(first) + " to " +
                                               std::to_string(first + count - 1);
        if (parts == 1)
            return range;
        std::size_t here = share(part, parts).size();
        if (here == 0)
            return range + ": none here";
        return range + ": here " + std::to_string(here) + " of them, one in " +
               std::to_string(parts) + " from " + std::to_string(first + std::uint64_t(part));
    }

    // What the test takes, printed before it runs.
    std::string announce(int part = 0, int parts = 1) const
    {
        return text(part, parts) + " (" + count_name + "=N for N seeds, " + seed_name +
               "=S for seed S alone)\n";
    }

    // The line that runs one seed of this test alone (with the count
    // emptied where this run had one).
    std::string again(std::uint64_t seed) const
    {
        const auto *test = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = test->name();
        // A shard's seed alone is shard 0's: any shard's name will do.
        if (test->value_param() != nullptr)
            name = name.substr(0, name.find('/')) + "/*";
        const char *soak = getenv(count_name);
        return (soak != nullptr && *soak != '\0' ? std::string(count_name) + "= " : "") +
               seed_name + "=" + std::to_string(seed) + " " + ::testing::internal::GetArgvs()[0] +
               " --gtest_filter='" + test->test_suite_name() + "." + name + "'";
    }
};

// A count or a seed from the environment: none when unset or empty; a
// value that is not a number of digits alone, or too large, fails the
// test.
inline std::optional<std::uint64_t> number_from_env(const char *name)
{
    const char *v = getenv(name);
    if (v == nullptr || *v == '\0')
        return std::nullopt;
    char *end = nullptr;
    errno = 0;
    std::uint64_t n = strtoull(v, &end, 10);
    if (*v < '0' || *v > '9' || *end != '\0' || errno != 0) {
        ADD_FAILURE() << name << "=" << v << " is not a number";
        return std::nullopt;
    }
    return n;
}

// The seeds to run: `count` from `first` unless the variables say
// otherwise.
inline seed_range seeds_to_run(const char *count_name, const char *seed_name, std::uint64_t first,
                               std::uint64_t count)
{
    const std::optional<std::uint64_t> seed = number_from_env(seed_name);
    seed_range range{count_name, seed_name, seed.value_or(first),
                     number_from_env(count_name).value_or(seed ? 1 : count)};
    if (range.count == 0)
        ADD_FAILURE() << count_name << "=0 runs no seed: the test would prove nothing";
    if (range.count > 0 && range.count - 1 > UINT64_MAX - range.first) {
        ADD_FAILURE() << range.count << " seeds from " << range.first << " run past the last seed";
        range.count = 0;
    }
    return range;
}

} // namespace camkit_test
